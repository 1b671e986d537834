/*
 * Connects the host to the platform's LSA layer. ReadLogonNames decodes the domain and user of an
 * interactive-logon serialization into UTF-8. LogonWithPackage opens an untrusted LSA connection
 * and has the named package log the serialization on for the given session user.
 */
#include "package_logon.hpp"

#include <orvane/platform/lsa.hpp>
#include <orvane/xml/xml.hpp>

namespace orvane::host {
namespace {

// A view over the same memory, with no copy.
std::span<const std::byte> AsBytes(std::span<const unsigned char> bytes) {
  return std::as_bytes(bytes);
}

}  // namespace

std::optional<LogonNames> ReadLogonNames(std::span<const unsigned char> serialization) {
  const auto logon = platform::UnpackInteractiveLogon(AsBytes(serialization));
  if (!logon) return std::nullopt;
  return LogonNames{xml::WideToUtf8(logon->domain), xml::WideToUtf8(logon->user)};
}

platform::NTSTATUS LogonWithPackage(platform::ULONG package, std::span<const unsigned char> serialization,
                                    const std::string& sessionUser) {
  platform::LSA_HANDLE handle = nullptr;
  platform::NTSTATUS status = platform::LsaConnectUntrusted(&handle);
  if (!platform::NT_SUCCESS(status)) return status;
  platform::LsaLogonResult result;
  platform::LsaLogonOptions options;
  options.session_user = sessionUser;
  status = platform::LsaLogonUser(handle, package, AsBytes(serialization), &result, options);
  // The connection is released before returning, whatever status the logon gave.
  platform::LsaDeregisterLogonProcess(handle);
  return status;
}

}  // namespace orvane::host
