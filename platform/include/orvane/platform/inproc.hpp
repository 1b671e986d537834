#pragma once
// In-process server activation: a class id is looked up in the registry hive, its server
// module is loaded with the dynamic loader, and the module's class object makes the instance.
//
//   HKEY_CLASSES_ROOT\CLSID\{CLSID}\InprocServer32, default value = absolute path of the module
//
// A module is loaded once (RTLD_NOW | RTLD_LOCAL) and stays loaded while the process may still
// hold objects from it: it is unloaded only by CoFreeUnusedLibraries, and only after its
// DllCanUnloadNow answered S_OK. A module without DllCanUnloadNow is never unloaded.
//
// The module file is opened without following a link in its place, checked (see
// CoGetClassObject) and loaded through that descriptor. The module path must be absolute: a
// bare file name would send the loader searching the library path, which an unprivileged
// environment can influence.
#include <orvane/platform/com.hpp>

#include <string>

namespace orvane::platform {

// Server contexts; only in-process servers exist here.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_ALL = 0x17;

// Activation failures beyond those of com.hpp.
inline constexpr HRESULT CO_E_DLLNOTFOUND = MakeHresult(0x800401F8u);  // the module file is missing

// The registered module path of `clsid` (the InprocServer32 default value): S_OK, or
// REGDB_E_CLASSNOTREG when the class or its server entry is missing or unreadable.
HRESULT GetInprocServerPath(const CLSID& clsid, std::string& path);

// Loads the class's module and asks its DllGetClassObject for the class object.
//   E_POINTER            `out` is null
//   REGDB_E_CLASSNOTREG  no registration, or `context` excludes in-process servers
//   CO_E_DLLNOTFOUND     the registered path is not absolute or no file is there
//   CO_E_ERRORINDLL      the file does not load, or lacks DllGetClassObject
//   E_ACCESSDENIED       running as root, the file or a folder above it is not root's alone
//                        (owned by another user, or writable by group or others); the reason
//                        goes to standard error and the system log
//   anything DllGetClassObject returns
// `*out` is null on failure.
HRESULT CoGetClassObject(const CLSID& clsid, DWORD context, const IID& iid, void** out);

// CoGetClassObject for IClassFactory, then CreateInstance(outer, iid, out) on it.
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid,
                         void** out);

// Unloads every loaded module whose DllCanUnloadNow answers S_OK; returns how many went.
std::size_t CoFreeUnusedLibraries();

// How many modules are loaded now (for tests and diagnostics).
std::size_t LoadedInprocServerCount();

}  // namespace orvane::platform
