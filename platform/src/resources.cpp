/*
 * Keeps a process-wide list of resource tables, each added by constructing a
 * ResourceTableRegistration, and looks resources up by type and name under one mutex. Only the
 * span is stored, so each table must stay alive for as long as it can be searched.
 */
#include <orvane/platform/resources.hpp>

#include <mutex>
#include <vector>

namespace orvane::platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::span<const ResourceEntry>> tables;
};

Registry& GetRegistry() {
  static Registry registry;  // constructed on first use, before any static table registers
  return registry;
}

}  // namespace

ResourceTableRegistration::ResourceTableRegistration(std::span<const ResourceEntry> entries) {
  auto& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  registry.tables.push_back(entries);
}

std::optional<std::span<const std::byte>> FindResource(std::string_view type, std::string_view name) {
  auto& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  // Tables are searched in registration order and the first exact match wins, so a later duplicate
  // is never returned.
  for (const auto& table : registry.tables) {
    for (const auto& entry : table) {
      if (type == entry.type && name == entry.name) {
        return std::span<const std::byte>(reinterpret_cast<const std::byte*>(entry.data), entry.size);
      }
    }
  }
  return std::nullopt;
}

}  // namespace orvane::platform
