/*
 * Tests signing a program in place with a SigningKey and checking it with VerifyFileSignature.
 * SignFile appends a block of kSignatureBlockBytes, keeps the file mode and replaces any earlier
 * block. The check tells unsigned, valid, invalid and unreadable files apart. A second test parses
 * public keys from hex or PEM, and saves and reloads the secret key.
 */
#include <orvane/update/code_signature.hpp>

#include "support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace orvane::update;
using test::ReadBytes;
using test::WriteBytes;

TEST(CodeSignature, SignedFileChecksOnlyUnchangedAndWithItsKey) {
  test::ScratchDir dir;
  const auto key = SigningKey::Generate();
  const auto other = SigningKey::Generate();
  const auto program = dir.path() / "program";
  const auto content = test::ProgramBytes(100000, 1);
  WriteBytes(program, content);
  ::chmod(program.c_str(), 0755);
  // A file without a block counts as unsigned, which the check keeps apart from a bad block.
  EXPECT_EQ(VerifyFileSignature(program, key.Public()), SignatureCheck::kUnsigned);

  std::string error;
  ASSERT_TRUE(SignFile(program, key, error)) << error;
  EXPECT_EQ(ReadBytes(program).size(), content.size() + kSignatureBlockBytes);
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(VerifyFileSignature(program, key.Public()), SignatureCheck::kValid);
  // A valid block checked against another key reports invalid, not unsigned.
  EXPECT_EQ(VerifyFileSignature(program, other.Public()), SignatureCheck::kInvalid);
  EXPECT_EQ(VerifyFileSignature(dir.path() / "missing", key.Public()), SignatureCheck::kUnreadable);

  // Signing again replaces the block instead of adding one.
  ASSERT_TRUE(SignFile(program, other, error)) << error;
  EXPECT_EQ(ReadBytes(program).size(), content.size() + kSignatureBlockBytes);
  EXPECT_EQ(VerifyFileSignature(program, other.Public()), SignatureCheck::kValid);

  struct Case {
    const char* name;
    std::size_t at;
  };
  const auto signedBytes = ReadBytes(program);
  // Offset content.size() + 3 falls inside the appended block, so a flip in the signature itself
  // must fail like one in the content.
  for (const Case& c :
       {Case{"first byte", 0}, Case{"middle", 50000}, Case{"signature", content.size() + 3}}) {
    auto tampered = signedBytes;
    tampered[c.at] ^= 1;
    WriteBytes(program, tampered);
    EXPECT_EQ(VerifyFileSignature(program, other.Public()), SignatureCheck::kInvalid) << c.name;
  }
}

TEST(CodeSignature, KeysParseFromHexOrPemAndSecretsAreWrittenPrivately) {
  test::ScratchDir dir;
  const auto key = SigningKey::Generate();
  const std::string hex = PublicKeyHex(key.Public());
  EXPECT_EQ(ParsePublicKey(hex), key.Public());
  EXPECT_EQ(ParsePublicKey(" " + hex + "\n"), key.Public());
  EXPECT_EQ(ParsePublicKey(key.PublicPem()), key.Public());
  // Too short, one byte too long, non-hex digits, and a PEM whose body is not a key must all be
  // refused.
  for (const std::string& bad :
       {std::string(), hex.substr(2), hex + "00", "zz" + hex.substr(2),
        std::string("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")}) {
    EXPECT_FALSE(ParsePublicKey(bad)) << bad;
  }

  const auto secret = dir.path() / "secret.pem";
  std::string error;
  ASSERT_TRUE(key.SaveSecret(secret, error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  // Only the owner may read or write the saved secret.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(SigningKey::Generate().SaveSecret(secret, error));  // never replaces a key
  const auto loaded = SigningKey::Load(secret);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Public(), key.Public());
  EXPECT_FALSE(SigningKey::Load(dir.path() / "missing"));
}
