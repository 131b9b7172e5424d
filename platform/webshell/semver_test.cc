#include "webshell/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace webshell {
namespace {

TEST(SemVersionTest, ReadsValidVersionsAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case kCases[] = {
      {"0.0.0", true},
      {"1.2.3", true},
      {"10.20.30", true},
      {"1.1.2-prerelease+meta", true},
      {"1.0.0-alpha.beta.1", true},
      {"1.0.0-alpha-a.b-c-somethinglong+build.1-aef.1-its-okay", true},
      {"1.0.0-0A.is.legal", true},
      {"1.0.0--", true},
      {"1.2.3----RC-SNAPSHOT.12.9.1--.12+788", true},
      {"1.0.0-0", true},
      {"1.0.0-rc.1+build.0123", true},  // leading zeros allowed in builds
      {"1.2.3-01a", true},              // alphanumeric, not numeric
      {"18446744073709551615.18446744073709551615.18446744073709551615", true},
      {"1.0.0-99999999999999999999999", true},  // identifiers have no limit
      {"", false},
      {"1", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"v1.2.3", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.03", false},
      {"1.2.3-01", false},
      {"1.2.3-rc.01", false},
      {"1.2.3-00", false},
      {"18446744073709551616.0.0", false},
      {"1.2.-3", false},
      {"1..3", false},
      {"1.2.x", false},
      {"+1.2.3", false},
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-rc..1", false},
      {"1.2.3+b..1", false},
      {"1.2.3-rc.1.", false},
      {"1.2.3+a+b", false},
      {"1.2.3-a_b", false},
      {"1.2.3-al$pha", false},
      {"a.b.c", false},
      {"1.2.3-\xc3\xa9", false},
  };
  for (const Case& c : kCases) {
    std::string error;
    std::optional<SemVersion> v = SemVersion::Parse(c.text, &error);
    EXPECT_EQ(v.has_value(), c.valid) << c.text;
    if (v) {
      // What was read writes back as it came.
      EXPECT_EQ(v->ToString(), c.text);
    } else {
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
    }
  }
  // A text with an embedded NUL is not a version, whatever precedes it.
  EXPECT_FALSE(SemVersion::Parse(std::string_view("1.2.3\0", 6), nullptr));

  std::optional<SemVersion> v =
      SemVersion::Parse("18446744073709551615.1.0-rc.1+b.7", nullptr);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, UINT64_MAX);
  EXPECT_EQ(v->PreReleaseText(), "rc.1");
  EXPECT_EQ(v->BuildText(), "b.7");
}

SemVersion V(const char* text) {
  std::optional<SemVersion> v = SemVersion::Parse(text, nullptr);
  EXPECT_TRUE(v) << text;
  return v.value_or(SemVersion{});
}

TEST(SemVersionTest, OrdersByPrecedence) {
  // Ascending, each strictly above the one before.
  const std::vector<std::string> kAscending = {"1.0.0-alpha",
                                               "1.0.0-alpha.1",
                                               "1.0.0-alpha.beta",
                                               "1.0.0-beta",
                                               "1.0.0-beta.2",
                                               "1.0.0-beta.11",
                                               "1.0.0-rc.1",
                                               "1.0.0",
                                               "2.0.0",
                                               "2.1.0",
                                               "2.1.1",
                                               "10.0.0",
                                               "18446744073709551615.0.0"};
  for (size_t i = 0; i < kAscending.size(); ++i) {
    for (size_t j = 0; j < kAscending.size(); ++j) {
      const int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(
          CompareVersions(V(kAscending[i].c_str()), V(kAscending[j].c_str())),
          expected)
          << kAscending[i] << " vs " << kAscending[j];
    }
  }

  struct Same {
    const char* a;
    const char* b;
  };
  // Build metadata takes no part in precedence.
  const Same kSame[] = {
      {"1.5.0+1", "1.5.0"},
      {"1.5.0+2", "1.5.0+1"},
      {"1.0.0-rc.1+build.5", "1.0.0-rc.1"},
      {"1.0.0-alpha+001", "1.0.0-alpha+zzz"},
  };
  for (const Same& c : kSame) {
    EXPECT_EQ(CompareVersions(V(c.a), V(c.b)), 0) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(V(c.b), V(c.a)), 0) << c.b << " vs " << c.a;
  }
  // Numbers compare as numbers, not as text.
  EXPECT_LT(CompareVersions(V("1.2.9"), V("1.10.0")), 0);
  EXPECT_LT(CompareVersions(V("2.33.1"), V("10.0.0")), 0);
  // Numeric identifiers rank below alphanumeric ones, and compare as
  // numbers beyond any machine width.
  EXPECT_LT(CompareVersions(V("1.0.0-99"), V("1.0.0-a")), 0);
  EXPECT_LT(CompareVersions(V("1.0.0-18446744073709551615"),
                            V("1.0.0-18446744073709551616")),
            0);
}

}  // namespace
}  // namespace webshell
