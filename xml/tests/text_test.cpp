#include <gtest/gtest.h>
#include "orvane/xml/xml.hpp"
TEST(Smoke, Parse) { orvane::xml::XMLDocument d("<a x=\"1\">hi<b/></a>"); EXPECT_EQ(d.GetRootElement().GetName(), "a"); }
