#include <orvane/update/zip_memory.hpp>

#include "support.hpp"

#include <gtest/gtest.h>

using namespace orvane::update;

namespace {

std::vector<std::uint8_t> Archive(const std::vector<std::vector<std::uint8_t>>& entries) {
  ZipWriter writer;
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_TRUE(writer.Add("same-name", entries[i]));
  return writer.Finish().value();
}

}  // namespace

TEST(Zip, EntriesComeBackByIndexEvenWithEqualNames) {
  const std::vector<std::vector<std::uint8_t>> entries = {
      test::ProgramBytes(70000, 1), {}, {1, 2, 3}, test::ProgramBytes(300, 2)};
  const auto bytes = Archive(entries);
  auto zip = ZipReader::Open(bytes);
  ASSERT_TRUE(zip);
  ASSERT_EQ(zip->EntryCount(), entries.size());
  for (std::size_t i : {2u, 0u, 3u, 1u}) {  // out of order on purpose
    std::string error;
    EXPECT_EQ(zip->Extract(i, 1 << 20, error), entries[i]) << i << error;
  }
  std::string error;
  EXPECT_FALSE(zip->Extract(4, 1 << 20, error));
}

TEST(Zip, RefusesOversizedTruncatedAndCorruptInput) {
  const auto payload = test::ProgramBytes(50000, 3);
  const auto bytes = Archive({payload});
  {
    auto zip = ZipReader::Open(bytes);
    ASSERT_TRUE(zip);
    std::string error;
    EXPECT_FALSE(zip->Extract(0, payload.size() - 1, error));  // larger than expected
    EXPECT_NE(error.find("announces"), std::string::npos) << error;
  }
  // Cut anywhere: either no archive at all or an entry that cannot be read whole.
  for (std::size_t keep : {std::size_t{0}, std::size_t{10}, bytes.size() / 2, bytes.size() - 30}) {
    const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + keep);
    auto zip = ZipReader::Open(cut);
    std::string error;
    EXPECT_TRUE(!zip || zip->EntryCount() != 1 || !zip->Extract(0, 1 << 20, error)) << keep;
  }
  // A flipped byte in the compressed data fails the inflate or the CRC.
  auto flipped = bytes;
  flipped[bytes.size() / 2] ^= 0x40;
  auto zip = ZipReader::Open(flipped);
  ASSERT_TRUE(zip);
  std::string error;
  EXPECT_FALSE(zip->Extract(0, 1 << 20, error));
}
