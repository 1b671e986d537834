/*
 * Tests MyCPC, the per-tile credential, with a provider of its own in a temporary system root: its
 * displayed fields and picture, the interfaces it answers, the packed interactive-logon block
 * GetSerialization returns, and the user SID it reports. Record builds the account text a tile
 * receives, and Serialize copies the module-allocated block out and frees it, so each test only
 * checks bytes.
 */
#include "credential.hpp"
#include "provider.hpp"
#include "test_support.hpp"

#include <orvane/credentials/password_protection.hpp>
#include <orvane/ovp/registration.hpp>
#include <orvane/platform/accounts.hpp>
#include <orvane/platform/lsa.hpp>
#include <orvane/xml/xml.hpp>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace orvane::ovp {
namespace {

using platform::ComPtr;

// The account record text of a user element with these attributes, as the recognition
// thread stores it (a protected password in `p`).
std::string Record(std::string_view user, std::string_view domain, std::u16string_view password) {
  xml::XMLElement account("u");
  account.AddVariable("u", user);
  account.AddVariable("d", domain);
  // The password is stored protected, as the tile reads it; if protection fails, EXPECT_TRUE fails
  // the test and an empty binary value is stored.
  const auto blob = credentials::ProtectPassword(password);
  EXPECT_TRUE(blob.has_value());
  xml::XMLVariable p("p");
  p.SetBinaryValue(blob.value_or(std::vector<unsigned char>{}));
  // p holds the text form produced by SetBinaryValue, which the tile must decode and unprotect
  // again.
  account.AddVariable("p", p.GetValue());
  account.AddVariable("disabled", "0");
  return account.Serialize();
}

// Null strings become the marker "<null>", so a missing out-value fails a comparison with ""
// instead of crashing.
std::string Utf8(const char16_t* text) { return text ? xml::WideToUtf8(text) : std::string("<null>"); }

class Tile : public ::testing::Test {
 protected:
  // Each tile belongs to the fixture's provider and gets a scenario, because the message type of
  // its logon block follows it.
  ComPtr<MyCPC> MakeTile(std::u16string label, std::string record = {}, int scenario = platform::CPUS_LOGON) {
    auto tile = ComPtr<MyCPC>::Adopt(new MyCPC(&provider_, std::move(label), std::move(record)));
    tile->SetScenario(scenario);
    return tile;
  }

  // Serializes a tile; the block is copied out and the module's memory freed.
  struct Serialized {
    // The defaults describe a failed call, so a result the call never wrote reads as failure.
    platform::HRESULT result = platform::E_FAIL;
    platform::CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = platform::CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    platform::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
    std::vector<unsigned char> bytes;
  };
  static Serialized Serialize(MyCPC& tile) {
    Serialized out;
    out.result = tile.GetSerialization(&out.response, &out.serialization, nullptr, nullptr);
    // Only a returned buffer is copied, and it is freed with CoTaskMemFree, which matches how the
    // module allocates it.
    if (out.serialization.rgbSerialization != nullptr) {
      out.bytes.assign(out.serialization.rgbSerialization,
                       out.serialization.rgbSerialization + out.serialization.cbSerialization);
      platform::CoTaskMemFree(out.serialization.rgbSerialization);
    }
    return out;
  }

  // root_ is declared before provider_, so the temporary system root is built before the provider
  // and destroyed after it.
  testing::TempSystemRoot root_;
  MyCP provider_;
};

TEST_F(Tile, ShowsTheEyePictureAndItsLabel) {
  auto shared = MakeTile(std::u16string(kSharedTileLabel));
  auto own = MakeTile(u"J\u00F6rg");

  platform::LPWSTR text = nullptr;
  ASSERT_EQ(shared->GetStringValue(kImageField, &text), platform::S_OK);
  // The image field has no text; its value is the bitmap checked below.
  EXPECT_EQ(Utf8(text), "");
  platform::CoTaskMemFree(text);
  ASSERT_EQ(shared->GetStringValue(kLabelField, &text), platform::S_OK);
  EXPECT_EQ(Utf8(text), "Look at me");
  platform::CoTaskMemFree(text);
  ASSERT_EQ(own->GetStringValue(kLabelField, &text), platform::S_OK);
  // The label comes back in UTF-16 and is compared as UTF-8, where ö is the two bytes C3 B6.
  EXPECT_EQ(Utf8(text), "J\xC3\xB6rg");
  platform::CoTaskMemFree(text);
  // Only the image and label field ids exist, so id 2 is refused.
  EXPECT_EQ(own->GetStringValue(2, &text), platform::E_INVALIDARG);
  EXPECT_EQ(own->GetStringValue(kLabelField, nullptr), platform::E_POINTER);

  for (platform::DWORD field : {kImageField, kLabelField}) {
    platform::CREDENTIAL_PROVIDER_FIELD_STATE state{};
    platform::CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive{};
    ASSERT_EQ(own->GetFieldState(field, &state, &interactive), platform::S_OK);
    EXPECT_EQ(state, platform::CPFS_DISPLAY_IN_BOTH);
    EXPECT_EQ(interactive, platform::CPFIS_NONE);
    EXPECT_EQ(own->GetFieldState(field, nullptr, &interactive), platform::E_POINTER);
  }

  platform::HBITMAP bitmap = nullptr;
  // Each call hands out a new 256 by 256, 32-bit bitmap that the caller deletes.
  ASSERT_EQ(own->GetBitmapValue(kImageField, &bitmap), platform::S_OK);
  const platform::BitmapHeader header = platform::GetBitmapHeader(bitmap);
  EXPECT_EQ(header.width, 256u);
  EXPECT_EQ(header.height, 256u);
  EXPECT_EQ(header.bitsPerPixel, 32u);
  platform::DeleteObject(bitmap);
  EXPECT_EQ(own->GetBitmapValue(kImageField, nullptr), platform::E_POINTER);

  platform::BOOL autoLogon = 1;
  EXPECT_EQ(own->SetSelected(&autoLogon), platform::S_OK);
  EXPECT_EQ(autoLogon, 0);  // only the provider's request logs on
}

TEST_F(Tile, AnswersItsInterfacesOnly) {
  auto tile = MakeTile(u"x");
  for (const platform::IID& iid : {platform::IID_IUnknown, platform::IID_ICredentialProviderCredential,
                                   platform::IID_ICredentialProviderCredential2}) {
    void* out = nullptr;
    ASSERT_EQ(tile->QueryInterface(iid, &out), platform::S_OK);
    static_cast<platform::IUnknown*>(out)->Release();
  }
  void* out = nullptr;
  EXPECT_EQ(tile->QueryInterface(platform::IID_ICredentialProvider, &out), platform::E_NOINTERFACE);
  EXPECT_EQ(tile->QueryInterface(platform::IID_IUnknown, nullptr), platform::E_POINTER);
}

// alice at WORK with secret: the 56-byte header plus 8, 10 and 12 bytes of UTF-16 text gives 86,
// and the offsets stored at bytes 16, 32 and 48 are 56, 64 and 74.
TEST_F(Tile, SerializesTheEightySixByteLogonAndClearsThePassword) {
  auto tile = MakeTile(u"alice", Record("alice", "WORK", u"secret"));
  const Serialized s = Serialize(*tile);
  ASSERT_EQ(s.result, platform::S_OK);
  EXPECT_EQ(s.response, platform::CPGSR_RETURN_CREDENTIAL_FINISHED);
  EXPECT_EQ(s.serialization.ulAuthenticationPackage, platform::kNegotiatePackage);
  EXPECT_EQ(s.serialization.clsidCredentialProvider, kProviderClsid);
  ASSERT_EQ(s.bytes.size(), 86u);
  const auto logon = platform::UnpackInteractiveLogon(std::as_bytes(std::span(s.bytes)));
  ASSERT_TRUE(logon.has_value());
  EXPECT_EQ(logon->message_type, 2u);
  EXPECT_EQ(logon->domain, u"WORK");
  EXPECT_EQ(logon->user, u"alice");
  EXPECT_EQ(logon->password, u"secret");
  EXPECT_EQ(s.bytes[16], 56);
  EXPECT_EQ(s.bytes[32], 64);
  EXPECT_EQ(s.bytes[48], 74);
  // After serialization the tile holds no password but keeps the names.
  EXPECT_TRUE(tile->PasswordCleared());
  EXPECT_EQ(tile->UserName(), u"alice");  // the names stay until the next serialization
}

TEST_F(Tile, MessageTypeFollowsTheScenarioTheTileWasObtainedIn) {
  const struct {
    int scenario;
    std::uint32_t type;
  } cases[] = {{platform::CPUS_LOGON, 2}, {platform::CPUS_UNLOCK_WORKSTATION, 7}, {platform::CPUS_CREDUI, 2}};
  for (const auto& c : cases) {
    auto tile = MakeTile(u"alice", Record("alice", "WORK", u"pw"), c.scenario);
    const Serialized s = Serialize(*tile);
    ASSERT_EQ(s.result, platform::S_OK);
    ASSERT_GE(s.bytes.size(), 4u);
    EXPECT_EQ(s.bytes[0], c.type) << c.scenario;
    // WORK, alice and pw take 8, 10 and 4 bytes after the 56-byte header, whatever the message
    // type.
    EXPECT_EQ(s.bytes.size(), 56u + 8 + 10 + 4);
  }
}

TEST_F(Tile, NonAsciiNamesArriveAsTheSameCharactersInUtf16) {
  // The record is UTF-8: ö as C3 B6, the emoji as F0 9F 98 80 and ü as C3 BC. The literal is split
  // after \xBC so that the hex escape does not also take the r.
  auto tile = MakeTile(u"j\u00F6rg", Record("j\xC3\xB6rg\xF0\x9F\x98\x80", "B\xC3\xBC" "ro", u"p\u00E4ss \u20AC"));
  const Serialized s = Serialize(*tile);
  ASSERT_EQ(s.result, platform::S_OK);
  const auto logon = platform::UnpackInteractiveLogon(std::as_bytes(std::span(s.bytes)));
  ASSERT_TRUE(logon.has_value());
  // The four-byte UTF-8 character arrives as a surrogate pair in UTF-16.
  EXPECT_EQ(logon->user, u"j\u00F6rg\U0001F600");
  EXPECT_EQ(logon->domain, u"B\u00FCro");
  EXPECT_EQ(logon->password, u"p\u00E4ss \u20AC");
}

TEST_F(Tile, WithoutARecordOrAReadablePasswordTheLogonCarriesNoPassword) {
  const std::string computer = platform::ComputerName();
  // No recognition yet: empty user and password; an empty domain is this computer.
  auto empty = MakeTile(std::u16string(kSharedTileLabel));
  Serialized s = Serialize(*empty);
  ASSERT_EQ(s.result, platform::S_OK);
  auto logon = platform::UnpackInteractiveLogon(std::as_bytes(std::span(s.bytes)));
  ASSERT_TRUE(logon.has_value());
  EXPECT_EQ(logon->user, u"");
  EXPECT_EQ(logon->password, u"");
  EXPECT_EQ(xml::WideToUtf8(logon->domain), computer);

  // A damaged `p` (another machine's, or altered) sends an empty password.
  auto damaged = MakeTile(u"bob", "<u u=\"bob\" d=\"\" p=\"AAAAbm90IGEgYmxvYg==\"/>");
  // A password that cannot be recovered still serializes successfully and keeps the user name.
  s = Serialize(*damaged);
  ASSERT_EQ(s.result, platform::S_OK);
  logon = platform::UnpackInteractiveLogon(std::as_bytes(std::span(s.bytes)));
  ASSERT_TRUE(logon.has_value());
  EXPECT_EQ(logon->user, u"bob");
  EXPECT_EQ(logon->password, u"");
  EXPECT_EQ(xml::WideToUtf8(logon->domain), computer);

  // Text that is no XML at all gives an account without attributes.
  auto garbage = MakeTile(u"x", "\x01garbage<<");
  // Record text that does not parse still serializes successfully.
  EXPECT_EQ(Serialize(*garbage).result, platform::S_OK);
}

TEST_F(Tile, NullResponseOrSerializationIsRefusedBeforeAnythingIsLoaded) {
  auto tile = MakeTile(u"alice", Record("alice", "WORK", u"secret"));
  platform::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
  platform::CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response{};
  EXPECT_EQ(tile->GetSerialization(nullptr, &serialization, nullptr, nullptr), platform::E_POINTER);
  EXPECT_EQ(tile->GetSerialization(&response, nullptr, nullptr, nullptr), platform::E_POINTER);
  // Argument checks come before the record is read: UserName stays empty and no buffer was
  // allocated.
  EXPECT_EQ(tile->UserName(), u"");
  EXPECT_EQ(serialization.rgbSerialization, nullptr);
}

TEST_F(Tile, UserSidOfAnAccountTileAndNoneForTheSharedTile) {
  auto shared = MakeTile(std::u16string(kSharedTileLabel));
  // A non-null marker shows that a refused lookup writes null into the output.
  platform::LPWSTR sid = reinterpret_cast<platform::LPWSTR>(this);
  // The shared tile names no account, so it reports S_FALSE.
  EXPECT_EQ(shared->GetUserSid(&sid), platform::S_FALSE);
  EXPECT_EQ(sid, nullptr);
  EXPECT_EQ(shared->GetUserSid(nullptr), platform::E_POINTER);

  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  // A tile labelled with the running user's login name resolves to that account.
  auto own = MakeTile(xml::Utf8ToWide(me->pw_name));
  ASSERT_EQ(own->GetUserSid(&sid), platform::S_OK);
  // The expected SID text is built from the effective user id.
  EXPECT_EQ(Utf8(sid), "S-1-22-1-" + std::to_string(::geteuid()));
  platform::CoTaskMemFree(sid);

  // A name with no matching account gives S_FALSE and a null SID, as the shared tile does.
  auto nobody = MakeTile(u"no-such-user-orvane");
  EXPECT_EQ(nobody->GetUserSid(&sid), platform::S_FALSE);
  EXPECT_EQ(sid, nullptr);
}

}  // namespace
}  // namespace orvane::ovp
