/*
 * Gives secrets their own whole pages of anonymous memory, kept out of core dumps and locked in
 * RAM where the kernel allows, and wipes them before unmapping. ReleaseSecretMemory must receive
 * the same byte count as AllocateSecretMemory, since both round it to the same page length.
 */
#include <orvane/platform/secret_string.hpp>

#include "utf16_to_utf8.hpp"

#include <new>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace orvane::platform {
namespace {

std::size_t PageSize() noexcept {
  static const std::size_t size = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
  }();
  return size;
}

std::size_t WholePages(std::size_t bytes) noexcept {
  const std::size_t page = PageSize();
  // Rounds up to whole pages. With 4096-byte pages, 5000 bytes gives 8192 and 4096 stays 4096.
  return (bytes + page - 1) / page * page;
}

}  // namespace

void* AllocateSecretMemory(std::size_t bytes) {
  // A request for zero bytes still maps one page; release treats zero the same way.
  if (bytes == 0) bytes = 1;
  // Keeps the rounding in WholePages from wrapping past the largest size_t.
  if (bytes > static_cast<std::size_t>(-1) - PageSize()) throw std::bad_alloc();
  const std::size_t length = WholePages(bytes);
  void* pages = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  // Both are best effort: a kernel without MADV_DONTDUMP, or a locked-memory limit reached,
  // leaves the secret in ordinary memory, which is still overwritten when given back.
  ::madvise(pages, length, MADV_DONTDUMP);
  ::mlock(pages, length);
  return pages;
}

void ReleaseSecretMemory(void* data, std::size_t bytes) noexcept {
  if (data == nullptr) return;
  if (bytes == 0) bytes = 1;
  const std::size_t length = WholePages(bytes);
  SecureZero(data, length);
  ::munlock(data, length);
  ::munmap(data, length);
}

bool SecretUtf16ToUtf8(std::u16string_view utf16, SecretString& out, UnpairedSurrogate unpaired) {
  // Converting into a separate string means a failed conversion leaves out empty instead of
  // half-filled.
  out.clear();
  SecretString converted;
  if (!Utf16ToUtf8Into(utf16, converted, unpaired)) return false;
  out = std::move(converted);
  return true;
}

// Clearing the dumpable flag stops core dumps of the whole process. Returns whether the kernel
// accepted the change.
bool ProtectProcessSecrets() noexcept { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace orvane::platform
