/*
 * Tests ProtectData and UnprotectData, which seal bytes with a machine key kept at MachineKeyPath
 * under the system root together with optional entropy. Each fixture test gets a fresh root
 * through ORVANE_SYSROOT, so it starts without a key, and NewRoot can switch to another root in
 * the middle of a test. Further tests cover key-file creation, refusal of tampered blobs,
 * root-only ownership checks and racing first uses. SecureClear and SecretUtf16ToUtf8 are tested
 * at the end.
 */
#include <orvane/platform/data_protection.hpp>
#include <orvane/platform/paths.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Copies the characters of text as unsigned bytes.
Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Eleven bytes of entropy; the tests change its last byte or drop it to show that any difference
// is refused.
const Bytes kEntropy = ToBytes("0123456789a");

// A fresh system root per test, so every test starts without a machine key.
class DataProtection : public ::testing::Test {
 protected:
  // root_ keeps the first root so that a test can switch back to it after calling NewRoot.
  void SetUp() override { root_ = NewRoot(); }
  // The variable is unset first so that later tests do not resolve paths under a removed folder.
  // Every root made by NewRoot is removed, not only root_.
  void TearDown() override {
    ::unsetenv("ORVANE_SYSROOT");
    for (const fs::path& root : roots_) fs::remove_all(root);
  }

  // Creates a fresh folder, records it for removal and makes it the current root, which gives the
  // test a separate key store.
  fs::path NewRoot() {
    char pattern[] = "/tmp/orvane-dp-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    roots_.emplace_back(pattern);
    UseRoot(roots_.back());
    return roots_.back();
  }
  static void UseRoot(const fs::path& root) { ::setenv("ORVANE_SYSROOT", root.c_str(), 1); }

  // A failed seal is reported through EXPECT and gives empty bytes, so the calling test keeps
  // running.
  static Bytes Protect(const Bytes& data, const Bytes& entropy = kEntropy) {
    auto blob = ProtectData(data, entropy);
    EXPECT_TRUE(blob.has_value());
    return blob.value_or(Bytes{});
  }
  // Copies the plaintext into a Bytes vector so that it compares directly with the input data.
  static std::optional<Bytes> Unprotect(const Bytes& blob, const Bytes& entropy = kEntropy) {
    auto plain = UnprotectData(blob, entropy);
    if (!plain) return std::nullopt;
    return Bytes(plain->begin(), plain->end());
  }

  fs::path root_;
  std::vector<fs::path> roots_;
};

TEST_F(DataProtection, RoundTripsDataOfAnySize) {
  // The sizes cover empty data, values around 16 and large inputs.
  for (const std::size_t size : {0u, 1u, 15u, 16u, 17u, 2000u, 100000u}) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
    const Bytes blob = Protect(data);
    // The blob is always 33 bytes longer than the data; for example, 17 bytes of data give a
    // 50-byte blob. The first five bytes are the magic and the version.
    EXPECT_EQ(blob.size(), size + 33) << size;
    EXPECT_EQ(Unprotect(blob), data) << size;
    // Empty entropy round-trips as well, as long as it is empty on both sides.
    EXPECT_EQ(Unprotect(Protect(data, {}), {}), data) << size;
  }
}

// Sealing the same data twice gives different blobs, and both open.
TEST_F(DataProtection, SealsTheSameDataDifferentlyEachTime) {
  const Bytes data = ToBytes("same secret");
  const Bytes first = Protect(data);
  const Bytes second = Protect(data);
  EXPECT_NE(first, second);
  EXPECT_EQ(Unprotect(first), data);
  EXPECT_EQ(Unprotect(second), data);
  // The plaintext does not show in the blob.
  EXPECT_EQ(std::search(first.begin(), first.end(), data.begin(), data.end()), first.end());
}

TEST_F(DataProtection, BlobStartsWithMagicAndVersion) {
  const Bytes blob = Protect(ToBytes("x"));
  ASSERT_GE(blob.size(), 5u);
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "OVDP");
  EXPECT_EQ(blob[4], 1);
}

// The first seal creates a 32-byte key with mode 0600 inside a 0700 folder. Masking with 07777
// also requires the setuid, setgid and sticky bits to be clear.
TEST_F(DataProtection, CreatesAPrivateMachineKeyOnFirstUse) {
  EXPECT_FALSE(fs::exists(MachineKeyPath()));
  Protect(ToBytes("x"));
  struct stat key {};
  ASSERT_EQ(::stat(MachineKeyPath().c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 07777, 0600u);
  EXPECT_EQ(key.st_size, 32);
  struct stat folder {};
  ASSERT_EQ(::stat(MachineEtcFolder().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(MachineEtcFolder()), fs::directory_iterator()), 1);
}

// A blob that cannot open must not create a key as a side effect; 64 bytes of value 1 are not a
// valid blob anyway.
TEST_F(DataProtection, UnprotectNeverCreatesAKey) {
  EXPECT_FALSE(UnprotectData(Bytes(64, 1), kEntropy).has_value());
  EXPECT_FALSE(fs::exists(MachineKeyPath()));
}

// After NewRoot the blob is tried under a different key and refused. Switching back to root_ opens
// it again, so the blob depends only on which key is used.
TEST_F(DataProtection, BlobFromAnotherMachineDoesNotOpen) {
  const Bytes data = ToBytes("secret");
  const Bytes blob = Protect(data);
  NewRoot();
  Protect(ToBytes("other key"));  // this "machine" has a key of its own
  EXPECT_FALSE(Unprotect(blob).has_value());
  UseRoot(root_);
  EXPECT_EQ(Unprotect(blob), data);
}

// Entropy that is empty, differs in its last byte or is one byte short is refused, and so is
// entropy given for a blob sealed without any.
TEST_F(DataProtection, EntropyMustMatch) {
  const Bytes data = ToBytes("secret");
  const Bytes with = Protect(data);
  const Bytes without = Protect(data, {});
  EXPECT_FALSE(Unprotect(with, {}).has_value());
  EXPECT_FALSE(Unprotect(with, ToBytes("0123456789b")).has_value());
  EXPECT_FALSE(Unprotect(with, ToBytes("0123456789")).has_value());
  EXPECT_FALSE(Unprotect(without, kEntropy).has_value());
}

// Flipping the lowest or highest bit of any byte, cutting the blob to any shorter length including
// zero, or adding one byte all make it unopenable.
TEST_F(DataProtection, AnyChangedShortenedOrLengthenedBlobIsRefused) {
  const Bytes blob = Protect(ToBytes("a short secret"));
  for (std::size_t i = 0; i < blob.size(); ++i) {
    for (const unsigned char flip : {0x01, 0x80}) {
      Bytes changed = blob;
      changed[i] ^= flip;
      EXPECT_FALSE(Unprotect(changed).has_value()) << "byte " << i;
    }
  }
  for (std::size_t length = 0; length < blob.size(); ++length) {
    EXPECT_FALSE(Unprotect(Bytes(blob.begin(), blob.begin() + static_cast<long>(length))))
        << "length " << length;
  }
  Bytes longer = blob;
  longer.push_back(0);
  EXPECT_FALSE(Unprotect(longer).has_value());
}

// A key file of 0, 31 or 33 bytes makes ProtectData fail and is left as it was, as the unchanged
// file size shows. A directory at the key path also makes it fail.
TEST_F(DataProtection, UnusableKeyFileIsNeverReplaced) {
  fs::create_directories(MachineEtcFolder());
  for (const std::string& content : {std::string(), std::string(31, 'k'), std::string(33, 'k')}) {
    std::ofstream(MachineKeyPath(), std::ios::binary | std::ios::trunc) << content;
    EXPECT_FALSE(ProtectData(ToBytes("x"), kEntropy).has_value()) << content.size();
    EXPECT_EQ(fs::file_size(MachineKeyPath()), content.size());
  }
  fs::remove(MachineKeyPath());
  fs::create_directory(MachineKeyPath());
  EXPECT_FALSE(ProtectData(ToBytes("x"), kEntropy).has_value());
}

// Running as root, a key others could have written (or swapped) is not used, nor made there.
TEST_F(DataProtection, RootUsesNoKeyOthersControl) {
  if (::geteuid() != 0) GTEST_SKIP() << "the checks apply to root only";
  const Bytes blob = Protect(ToBytes("secret"));
  // A key owned by another uid is refused, even though its bytes are unchanged.
  ASSERT_EQ(::chown(MachineKeyPath().c_str(), 4321, 0), 0);
  EXPECT_FALSE(Unprotect(blob).has_value()) << "key of another user";
  ASSERT_EQ(::chown(MachineKeyPath().c_str(), 0, 0), 0);
  // With the key back under root's ownership, a world-writable key folder is still refused.
  fs::permissions(MachineEtcFolder(), fs::perms(0777));
  EXPECT_FALSE(Unprotect(blob).has_value()) << "key folder others can write";
  // With no key present, ProtectData will not create one inside the world-writable folder.
  fs::remove(MachineKeyPath());
  EXPECT_FALSE(ProtectData(ToBytes("x"), kEntropy).has_value()) << "no key made there";
  EXPECT_FALSE(fs::exists(MachineKeyPath()));
}

// The eight threads wait on a shared counter so that their first uses overlap. Every blob must
// open afterwards with the one key left on disk, which shows that no thread sealed with a key that
// was later replaced.
TEST_F(DataProtection, ConcurrentFirstUsesAgreeOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<Bytes> blobs(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      // A failed seal stores empty bytes, which then fails the comparison below.
      blobs[static_cast<std::size_t>(i)] =
          ProtectData(ToBytes("racing " + std::to_string(i)), kEntropy).value_or(Bytes{});
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(Unprotect(blobs[static_cast<std::size_t>(i)]), ToBytes("racing " + std::to_string(i)))
        << i;
  }
}

// SecureClear empties the text and zeroes its whole capacity, not only the used part, without
// giving up the buffer.
TEST(SecureClear, EmptiesTheWholeBuffer) {
  std::u16string text(40, u'x');
  const char16_t* buffer = text.data();
  const std::size_t capacity = text.capacity();
  SecureClear(text);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(text.data(), buffer);  // same buffer, now zero
  EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char16_t c) { return c == 0; }));
}

TEST(SecretUtf16ToUtf8, ConvertsAndReplacesOrRefusesUnpairedSurrogates) {
  const std::string replacement = "\xef\xbf\xbd";
  struct Case {
    std::u16string utf16;
    std::string replaced;  // with UnpairedSurrogate::kReplace
    bool refused;          // with UnpairedSurrogate::kRefuse
  };
  // The cases cover empty text, mixed text, the boundaries of the one-, two- and three-byte UTF-8
  // forms, the lowest and highest four-byte values, and an embedded NUL that is kept.
  const Case cases[] = {
      {u"", "", false},
      {u"a\u00e4\u20ac\U0001F511", "a\xc3\xa4\xe2\x82\xac\xf0\x9f\x94\x91", false},
      {u"\u007f\u0080\u07ff\u0800\uffff", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf", false},
      {u"\U00010000\U0010FFFF", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", false},
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3), false},
      {{u'x', char16_t(0xD800)}, "x" + replacement, true},              // high at the end
      {{char16_t(0xD800), u'y'}, replacement + "y", true},              // high before a non-low
      {{u'x', char16_t(0xDC00), u'y'}, "x" + replacement + "y", true},  // low alone
      {{char16_t(0xDC00), char16_t(0xD800)}, replacement + replacement, true},  // reversed pair
      {{char16_t(0xD800), char16_t(0xD800), char16_t(0xDC00)}, replacement + "\xf0\x90\x80\x80", true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // out starts non-empty to show that it is replaced rather than appended to, and that a refusal
    // leaves it empty.
    std::string out = "previous";
    EXPECT_TRUE(SecretUtf16ToUtf8(c.utf16, out, UnpairedSurrogate::kReplace)) << "case " << i;
    EXPECT_EQ(out, c.replaced) << "case " << i;
    out = "previous";
    EXPECT_EQ(SecretUtf16ToUtf8(c.utf16, out, UnpairedSurrogate::kRefuse), !c.refused) << "case " << i;
    EXPECT_EQ(out, c.refused ? "" : c.replaced) << "case " << i;
  }
}

}  // namespace
}  // namespace orvane::platform
