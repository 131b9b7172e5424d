#include "text_marker/picker_data.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "text_marker/marker_util.h"
#include "util/core_test_support.h"

namespace tavelin::text_marker {
namespace {

// A finished click: a round prepared, press and release recorded.
void Click(PickerData& data,
           uint32_t press_time,
           uint32_t release_time,
           Point release,
           const std::string& text = {}) {
  data.prepare();
  data.record(PickKind::kPress).time = press_time;
  data.record(PickKind::kPress).pos = release;
  data.record(PickKind::kRelease).time = release_time;
  data.record(PickKind::kRelease).pos = release;
  data.rounds().front().text = text;
  data.submit(!text.empty());
}

TEST(PickerDataTest, RoundIdsGrowAndSubmitRecyclesTheQueue) {
  PickerData data;
  ASSERT_EQ(data.rounds().size(), 3u);
  data.prepare();
  const uint64_t first = data.rounds().front().id;
  EXPECT_GT(first, 0u);
  data.submit(false);
  EXPECT_EQ(data.rounds().size(), 3u);
  EXPECT_EQ(data.rounds().front().id, 0u);  // a recycled, reset round
  EXPECT_EQ(data.rounds()[1].id, first);
  data.prepare();
  EXPECT_GT(data.rounds().front().id, first);

  data.rounds().front().text = "";
  data.submit(true);  // no text: to last_empty
  ASSERT_TRUE(data.last_empty());
  EXPECT_FALSE(data.last_selected());
  EXPECT_TRUE(data.submitted());
  data.prepare();
  data.rounds().front().text = "hello";
  data.submit(true);
  ASSERT_TRUE(data.last_selected());
  EXPECT_EQ(data.last_selected()->text, "hello");
  EXPECT_EQ(data.rounds().size(), 3u);
}

TEST(PickerDataTest, MultiClickNeedsTimeAndPlace) {
  struct Case {
    uint32_t gap;  // first press to second release
    int32_t dx;    // between the release points
    bool double_click;
  } cases[] = {
      {400, 4, true},
      {400, 5, false},
      {500, 0, false},
      {499, -4, true},
  };
  for (const Case& c : cases) {
    PickerData data;
    const uint32_t base = 0xFFFFFF00u;  // the 32-bit clock wraps in between
    Click(data, base, base + 50, {100, 100});
    Click(data, base + c.gap - 50, base + c.gap, {100 + c.dx, 100});
    EXPECT_EQ(PickerData::multi_click_reached(data.snapshot(), 1),
              c.double_click)
        << c.gap << " ms, " << c.dx << " px";
    EXPECT_FALSE(PickerData::multi_click_reached(data.snapshot(), 2));
  }
}

TEST(PickerDataTest, AMissingReleaseEndsTheChain) {
  PickerData data;
  Click(data, 1000, 1050, {10, 10});
  Click(data, 1100, 1150, {10, 10});
  data.prepare();
  data.record(PickKind::kPress).time = 1200;  // pressed, never released
  data.submit(false);
  EXPECT_FALSE(PickerData::multi_click_reached(data.snapshot(), 1));
}

TEST(PickerDataTest, AppendSelectedItemPromotesTheNewerRound) {
  tavelin::testing::LogLines lines;
  PickerData data;
  Click(data, 1, 2, {0, 0}, "old");
  const uint64_t selected = data.last_selected()->id;
  // A round submitted as a selection whose capture found no text.
  data.prepare();
  data.submit(true);
  ASSERT_TRUE(data.last_empty());
  const uint64_t empty = data.last_empty()->id;
  base::json::JsonValue web(base::json::kJsonObject);
  web.SetJsonObject("text", "from page");
  data.append_selected_item(empty, web);
  ASSERT_TRUE(data.last_selected());
  EXPECT_EQ(data.last_selected()->id, empty);
  EXPECT_EQ(data.last_selected()->text, "from page");
  EXPECT_FALSE(data.last_empty());
  EXPECT_NE(selected, empty);
  EXPECT_EQ(lines.With("set selected data: fr...[9]").size(), 1u);
}

TEST(PickerDataTest, DisableOnceList) {
  PickerData data;
  data.add_disable_item("gedit", 0);
  data.add_disable_item("gedit", 77);
  EXPECT_EQ(data.snapshot().disable_items.size(), 1u);
  EXPECT_TRUE(data.is_disabled("gedit", 77));
  EXPECT_FALSE(data.is_disabled("gedit", 78));
  data.add_disable_item("gedit", 0);
  EXPECT_TRUE(data.is_disabled("gedit", 1234));
  EXPECT_FALSE(data.is_disabled("Gedit", 1234));
  data.remove_disable_items("gedit");
  EXPECT_FALSE(data.is_disabled("gedit", 0));
}

class IconFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In the run's temporary folder (TMPDIR), not the machine's.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "textcap_icons_XXXXXX")
            .string();
    root_ = mkdtemp(pattern.data());
    dir_ = root_ + "/assets";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
  std::string dir_;
};

TEST_F(IconFileTest, SavesAndLoadsUnderABareName) {
  ShellResult<std::string> path =
      save_icon_file_in(dir_, "data:image/png;base64,AA", "gedit");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path.value(), dir_ + "/gedit.txt");
  AppInfo app;
  ASSERT_TRUE(load_icon_file_in(dir_, app, "gedit"));
  EXPECT_EQ(app.icon_file_path, path.value());
  EXPECT_EQ(app.icon_base64, "data:image/png;base64,AA");
  AppInfo missing;
  EXPECT_FALSE(load_icon_file_in(dir_, missing, "other"));
}

TEST_F(IconFileTest, RefusesNamesThatAreNotBareFileNames) {
  // A victim file one folder up from the icon folder.
  const std::string victim = root_ + "/victim.txt";
  std::ofstream(victim) << "keep";
  std::filesystem::create_directories(dir_);
  for (const char* name :
       {"../victim", "/tmp/x", "a/b", "..", ".", "", "a\\b"}) {
    ShellResult<std::string> saved =
        save_icon_file_in(dir_, "overwritten", name);
    ASSERT_FALSE(saved) << name;
    EXPECT_EQ(
        saved.error().Display().find("invalid file path") != std::string::npos,
        true)
        << saved.error();
    AppInfo app;
    EXPECT_FALSE(load_icon_file_in(dir_, app, name)) << name;
  }
  std::ifstream in(victim);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(IconFileTest, StoredRecordReadsBack) {
  const std::string icon = dir_ + "/x.txt";
  std::filesystem::create_directories(dir_);
  std::ofstream(icon) << "ICON";
  AppInfo app;
  app.process_name = "gedit";
  app.process_id = 42;
  app.is_full_screen = true;
  app.icon_file_path = icon;
  base::json::JsonValue json = app_info_to_json(app);
  EXPECT_EQ(
      json.ToCompactString(),
      R"({"app_name":"","process_name":"gedit","process_id":42,"is_full_screen":true,"icon_path":")" +
          icon + "\"}");
  AppInfo back = app_info_from_json(json);
  EXPECT_EQ(back.app_name, "gedit");  // the process name stands in
  EXPECT_EQ(back.icon_base64, "ICON");
  std::filesystem::remove(icon);
  EXPECT_EQ(app_info_from_json(json).icon_base64, "");
  EXPECT_EQ(app_info_from_json(json).icon_file_path, icon);
}

TEST(UtilsTest, MaskingAndNames) {
  EXPECT_EQ(mask_text("abcdef"), "ab...[6]");
  EXPECT_EQ(mask_text("ab"), "ab");
  EXPECT_EQ(mask_text("\xC3\xA9\xC3\xA9\xC3\xA9"), "\xC3\xA9\xC3\xA9...[6]");
  base::json::JsonValue value;
  const std::string kObject = R"({"text":"secret","n":1,"o":{}})";
  ASSERT_EQ(value.ParseFromJson(kObject, kObject.size()), 0);
  EXPECT_EQ(mask_json_field(value, "text"),
            "{text : se...[6]; n : 1; o : {}; }");
  EXPECT_EQ(mask_json_field(base::json::JsonValue(3), "text"), "{}");
  for (const char* bare : {"gedit", "a.b", "tavelin"})
    EXPECT_TRUE(is_bare_file_name(bare)) << bare;
  for (const char* not_bare :
       {"", ".", "..", "/usr/bin/x", "a/b", "../x", "a\\b"})
    EXPECT_FALSE(is_bare_file_name(not_bare)) << not_bare;
  // The last component, and only when it is text.
  EXPECT_EQ(file_name_of("/usr/bin/caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(file_name_of("gedit"), "gedit");
  EXPECT_EQ(file_name_of("/usr/bin/caf\xE9"), "");
  EXPECT_EQ(file_name_of("/opt/caf\xE9/gedit"), "gedit");
}

TEST(UtilsTest, ProcessesFromProc) {
  const std::string self = get_process_path(static_cast<uint32_t>(::getpid()));
  ASSERT_FALSE(self.empty());
  const std::string name = file_name_of(self);
  EXPECT_TRUE(process_exists(name, 0));
  EXPECT_TRUE(process_exists(name, static_cast<uint32_t>(::getpid())));
  EXPECT_FALSE(process_exists(name, 1));
  EXPECT_FALSE(process_exists(name + "-no", 0));
}

}  // namespace
}  // namespace tavelin::text_marker
