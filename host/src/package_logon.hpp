#pragma once
// Handing a finished serialization to the logon package it names.
#include <orvane/platform/com.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace orvane::host {

struct LogonNames {
  std::string domain;
  std::string userName;
};

// The domain and user name of a serialized interactive logon (the password is not read), or
// nothing when the block is not a well-formed one.
std::optional<LogonNames> ReadLogonNames(std::span<const unsigned char> serialization);

// Asks the package `package` to log the serialized account on; 0 when it verified the
// account, otherwise the package's failure status. An unlock is accepted only for
// `sessionUser` (empty: the user of this process).
platform::NTSTATUS LogonWithPackage(platform::ULONG package, std::span<const unsigned char> serialization,
                                    const std::string& sessionUser);

}  // namespace orvane::host
