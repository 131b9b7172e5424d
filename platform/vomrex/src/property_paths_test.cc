#include "property_paths.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vomrex::internal {
namespace {

// Paths as they come from formatting outside names into the patterns.
TEST(PropertyPathsTest, MatchesByKnownPrefixAndLastSegment) {
  struct Case {
    std::string path;
    const char* pattern;  // null: not matched
    const char* name;
    MatchResult result;
  };
  const Case cases[] = {
      {"stream.ai-audio-stream.enabled", "stream.%s.enabled", "ai-audio-stream",
       MatchResult::kMatched},
      {"device.camera.USB2.0 Camera.preview", "device.camera.%s.preview",
       "USB2.0 Camera", MatchResult::kMatched},
      // Names equal to a known segment are names all the same.
      {"stream.setting.setting", "stream.%s.setting", "setting",
       MatchResult::kMatched},
      {"stream.codec.setting", "stream.%s.setting", "codec",
       MatchResult::kMatched},
      {"device.mic.default.start", "device.mic.%s.start", "default",
       MatchResult::kMatched},
      {"device.media-player.media-player.pause", "device.media-player.%s.pause",
       "media-player", MatchResult::kMatched},
      {"device.mic.a.start.preview", "device.mic.%s.preview", "a.start",
       MatchResult::kMatched},
      {"device.camera...preview", "device.camera.%s.preview", ".",
       MatchResult::kMatched},
      {"device.speaker.%s.volume", "device.speaker.%s.volume", "%s",
       MatchResult::kMatched},
      {std::string("device.external.a\0b.start", 25),
       "device.external.%s.start", nullptr, MatchResult::kMatched},
      // Fixed paths.
      {"device.mic.default", "device.mic.default", "", MatchResult::kMatched},
      {"device.camera", "device.camera", "", MatchResult::kMatched},
      {"preference.audio.min_delay", "preference.audio.min_delay", "",
       MatchResult::kMatched},
      // The entry that knows more of the path wins.
      {"stream.a.codec.setting", "stream.%s.codec.setting", "a",
       MatchResult::kMatched},
      {"stream.a.codec.codec.setting", "stream.%s.codec.setting", "a.codec",
       MatchResult::kMatched},
      // Not paths of the table.
      {"stream..enabled", nullptr, nullptr, MatchResult::kUnknown},
      {"stream.enabled", nullptr, nullptr, MatchResult::kUnknown},
      {"Stream.a.enabled", nullptr, nullptr, MatchResult::kUnknown},
      {"stream.a.enabled.", nullptr, nullptr, MatchResult::kUnknown},
      {"device.mic.default ", nullptr, nullptr, MatchResult::kUnknown},
      {"", nullptr, nullptr, MatchResult::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    PathMatch match = MatchPropertyPath(c.path);
    EXPECT_EQ(match.result, c.result);
    if (c.result == MatchResult::kMatched) {
      ASSERT_NE(match.row, nullptr);
      EXPECT_STREQ(match.row->pattern, c.pattern);
      if (c.name != nullptr) {
        EXPECT_EQ(match.name, c.name);
      }
    }
  }
}

TEST(PropertyPathsTest, AmbiguousNamesAreTold) {
  struct Case {
    NameOwner owner;
    const char* name;
    bool unambiguous;
  };
  const Case cases[] = {
      {NameOwner::kStream, "ai-tts-stream-in", true},
      {NameOwner::kStream, "codec", true},
      {NameOwner::kStream, "a.codec", false},  // its setting is a's codec
      {NameOwner::kStream, "codec.a", true},
      {NameOwner::kStream, "", false},
      {NameOwner::kCamera, "USB2.0 Camera", true},
      {NameOwner::kCamera, "a.codec", true},  // cameras have no codec path
      {NameOwner::kExternal, "x.setting", true},
      {NameOwner::kMic, "default", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NameIsUnambiguous(c.owner, c.name), c.unambiguous);
  }
}

// What the generator promises about the table: each entry is reached by its
// own paths, fixed or formatted with a plain name, and nothing else is.
TEST(PropertyPathsTest, EveryEntryMatchesItsOwnPaths) {
  std::set<std::string> patterns;
  for (const PathRow& row : PropertyPaths()) {
    SCOPED_TRACE(row.pattern);
    EXPECT_TRUE(patterns.insert(row.pattern).second);
    const std::string path = FormatPropertyPath(row, "n");
    PathMatch match = MatchPropertyPath(path);
    ASSERT_EQ(match.result, MatchResult::kMatched);
    EXPECT_EQ(match.row, &row);
    EXPECT_EQ(match.name, row.has_name() ? "n" : "");
    EXPECT_NE(row.ops, 0);
    EXPECT_TRUE((row.ops & kOpUpdate) == 0 || row.kind == ValueKind::kDict);
  }
  EXPECT_EQ(OwnerOfDeviceClass(11), NameOwner::kExternal);
  EXPECT_EQ(OwnerOfDeviceClass(7), NameOwner::kMediaPlayer);
  EXPECT_EQ(OwnerOfDeviceClass(2), NameOwner::kNone);
}

}  // namespace
}  // namespace vomrex::internal
