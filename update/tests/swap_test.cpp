/*
 * Tests SwapInto, which puts a replacement file in place of the installed one. On success the new
 * file takes the old mode, the old content sits beside it under kOldFileSuffix, and the
 * replacement path is gone. When a move fails, the old file ends up back in place and nothing is
 * left aside.
 */
#include <orvane/update/update.hpp>

#include "support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace orvane::update;
using test::ReadBytes;
using test::WriteBytes;

namespace {

// Contents of different lengths, so a byte compare tells at once which file sits where.
const std::vector<std::uint8_t> kOld = {'o', 'l', 'd'};
const std::vector<std::uint8_t> kNew = {'n', 'e', 'w', '!'};

std::filesystem::path Aside(const std::filesystem::path& local) {
  auto aside = local;
  aside += std::string(kOldFileSuffix);
  return aside;
}

}  // namespace

TEST(Swap, NewFileTakesThePlaceAndModeAndTheOldOneStaysAside) {
  test::ScratchDir dir;
  const auto local = dir.path() / "orvane";
  const auto replacement = dir.path() / "incoming";
  WriteBytes(local, kOld);
  ::chmod(local.c_str(), 0751);
  WriteBytes(replacement, kNew);
  // A leftover aside copy that SwapInto must overwrite with the current old file.
  WriteBytes(Aside(local), {{'s', 't', 'a', 'l', 'e'}});

  const Outcome outcome = SwapInto(replacement, local);
  ASSERT_EQ(outcome.status, Status::kUpdated) << outcome.detail;
  EXPECT_EQ(ReadBytes(local), kNew);
  EXPECT_EQ(ReadBytes(Aside(local)), kOld);  // the stale copy is gone
  struct stat st {};
  ASSERT_EQ(::stat(local.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_FALSE(std::filesystem::exists(replacement));
  // Nothing else is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(Swap, FailedMovesLeaveTheOldFileInPlace) {
  test::ScratchDir dir;
  const auto local = dir.path() / "orvane";
  const auto replacement = dir.path() / "incoming";

  // The last rename fails: the old file comes back.
  WriteBytes(local, kOld);
  WriteBytes(replacement, kNew);
  // The injected rename always fails with EACCES, so the detail must say the old file was
  // restored.
  const Outcome failed = SwapInto(replacement, local, [](const auto&, const auto&) {
    errno = EACCES;
    return false;
  });
  EXPECT_EQ(failed.status, Status::kSwapFailed);
  EXPECT_NE(failed.detail.find("old one is back"), std::string::npos) << failed.detail;
  EXPECT_EQ(ReadBytes(local), kOld);
  EXPECT_FALSE(std::filesystem::exists(Aside(local)));
  // With local present, a count of 1 means neither the replacement nor an aside copy was left
  // behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // No program file to set aside: nothing is created.
  WriteBytes(replacement, kNew);
  // Swapping into a path with no existing file fails without creating that path or touching other
  // files.
  EXPECT_EQ(SwapInto(replacement, dir.path() / "missing").status, Status::kSwapFailed);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
  EXPECT_EQ(ReadBytes(local), kOld);
}
