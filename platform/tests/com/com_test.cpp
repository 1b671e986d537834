/*
 * Tests the COM compatibility layer: GUID parsing and braced uppercase formatting, HRESULT
 * constants and conversion macros, task-memory string duplication, and ComPtr reference counting.
 * Each test stands alone. Counted reports its own destruction through a caller's flag, so the
 * ComPtr test can check that the last release frees the object.
 */
#include <orvane/platform/com.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace orvane::platform {
namespace {

constexpr GUID kSample = MakeGuid("{860BB310-5D01-11D0-BD3B-00A0C911CE86}");

// The fields follow the braced text. Data1 takes the first 8 hex digits, and Data2 and Data3 take
// the next two groups of 4. Data4 takes the last 16 digits as bytes in written order, across the
// fourth hyphen.
TEST(Guid, LayoutAndWellKnownValues) {
  EXPECT_EQ(kSample.Data1, 0x860BB310u);
  EXPECT_EQ(kSample.Data2, 0x5D01u);
  EXPECT_EQ(kSample.Data3, 0x11D0u);
  const std::uint8_t tail[8] = {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86};
  EXPECT_EQ(std::memcmp(kSample.Data4, tail, 8), 0);
  EXPECT_EQ(StringFromCLSID(IID_IUnknown), "{00000000-0000-0000-C000-000000000046}");
  EXPECT_EQ(StringFromCLSID(IID_IClassFactory), "{00000001-0000-0000-C000-000000000046}");
}

// Formatting gives uppercase while parsing also accepts lowercase. The all-ones and all-zero
// values check that both extremes of every field survive a round trip.
TEST(Guid, RoundTripsInUpperCase) {
  EXPECT_EQ(StringFromCLSID(kSample), "{860BB310-5D01-11D0-BD3B-00A0C911CE86}");
  EXPECT_EQ(StringFromCLSIDW(kSample), u"{860BB310-5D01-11D0-BD3B-00A0C911CE86}");
  const auto lower = CLSIDFromString("{860bb310-5d01-11d0-bd3b-00a0c911ce86}");
  ASSERT_TRUE(lower);
  EXPECT_EQ(*lower, kSample);
  const GUID all{0xFFFFFFFF, 0xFFFF, 0xFFFF, {255, 255, 255, 255, 255, 255, 255, 255}};
  EXPECT_EQ(CLSIDFromString(StringFromCLSID(all)), all);
  EXPECT_EQ(CLSIDFromString(StringFromCLSID(GUID_NULL)), GUID_NULL);
}

TEST(Guid, RejectsEverythingButTheBracedForm) {
  for (const char* bad : {
           "",
           "860BB310-5D01-11D0-BD3B-00A0C911CE86",      // no braces
           "{860BB310-5D01-11D0-BD3B-00A0C911CE86",     // no closing brace
           "(860BB310-5D01-11D0-BD3B-00A0C911CE86)",    // wrong brackets
           "{860BB310-5D01-11D0-BD3B-00A0C911CE8}",     // short
           "{860BB310-5D01-11D0-BD3B-00A0C911CE866}",   // long
           "{860BB3105-D01-11D0-BD3B-00A0C911CE86}",    // hyphen moved
           "{860BB310 5D01-11D0-BD3B-00A0C911CE86}",    // space for hyphen
           "{860BB31G-5D01-11D0-BD3B-00A0C911CE86}",    // not hex
           "{+60BB310-5D01-11D0-BD3B-00A0C911CE86}",    // sign
           " {860BB310-5D01-11D0-BD3B-00A0C911CE86}",   // leading space
           "{860BB310-5D01-11D0-BD3B-00A0C911CE86} ",   // trailing space
           "{860BB310-5D01-11D0-BD3B00-A0C911CE86}",    // last hyphen misplaced
       }) {
    EXPECT_FALSE(CLSIDFromString(bad)) << bad;
  }
  // The string_view keeps the embedded NUL, so the parser must judge every character rather than
  // stop at a terminator.
  const char embedded[] = "{860BB310-5D01-11D0-BD3B-00A0C911C\0E86}";
  EXPECT_FALSE(CLSIDFromString(std::string_view(embedded, sizeof embedded - 1)));
}

TEST(Hresult, ValuesAndHelpers) {
  EXPECT_EQ(static_cast<std::uint32_t>(E_NOTIMPL), 0x80004001u);
  EXPECT_EQ(static_cast<std::uint32_t>(E_NOINTERFACE), 0x80004002u);
  EXPECT_EQ(static_cast<std::uint32_t>(E_POINTER), 0x80004003u);
  EXPECT_EQ(static_cast<std::uint32_t>(E_ABORT), 0x80004004u);
  EXPECT_EQ(static_cast<std::uint32_t>(E_FAIL), 0x80004005u);
  EXPECT_EQ(static_cast<std::uint32_t>(E_UNEXPECTED), 0x8000FFFFu);
  EXPECT_EQ(static_cast<std::uint32_t>(E_OUTOFMEMORY), 0x8007000Eu);
  EXPECT_EQ(static_cast<std::uint32_t>(E_INVALIDARG), 0x80070057u);
  EXPECT_EQ(static_cast<std::uint32_t>(E_ARITHMETIC_OVERFLOW), 0x80070216u);
  EXPECT_TRUE(SUCCEEDED(S_OK));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  EXPECT_TRUE(FAILED(E_FAIL));
  // 534 is 0x216, so the Win32 mapping gives 0x80070000 | 0x216 = 0x80070216. Code 0 maps to S_OK
  // rather than to a failure.
  EXPECT_EQ(HRESULT_FROM_WIN32(534), E_ARITHMETIC_OVERFLOW);
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  // STATUS_LOGON_FAILURE 0xC000006D -> 0xD000006D
  EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_NT(static_cast<NTSTATUS>(0xC000006Du))), 0xD000006Du);
  EXPECT_TRUE(FAILED(HRESULT_FROM_NT(static_cast<NTSTATUS>(0xC000006Du))));
}

TEST(TaskMemory, SHStrDupW) {
  char16_t* copy = nullptr;
  ASSERT_EQ(SHStrDupW(u"Look at me", &copy), S_OK);
  std::unique_ptr<char16_t, CoTaskMemDeleter> owned(copy);
  EXPECT_EQ(std::u16string_view(copy), u"Look at me");

  char16_t* empty = nullptr;
  ASSERT_EQ(SHStrDupW(u"", &empty), S_OK);
  std::unique_ptr<char16_t, CoTaskMemDeleter> owned_empty(empty);
  EXPECT_EQ(empty[0], u'\0');

  // Preset to a non-null value so the test can see that the failed call still writes nullptr to
  // the output.
  char16_t* untouched = reinterpret_cast<char16_t*>(0x1);
  EXPECT_EQ(SHStrDupW(static_cast<const char16_t*>(nullptr), &untouched), E_INVALIDARG);
  EXPECT_EQ(untouched, nullptr);
  EXPECT_EQ(SHStrDupW(u"x", nullptr), E_INVALIDARG);
  // Freeing null must be harmless, and a zero-byte allocation still returns a pointer that has to
  // be freed.
  CoTaskMemFree(nullptr);
  void* zero = CoTaskMemAlloc(0);
  EXPECT_NE(zero, nullptr);
  CoTaskMemFree(zero);
}

// A minimal object that counts its references and says when it is freed.
class Counted final : public IUnknown {
 public:
  explicit Counted(bool* freed) : freed_(freed) {}
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IUnknown*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  // Sets the caller's flag before deleting itself, since the flag lives outside the object.
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) {
      *freed_ = true;
      delete this;
    }
    return left;
  }
  ULONG refs() const { return refs_; }

 private:
  // The destructor is private, so the object can end only through Release, not on the stack or by
  // an outside delete.
  ~Counted() = default;
  // Starts at 1 because the creator holds the first reference, which ComPtr::Adopt takes over
  // without an AddRef.
  std::atomic<ULONG> refs_{1};
  bool* freed_;
};

TEST(ComPtr, HoldsAndReleasesReferences) {
  bool freed = false;
  auto* raw = new Counted(&freed);
  {
    // Adopt takes over the existing reference, so the count stays 1.
    auto a = ComPtr<Counted>::Adopt(raw);
    EXPECT_EQ(raw->refs(), 1u);
    ComPtr<Counted> b = a;
    EXPECT_EQ(raw->refs(), 2u);
    // Moving transfers the reference: the count stays 2 and b is left empty.
    ComPtr<Counted> c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(raw->refs(), 2u);
    ComPtr<IUnknown> unknown;
    // As goes through QueryInterface, which adds a reference on success. On E_NOINTERFACE the
    // target stays empty.
    ASSERT_EQ(a.As(IID_IUnknown, unknown), S_OK);
    EXPECT_EQ(raw->refs(), 3u);
    ComPtr<IUnknown> none;
    EXPECT_EQ(a.As(IID_IClassFactory, none), E_NOINTERFACE);
    EXPECT_FALSE(none);
    c = nullptr;
    unknown.Reset();
    EXPECT_EQ(raw->refs(), 1u);
    auto& same = a;
    // If assignment released the old pointer before taking the new one, the count would reach zero
    // here and free the object.
    a = same;  // self-assignment keeps the object
    EXPECT_EQ(raw->refs(), 1u);
  }
  // a held the last reference, so leaving the scope freed the object.
  EXPECT_TRUE(freed);
}

}  // namespace
}  // namespace orvane::platform
