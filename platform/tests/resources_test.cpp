/*
 * Checks that FindResource returns embedded bytes by exact, case-sensitive type and name, and
 * nothing otherwise.
 */
#include <orvane/platform/resources.hpp>

#include <gtest/gtest.h>

#include <string_view>

using orvane::platform::FindResource;

TEST(Resources, FindsEmbeddedBytesByTypeAndName) {
  auto bytes = FindResource("DATA", "TEST");
  ASSERT_TRUE(bytes.has_value());
  // The returned bytes are viewed as text, without a copy, to compare them with the payload.
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  EXPECT_EQ(text, "resource test payload\n");
}

TEST(Resources, LookupIsExact) {
  EXPECT_FALSE(FindResource("DATA", "test").has_value());
  EXPECT_FALSE(FindResource("data", "TEST").has_value());
  EXPECT_FALSE(FindResource("DATA", "MISSING").has_value());
}
