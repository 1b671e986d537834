#pragma once
// Installing the logon module and registering its provider class: shared by the module itself
// (its self-registration), orvanectl and the management application.
//
// Registration writes the in-process server entries of the one provider class and lists it
// among the credential providers:
//
//   HKEY_CLASSES_ROOT\CLSID\{CLSID}                   (default) com.veltrana.Orvane
//   HKEY_CLASSES_ROOT\CLSID\{CLSID}\ProgID            (default) com.veltrana.Orvane
//   HKEY_CLASSES_ROOT\CLSID\{CLSID}\InprocServer32    (default) <configuration folder>/ovp.so
//                                                     ThreadingModel Apartment
//   HKEY_CLASSES_ROOT\CLSID\{CLSID}\Version           (default) 1.0
//   HKEY_CLASSES_ROOT\com.veltrana.Orvane\CLSID       (default) {CLSID}
//   HKEY_LOCAL_MACHINE\<kCredentialProvidersKey>\{CLSID} (default) com.veltrana.Orvane
#include <orvane/platform/com.hpp>

#include <filesystem>
#include <string_view>

namespace orvane::ovp {

// The class id of the provider, served by the module and registered by the installers.
inline constexpr platform::CLSID kProviderClsid = platform::MakeGuid("{ABE4F985-9242-4302-82F0-6CC8CF0B60EE}");
inline constexpr std::string_view kProviderProgId = "com.veltrana.Orvane";
inline constexpr std::string_view kCredentialProvidersKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers";

// Where the installed module and the face-detector cascade live: the configuration folder's
// "ovp.so" and "hc.xml".
std::filesystem::path InstalledModulePath();
std::filesystem::path InstalledCascadePath();

// Writes the registration above. S_OK, or E_FAIL when the class key or the credential
// provider key cannot be created (nothing else is written when the class key fails).
platform::HRESULT RegisterProviderClass();

// Deletes every key of the registration, deepest first; missing keys are passed over.
// Returns 0.
platform::HRESULT UnregisterProviderClass();

// Writes the module (resource "OVP" of type "DATA" of the running program) and the cascade
// (resource "HAAR", failures ignored) into the configuration folder, then registers the class.
// True when the module was written and the registration succeeded.
bool InstallProvider();

// Removes the registration and the installed module. True when afterwards neither a key of
// the registration nor the module file is left.
bool UninstallProvider();

// The texts the installation commands show.
inline constexpr std::string_view kInstallCompletedText =
    "Installation completed. Make sure you test the provider to verify the changes.";
inline constexpr std::string_view kInstallFailedText = "Installation failed.";
inline constexpr std::string_view kUninstallCompletedText =
    "Uninstallation completed. Make sure you test to verify the changes.";
inline constexpr std::string_view kUninstallFailedText = "Uninstallation failed";

}  // namespace orvane::ovp
