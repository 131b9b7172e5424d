#include "kevda/framework/mvvm/resources/assets.h"

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/mvvm/resources/asset_selection.h"
#include "kevda/framework/mvvm/resources/resources_for_test.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "util/crypto/crypto.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda {
namespace assets_test {
namespace {

using test::BuildResourcesFile;
using test::CandidateSpec;
using test::EntrySpec;

constexpr uint32_t kDeleteId = 0x7F010007;

Configuration ConfigFor(std::vector<std::string> tags) {
  std::vector<Locale> locales;
  for (const std::string& tag : tags)
    locales.push_back(Locale::ForLanguageTag(tag));
  Configuration configuration;
  configuration.SetLocales(LocaleList(std::move(locales)));
  return configuration;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

CandidateSpec Text(std::string text,
                   std::optional<std::string> locale = std::nullopt) {
  CandidateSpec candidate;
  candidate.text = std::move(text);
  candidate.locale = std::move(locale);
  return candidate;
}

class AssetsTest : public ::testing::Test {
 protected:
  // Opens `bytes` written to a file, through the disk or the app-resource
  // variant.
  std::unique_ptr<Assets> OpenBytes(const std::vector<uint8_t>& bytes,
                                    bool app_res = false) {
    const std::string path = temp_.Path("resources.fb");
    WriteFile(path, bytes);
    return Assets::Open(temp_.path(), app_res ? AssetsFile::OfAppRes(path)
                                              : AssetsFile::Of(path));
  }

  // The text answered for `id`, or "<none>".
  static std::string Lookup(const Assets& assets,
                            uint32_t id,
                            const Configuration& configuration) {
    ResourceValue value;
    return assets.GetValue(id, configuration, &value) ? value.text : "<none>";
  }

  util::file::TempDirForTest temp_;
};

TEST_F(AssetsTest, ShippedFileAnswersTheBestLocaleFromEitherSource) {
  struct Case {
    std::vector<std::string> locales;
    uint32_t id;
    std::string expected;
  };
  const Case cases[] = {
      {{"en-US"}, kDeleteId, "Delete"},  // both match; the tagged one is better
      {{"en"}, 0x7F010000, "OK"},
      {{"zh-CN"}, kDeleteId, "删除"},  // only the default matches
      {{}, kDeleteId, "删除"},  // both match, neither better: first stays
      {{"en-US"}, 0x7F010009, "<none>"},  // no such entry
      {{"en-US"}, 0x7F020007, "<none>"},  // another type
  };
  for (bool app_res : {false, true}) {
    std::unique_ptr<Assets> assets =
        OpenBytes(test::BuildShippedResourcesFile(), app_res);
    EXPECT_EQ(assets->path(), temp_.path());
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "app_res " << app_res << " id " << c.id << " locales "
                   << c.locales.size());
      EXPECT_EQ(Lookup(*assets, c.id, ConfigFor(c.locales)), c.expected);
    }
  }
}

TEST_F(AssetsTest, ItemKindsFillTheValueAsTheyShould) {
  CandidateSpec raw = Text("raw text");
  raw.item = CandidateSpec::kRawString;
  CandidateSpec reference;
  reference.item = CandidateSpec::kReference;
  reference.reference = 0x7F010003;
  CandidateSpec file = Text("res/drawable/icon.png");
  file.item = CandidateSpec::kFile;
  CandidateSpec styled = Text("<b>styled</b>");
  styled.item = CandidateSpec::kStyled;
  CandidateSpec no_item;
  no_item.item = CandidateSpec::kNoItem;
  std::unique_ptr<Assets> assets = OpenBytes(BuildResourcesFile({
      {1, {raw}},
      {2, {reference}},
      {3, {file}},
      {4, {styled}},
      {5, {no_item}},
      {6, {Text("only english", "en")}},
      {7, {Text("earlier")}},
      {7, {Text("later")}},  // the same id again: the later one answers
      {8, {}},
  }));

  struct Case {
    uint32_t entry;
    bool found;
    int32_t kind;
    std::string text;
    int32_t reference_id;
  };
  const Case cases[] = {
      {1, true, ResourceValue::kString, "raw text", 0},
      {2, true, ResourceValue::kFileOrReference, "", 0x7F010003},
      {3, true, ResourceValue::kFileOrReference, "res/drawable/icon.png", 0},
      {4, false, 0, "", 0},
      {5, false, 0, "", 0},
      {6, false, 0, "", 0},  // asked for zh-CN below
      {7, true, ResourceValue::kString, "later", 0},
      {8, false, 0, "", 0},
  };
  const Configuration chinese = ConfigFor({"zh-CN"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    ResourceValue value;
    EXPECT_EQ(assets->GetValue(0x7F010000 + c.entry, chinese, &value), c.found);
    if (!c.found)
      continue;
    EXPECT_EQ(value.kind, c.kind);
    EXPECT_EQ(value.text, c.text);
    EXPECT_EQ(value.reference_id, c.reference_id);
  }
  EXPECT_EQ(Lookup(*assets, 0x7F010006, ConfigFor({"en-GB"})), "only english");
  EXPECT_FALSE(assets->GetValue(0x7F010001, chinese, nullptr));
}

TEST_F(AssetsTest, DensityDecidesThroughTheFileAtTheDefaultScale) {
  auto at = [](uint32_t density, std::string text) {
    CandidateSpec candidate = Text(std::move(text));
    candidate.density = density;
    return candidate;
  };
  std::unique_ptr<Assets> assets = OpenBytes(BuildResourcesFile({
      {1, {at(320, "xhdpi"), at(160, "mdpi")}},  // scale 1.0: 160 is nearer
      {2, {at(0, "none"), at(160, "mdpi")}},     // both 1.0: the first stays
      {3, {at(160, "mdpi"), at(0, "none")}},
  }));
  const Configuration configuration = ConfigFor({"en-US"});
  EXPECT_EQ(Lookup(*assets, 0x7F010001, configuration), "mdpi");
  EXPECT_EQ(Lookup(*assets, 0x7F010002, configuration), "none");
  EXPECT_EQ(Lookup(*assets, 0x7F010003, configuration), "mdpi");
}

TEST_F(AssetsTest, UnreadableFilesGiveAssetsThatFindNothing) {
  const std::vector<uint8_t> damaged(64, 0xAB);
  struct Case {
    std::string name;
    std::function<std::unique_ptr<AssetsFile>(const std::string& dir)> file;
    std::vector<std::string> logged;
  };
  const std::string md5 = util::crypto::Md5(std::string_view(
      reinterpret_cast<const char*>(damaged.data()), damaged.size()));
  const std::string head = util::crypto::Encode64(std::string_view(
      reinterpret_cast<const char*>(damaged.data()), damaged.size()));
  const Case cases[] = {
      {"missing on disk",
       [](const std::string& dir) {
         return AssetsFile::Of(dir + "/missing.fb");
       },
       {"null buffer: "}},
      {"empty on disk",
       [](const std::string& dir) {
         WriteFile(dir + "/empty.fb", {});
         return AssetsFile::Of(dir + "/empty.fb");
       },
       {"null buffer: "}},
      {"damaged on disk",
       [&](const std::string& dir) {
         WriteFile(dir + "/damaged.fb", damaged);
         return AssetsFile::Of(dir + "/damaged.fb");
       },
       {"verify failed: path = ", "/damaged.fb, md5 = " + md5, head}},
      {"missing app resource",
       [](const std::string& dir) {
         return AssetsFile::OfAppRes(dir + "/gone.fb");
       },
       {"read res error: path = ", "/gone.fb, err = 2", "null buffer: "}},
      {"damaged app resource",
       [&](const std::string& dir) {
         WriteFile(dir + "/damaged_res.fb", damaged);
         return AssetsFile::OfAppRes(dir + "/damaged_res.fb");
       },
       {"verify failed: path = ", "/damaged_res.fb, md5 = " + md5}},
      {"no file at all",
       [](const std::string&) { return nullptr; },
       {"null buffer: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCaptureForTest log;
    std::unique_ptr<Assets> assets = Assets::Open("dir", c.file(temp_.path()));
    ASSERT_NE(assets, nullptr);
    EXPECT_EQ(Lookup(*assets, kDeleteId, ConfigFor({"en-US"})), "<none>");
    const std::string text = log.Text();
    for (const std::string& line : c.logged)
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST(AssetsFileTest, SizeAndBufferAreAskedOnce) {
  class CountingFile : public AssetsFile {
   public:
    explicit CountingFile(std::vector<uint8_t> bytes)
        : bytes_(std::move(bytes)) {}
    const std::string& path() const override { return name_; }
    int Read(int64_t, std::vector<uint8_t>&) override { return 0; }
    uint64_t GetSize() override {
      ++size_calls;
      return bytes_.size();
    }
    const uint8_t* data() override {
      ++data_calls;
      return bytes_.data();
    }
    int size_calls = 0;
    int data_calls = 0;

   private:
    std::string name_ = "counting";
    std::vector<uint8_t> bytes_;
  };

  CountingFile empty({});
  EXPECT_EQ(empty.buffer(), nullptr);
  EXPECT_EQ(empty.buffer(), nullptr);
  EXPECT_EQ(empty.size_calls, 1);
  EXPECT_EQ(empty.data_calls, 0);  // an empty file is never read

  CountingFile full({1, 2, 3});
  const uint8_t* first = full.buffer();
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(full.buffer(), first);
  EXPECT_EQ(full.size(), 3u);
  EXPECT_EQ(full.size_calls, 1);
  EXPECT_EQ(full.data_calls, 1);
}

TEST(AssetsFileTest, DiskFileMapsOnlyTheLengthItMeasured) {
  util::file::TempDirForTest temp;
  const std::string path = temp.Path("shrinks.fb");
  WriteFile(path, std::vector<uint8_t>(4096, 7));
  std::unique_ptr<AssetsFile> file = AssetsFile::Of(path);
  EXPECT_EQ(file->size(), 4096u);
  // The file shrinks after its size was taken: the mapping is refused
  // instead of leaving bytes past the file's end to be read.
  WriteFile(path, std::vector<uint8_t>(16, 7));
  EXPECT_EQ(file->buffer(), nullptr);

  std::unique_ptr<AssetsFile> fresh = AssetsFile::Of(path);
  ASSERT_NE(fresh->buffer(), nullptr);
  EXPECT_EQ(fresh->buffer()[15], 7);
  EXPECT_EQ(fresh->path(), path);
}

// The selection rules, with the brightness and scale a Configuration cannot
// be given yet.
TEST(AssetSelectionTest, CandidatesMatchAndCompareByLocaleDensityAndNight) {
  const ResourceLocale untagged;
  const ResourceLocale english("en");
  const Configuration en_us = ConfigFor({"en-US"});
  struct Facts {
    const ResourceLocale* locale;
    uint32_t density;
    int32_t night;
  };
  struct Case {
    const char* name;
    Facts a;  // the newcomer
    Facts b;  // the best so far
    int32_t brightness;
    double scale;
    bool a_better;
  };
  const Case cases[] = {
      {"tagged beats untagged",
       {&english, 0, 0},
       {&untagged, 0, 0},
       0,
       1.0,
       true},
      {"nearer density at 2.0",
       {&untagged, 320, 0},
       {&untagged, 160, 0},
       0,
       2.0,
       true},
      {"farther density at 2.0",
       {&untagged, 160, 0},
       {&untagged, 320, 0},
       0,
       2.0,
       false},
      {"equally near at 1.5: denser wins",
       {&untagged, 320, 0},
       {&untagged, 160, 0},
       0,
       1.5,
       true},
      {"equally near at 1.5: sparser loses",
       {&untagged, 160, 0},
       {&untagged, 320, 0},
       0,
       1.5,
       false},
      {"scale 0.0 counts as 1.0",
       {&untagged, 160, 0},
       {&untagged, 320, 0},
       0,
       0.0,
       true},
      {"densities 0 and 160 tie at 1.0",
       {&untagged, 160, 0},
       {&untagged, 0, 0},
       0,
       1.0,
       false},
      {"worse locale wins on density",
       {&untagged, 320, 0},
       {&english, 0, 0},
       0,
       2.0,
       true},
      {"night 1 wins at brightness 1",
       {&untagged, 0, 1},
       {&untagged, 0, 0},
       1,
       1.0,
       true},
      {"night 0 loses to night 1 at brightness 1",
       {&untagged, 0, 0},
       {&untagged, 0, 1},
       1,
       1.0,
       false},
      {"night 2 wins at brightness 0",
       {&untagged, 0, 2},
       {&untagged, 0, 0},
       0,
       1.0,
       true},
      {"night 0 loses to night 2 at brightness 0",
       {&untagged, 0, 0},
       {&untagged, 0, 2},
       0,
       1.0,
       false},
      {"equal nights tie", {&untagged, 0, 2}, {&untagged, 0, 2}, 0, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelectionTarget target = SelectionTarget::Of(en_us);
    target.brightness = c.brightness;
    target.resource_scale = c.scale;
    const CandidateFacts a{c.a.locale, c.a.night, c.a.density};
    const CandidateFacts b{c.b.locale, c.b.night, c.b.density};
    ASSERT_TRUE(CandidateMatches(a, target));
    ASSERT_TRUE(CandidateMatches(b, target));
    EXPECT_EQ(CandidateIsBetter(a, b, target), c.a_better);
  }

  struct MatchCase {
    int32_t night;
    int32_t brightness;
    bool matches;
  };
  const MatchCase matches[] = {
      {0, 0, true},  {0, 1, true}, {1, 1, true},
      {1, 0, false}, {2, 0, true}, {2, 1, false},
  };
  const ResourceLocale french("fr");
  for (const MatchCase& m : matches) {
    SCOPED_TRACE(::testing::Message()
                 << "night " << m.night << " brightness " << m.brightness);
    SelectionTarget target = SelectionTarget::Of(en_us);
    target.brightness = m.brightness;
    EXPECT_EQ(CandidateMatches({&untagged, m.night, 0}, target), m.matches);
    EXPECT_FALSE(CandidateMatches({&french, m.night, 0}, target));
  }
}

}  // namespace
}  // namespace assets_test
}  // namespace kevda
