#pragma once
// SHA-1 (FIPS 180) digests as the update protocol writes them: 40 hexadecimal digits.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::update {

// Upper-case hexadecimal SHA-1 of the bytes.
std::string Sha1Hex(std::span<const std::byte> bytes);
// Of a file read in pieces; nothing when it cannot be opened or read.
std::optional<std::string> Sha1HexOfFile(const std::filesystem::path& file);
// Of a file as the check hashes it: a file that cannot be opened hashes as empty input.
std::string LocalFileHash(const std::filesystem::path& file);
// Equal as hashes: same length and digits, ignoring case.
bool SameHash(std::string_view a, std::string_view b);
// 40 hexadecimal digits in either case.
bool IsSha1Hex(std::string_view text);

}  // namespace orvane::update
