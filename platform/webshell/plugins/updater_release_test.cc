/*
 * Runs tables of release descriptions and trusted comments through the three functions and
 * compares exact error texts, so rewording a message in the implementation means changing the
 * tables too. Descriptions go through ParseUpdateRelease before FindUpdatePackage sees them, in
 * the order the code expects. The signature cases call PackageSignedForRelease directly with plain
 * comment text, so no key or real signature is involved.
 */
#include "webshell/plugins/updater_release.h"

#include <gtest/gtest.h>

#include <string>

namespace webshell::plugins {
namespace {

base::json::JsonValue Json(const std::string& text) {
  base::json::JsonValue v;
  // ParseFromJson returns 0 on success. EXPECT is used because gtest's ASSERT macros return
  // without a value and so cannot stand in a function that returns one.
  EXPECT_EQ(v.ParseFromJson(text, text.size()), 0) << text;
  return v;
}

TEST(UpdaterReleaseTest, ReleaseDescriptions) {
  struct Case {
    const char* name;
    const char* json;
    const char* version;  // null: refused with `error`
    const char* error;
  };
  // The single letters for `url` and `signature` are enough because parsing only asks that they be
  // strings; neither the address nor the Base64 is examined at that stage. "vv2.34.0" shows that
  // more than one leading "v" is dropped, and "two" shows that the message from SemVersion::Parse
  // reaches the caller unchanged.
  const Case cases[] = {
      {"flat", R"({"version": "2.34.0", "url": "u", "signature": "s"})",
       "2.34.0", nullptr},
      {"leading v's",
       R"({"version": "vv2.34.0", "url": "u", "signature": "s"})", "2.34.0",
       nullptr},
      {"name instead of version",
       R"({"name": "v3.0.0", "url": "u", "signature": "s"})", "3.0.0", nullptr},
      {"platforms", R"({"version": "1.0.0", "platforms": {"linux-x86_64":
         {"url": "u", "signature": "s"}}})",
       "1.0.0", nullptr},
      {"full date",
       R"({"version": "1.0.0", "url": "u", "signature": "s",
           "pub_date": "2026-12-01T10:20:30.5+01:00", "notes": "n"})",
       "1.0.0", nullptr},
      {"no version", R"({"url": "u", "signature": "s"})", nullptr,
       "the `version` field was not set on the updater response"},
      {"bad version", R"({"version": "two", "url": "u", "signature": "s"})",
       nullptr, "invalid semantic version: two"},
      {"no url", R"({"version": "1.0.0", "signature": "s"})", nullptr,
       "the `url` field was not set on the updater response"},
      {"no signature", R"({"version": "1.0.0", "url": "u"})", nullptr,
       "the `signature` field was not set on the updater response"},
      {"bad date",
       R"({"version": "1.0.0", "url": "u", "signature": "s",
           "pub_date": "yesterday"})",
       nullptr, "invalid value for `pub_date`: yesterday"},
      {"platform entry without signature",
       R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "u"}}})",
       nullptr,
       "invalid value for `platforms`: `linux-x86_64` needs `url` "
       "and `signature`"},
      {"not an object", "[]", nullptr,
       "the release description is not a JSON object"},
  };
  for (const Case& c : cases) {
    std::string error;
    auto release = ParseUpdateRelease(Json(c.json), &error);
    // A null `version` selects the refusal branch, so such a row must have an `error` to compare
    // with.
    if (c.version) {
      // ASSERT stops the test here, since the next line dereferences the result.
      ASSERT_TRUE(release) << c.name << ": " << error;
      EXPECT_EQ(release->version.ToString(), c.version) << c.name;
    } else {
      EXPECT_FALSE(release) << c.name;
      EXPECT_EQ(error, c.error) << c.name;
    }
  }
}

TEST(UpdaterReleaseTest, PackageOfThePlatform) {
  std::string error, url, signature;
  // The top-level and per-platform packages have different values, so the results below show which
  // of the two was taken.
  auto both = ParseUpdateRelease(
      Json(R"({"version": "1.0.0", "url": "top", "signature": "top-sig",
               "platforms": {"linux-x86_64": {"url": "l", "signature": "ls"}}})"),
      &error);
  ASSERT_TRUE(both) << error;
  ASSERT_TRUE(
      FindUpdatePackage(*both, "linux-x86_64", &url, &signature, &error));
  EXPECT_EQ(url, "l");
  EXPECT_EQ(signature, "ls");
  // With `platforms`, the top-level package is never a fallback.
  EXPECT_FALSE(
      FindUpdatePackage(*both, "linux-aarch64", &url, &signature, &error));
  // The key that was asked for appears in the message, although the description also holds a
  // usable top-level package.
  EXPECT_EQ(error,
            "the platform `linux-aarch64` was not found on the response "
            "`platforms` object");

  // Without `platforms`, the platform key plays no part and the top-level pair is returned for it.
  auto flat = ParseUpdateRelease(
      Json(R"({"version": "1.0.0", "url": "top", "signature": "top-sig"})"),
      &error);
  ASSERT_TRUE(flat) << error;
  ASSERT_TRUE(
      FindUpdatePackage(*flat, "linux-x86_64", &url, &signature, &error));
  EXPECT_EQ(url, "top");
  EXPECT_EQ(signature, "top-sig");

  // An empty address names no package, in either form.
  for (const char* text :
       {R"({"version": "1.0.0", "url": "", "signature": "s"})",
        R"({"version": "1.0.0", "platforms": {"linux-x86_64":
            {"url": "", "signature": "s"}}})"}) {
    // Either stage may refuse an empty address. The parser accepts one, as "" is still a string,
    // so the check in FindUpdatePackage is the one exercised.
    auto empty = ParseUpdateRelease(Json(text), &error);
    if (!empty)
      continue;  // refused already when read
    EXPECT_FALSE(
        FindUpdatePackage(*empty, "linux-x86_64", &url, &signature, &error))
        << text;
    EXPECT_EQ(error, "the `url` field was not set on the updater response");
  }
}

TEST(UpdaterReleaseTest, SignedCommentsBindPackagesToTheirRelease) {
  // The build metadata "+7" is there so that the table can tell a full match from one on 2.0.0
  // alone. Should parsing fail, the default version would make the matching rows fail.
  const SemVersion release =
      SemVersion::Parse("2.0.0+7", nullptr).value_or(SemVersion{});
  // The file name holds an escaped space, while the comments below write a plain one, so rows bind
  // only if the segment is decoded before it is compared.
  const std::string url = "https://updates.example.com/d/app%202.0.0.tar.gz";
  struct Case {
    const char* comment;
    const char* error;  // null: bound
  };
  // The first two rows show that field order, extra fields and a leading "v" do not matter. Values
  // are not trimmed, so the space after "+7" in the fifth row causes a refusal and shows up in the
  // message. A comment without tabs or colons names nothing, and a second `file` is refused even
  // though the first one is right.
  const Case cases[] = {
      {"timestamp:1\tfile:app 2.0.0.tar.gz\tversion:2.0.0+7", nullptr},
      {"version:v2.0.0+7\tfile:app 2.0.0.tar.gz", nullptr},
      {"version:2.0.0\tfile:app 2.0.0.tar.gz",
       "the package was signed as version 2.0.0, not as the release's 2.0.0+7"},
      {"version:1.0.0+7\tfile:app 2.0.0.tar.gz",
       "the package was signed as version 1.0.0+7, not as the release's "
       "2.0.0+7"},
      {"version:2.0.0+7 \tfile:app 2.0.0.tar.gz",
       "the package was signed as version 2.0.0+7 , not as the release's "
       "2.0.0+7"},
      {"version:2.0.0+7\tfile:app-2.0.0.tar.gz",
       "the package was signed as file app-2.0.0.tar.gz, not as the "
       "release's app 2.0.0.tar.gz"},
      {"version:2.0.0+7\tfile:d/app 2.0.0.tar.gz",
       "the package was signed as file d/app 2.0.0.tar.gz, not as the "
       "release's app 2.0.0.tar.gz"},
      {"release 2.0.0+7 app 2.0.0.tar.gz",
       "the package's signature does not name its version and file name"},
      {"version:2.0.0+7",
       "the package's signature does not name its version and file name"},
      {"", "the package's signature does not name its version and file name"},
      {"version:2.0.0+7\tfile:app 2.0.0.tar.gz\tfile:x",
       "the package's signature names its file twice"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(PackageSignedForRelease(c.comment, release, url, &error),
              c.error == nullptr)
        << c.comment;
    // On success the function leaves `error` untouched, so it must still be empty.
    EXPECT_EQ(error, c.error ? c.error : "") << c.comment;
  }
}

}  // namespace
}  // namespace webshell::plugins
