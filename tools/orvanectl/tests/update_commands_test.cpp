// `orvanectl update` against an update server in the test process.
#include "orvanectl_runner.hpp"
#include "support.hpp"

#include <orvane/update/update.hpp>

#include <sys/stat.h>

namespace {

using orvane::orvanectl_test::OrvanectlTest;
namespace update = orvane::update;
namespace test = orvane::update::test;

class UpdateCommand : public OrvanectlTest {
 protected:
  // The installed program is 200000 signed bytes made executable; the release offered by the
  // server is the same bytes changed in a few places and signed with the same key, so an update is
  // due.
  void SetUp() override {
    OrvanectlTest::SetUp();
    release_ = scratch_ / "release";
    std::filesystem::create_directory(release_);
    program_ = scratch_ / "orvane";
    auto content = test::ProgramBytes(200000, 11);
    Publish(program_, content);
    ::chmod(program_.c_str(), 0755);
    test::ChangeInPlaces(content, 3, 100, 12);
    Publish(release_ / std::string(update::kProgramRemoteName), content);
    publicKey_ = scratch_ / "public.pem";
    // The matching public key, for --public-key.
    std::ofstream(publicKey_) << key_.PublicPem();
  }

  // Writes the bytes, then signs the file with the fixture's key; a failed signature stops the
  // test here.
  void Publish(const std::filesystem::path& file, const std::vector<std::uint8_t>& content) {
    test::WriteBytes(file, content);
    std::string error;
    ASSERT_TRUE(update::SignFile(file, key_, error)) << error;
  }

  // The update command for the program, the server and the key file, followed by any extra
  // arguments.
  std::vector<std::string> Args(const test::TestServer& server, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"update",          "--file",       program_.string(),  "--endpoint",
                                     server.Endpoint(), "--public-key", publicKey_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // A new key pair for each test.
  update::SigningKey key_ = update::SigningKey::Generate();
  std::filesystem::path release_, program_, publicKey_;
};

TEST_F(UpdateCommand, ChecksThenUpdatesThenFindsItCurrent) {
  test::TestServer server(release_);
  const auto before = test::ReadBytes(program_);

  // --check reports the update but leaves the program's bytes as they were.
  auto result = Run(Args(server, {"--check"}));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("An update is available"), std::string::npos) << result.out;
  EXPECT_EQ(test::ReadBytes(program_), before);

  result = Run(Args(server));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // A few local changes make the tool pick a differential update; afterwards the program equals
  // the release byte for byte.
  EXPECT_NE(result.out.find("Differential update"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Orvane is updated."), std::string::npos) << result.out;
  EXPECT_EQ(test::ReadBytes(program_),
            test::ReadBytes(release_ / std::string(update::kProgramRemoteName)));

  // A third run finds the program current.
  result = Run(Args(server));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("is current"), std::string::npos) << result.out;
}

TEST_F(UpdateCommand, FailuresReplaceNothing) {
  test::TestServer server(release_);
  const auto before = test::ReadBytes(program_);
  const auto otherKey = scratch_ / "other.pem";
  std::ofstream(otherKey) << update::SigningKey::Generate().PublicPem();
  const auto badKey = scratch_ / "bad.pem";
  std::ofstream(badKey) << "not a key";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;
  };
  // A foreign key (exit 1), a file holding no key (2), a closed port (1), and a file: URL (2),
  // which is refused before any key is read.
  const Case cases[] = {
      {"wrong key",
       {"update", "--file", program_.string(), "--endpoint", server.Endpoint(), "--public-key",
        otherKey.string()},
       1},
      {"bad key file",
       {"update", "--file", program_.string(), "--endpoint", server.Endpoint(), "--public-key",
        badKey.string()},
       2},
      {"server down",
       {"update", "--file", program_.string(), "--endpoint", "http://127.0.0.1:1/update/u.php",
        "--public-key", publicKey_.string()},
       1},
      {"not http", {"update", "--file", program_.string(), "--endpoint", "file:///etc/passwd"}, 2},
  };
  for (const Case& c : cases) {
    const auto result = Run(c.args);
    EXPECT_EQ(result.exit_code, c.exit) << c.name << ": " << result.out << result.err;
    // In every case the program keeps its original bytes.
    EXPECT_EQ(test::ReadBytes(program_), before) << c.name;
  }
}

}  // namespace
