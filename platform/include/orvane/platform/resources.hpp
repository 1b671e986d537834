#pragma once
// Resources embedded into a binary at build time (see cmake/OrvaneResources.cmake).
// Every executable and every loadable module carries its own table; a look-up only
// sees the tables linked into the binary that asks.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace orvane::platform {

struct ResourceEntry {
  const char* type;
  const char* name;
  const unsigned char* data;
  std::size_t size;
};

// Registers a table for the lifetime of the program; used by generated code only.
class ResourceTableRegistration {
 public:
  explicit ResourceTableRegistration(std::span<const ResourceEntry> entries);
  ResourceTableRegistration(const ResourceTableRegistration&) = delete;
  ResourceTableRegistration& operator=(const ResourceTableRegistration&) = delete;
};

// The bytes of the resource `name` of `type` (both compared exactly), or nothing.
std::optional<std::span<const std::byte>> FindResource(std::string_view type, std::string_view name);

}  // namespace orvane::platform
