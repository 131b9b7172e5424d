#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "records/payload_records.h"
#include "records/window_records.h"

namespace tavelin::records {
namespace {

using base::json::JsonValue;

TEST(ContentInfoTest, ReadsKnownMembersAndWritesThemBack) {
  std::string error;
  std::optional<ContentInfo> info = ContentInfo::FromText(
      R"({"pkg_path":"/p/content.pkg","version_data":{"pkg_version":"1.2"},)"
      R"("app_version":"2.33.1","md5":"abc","extra":true})",
      &error);
  ASSERT_TRUE(info) << error;
  EXPECT_EQ(info->ToJson().ToCompactString(),
            R"({"pkg_path":"/p/content.pkg","version_data":{"pkg_version":)"
            R"("1.2"},"app_version":"2.33.1","md5":"abc"})");
  EXPECT_EQ(info->Debug(),
            R"(ContentInfo { pkg_path: "/p/content.pkg", version_data: )"
            R"({"pkg_version":"1.2"}, app_version: "2.33.1", md5: "abc" })");
  // Missing members read empty; wrong types and non-objects are refused.
  std::optional<ContentInfo> sparse = ContentInfo::FromText("{}", &error);
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->ToJson().ToCompactString(),
            R"({"pkg_path":"","version_data":null,"app_version":"","md5":""})");
  for (const char* bad : {R"({"md5":5})", "[]", "\"x\"", "{"}) {
    error.clear();
    EXPECT_FALSE(ContentInfo::FromText(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(PayloadRecordsTest, TextMarkerPayloadsAndTexts) {
  SelectTextStatusData status{0, "", {true, true}};
  EXPECT_EQ(status.ToJson().ToCompactString(),
            R"({"code":0,"message":"","data":{"enable":true,)"
            R"("is_open_accessibility":true}})");
  DisableAppData disable{1, "off", JsonValue("app.exe")};
  EXPECT_EQ(disable.ToJson().ToCompactString(),
            R"({"code":1,"message":"off","data":"app.exe"})");
  EXPECT_STREQ(ToText(SelectionMethod::kAutomation), "Automation");
  EXPECT_STREQ(ToText(PickingStatus::kAbort), "Abort");
  EXPECT_STREQ(ToText(ClipboardError::kRetryGetDataError), "RetryGetDataError");
  EXPECT_EQ(DynamicResourceError{"expected value"}.Display(),
            "Failed to parse JSON: expected value");
}

TEST(WindowInfoTest, ReadsFromObjectOrArray) {
  const GeometryWindowInfo expected{800, 600, -10, 20, 1.25};
  const struct {
    const char* text;
    const char* error;  // null: reads to `expected`
  } cases[] = {
      {R"({"x": -10, "y": 20, "width": 800, "height": 600, "scale": 1.25})",
       nullptr},
      {"[800, 600, -10, 20, 1.25]", nullptr},
      {R"( {"scale":1.25,"height":600,"width":800,"y":20,"x":-10,"z":1} )",
       nullptr},
      {R"({"x": -10, "y": 20, "width": 800, "height": 600})",
       "missing field `scale`"},
      {"[800, 600, -10, 20]", "invalid length 4, expected 5 elements"},
      {"[800, 600, -10, 20, 1.25, 7]", "invalid length 6, expected 5 elements"},
      {R"({"x": -10, "y": 20, "width": -800, "height": 600, "scale": 1})",
       "invalid type for `width`"},
      {R"({"x": 2147483648, "y": 20, "width": 800, "height": 600, "scale": 1})",
       "invalid type for `x`"},
      {R"({"x": 1.5, "y": 20, "width": 800, "height": 600, "scale": 1})",
       "invalid type for `x`"},
      {R"({"x": 1, "y": 20, "width": 800, "height": 600, "scale": "1"})",
       "invalid type for `scale`"},
      {R"({"x": 1, "y": 2, "width": 3, "height": 4, "scale": 1} trailing)",
       "invalid JSON"},
      {"\"800x600\"", "invalid type: expected struct WindowInfo"},
  };
  for (const auto& c : cases) {
    std::string error;
    std::optional<GeometryWindowInfo> info =
        GeometryWindowInfo::FromText(c.text, &error);
    if (c.error == nullptr) {
      ASSERT_TRUE(info) << c.text << ": " << error;
      EXPECT_EQ(*info, expected) << c.text;
    } else {
      EXPECT_FALSE(info) << c.text;
      EXPECT_EQ(error, c.error) << c.text;
    }
  }
  EXPECT_EQ(expected.ToJsonText(),
            R"({"width":800,"height":600,"x":-10,"y":20,"scale":1.25})");
  GeometryWindowInfo integral{1, 2, 3, 4, 2};
  std::string error;
  EXPECT_EQ(GeometryWindowInfo::FromText(integral.ToJsonText(), &error),
            integral);
}

TEST(CaptureRecordsTest, MembersInOrderAndNonFiniteFloatsAsNull) {
  ScreenCaptureData data;
  data.windows.push_back({7, "Files", "Home", -5, 6, 2, 640, 480, true});
  data.labels = {"fullscreen-0"};
  data.state = 1;
  data.filename = "/tmp/cap 0.png";
  EXPECT_EQ(
      data.ToJsonText(),
      R"({"windows":[{"id":7,"appName":"Files","title":"Home","x":-5,)"
      R"("y":6,"z":2,"width":640,"height":480,"isMaximized":true}],)"
      R"("labels":["fullscreen-0"],"state":1,"filename":"/tmp/cap 0.png"})");

  AppInfo app;
  app.app_name = "Editor";
  app.process_name = "editor";
  app.process_id = 4242;
  app.win_info.win_rect = {0, 0, 100.5, std::nan("")};
  app.win_info.client_rect = {1, 2, 3, std::numeric_limits<double>::infinity()};
  app.win_info.hwnd = -2;
  app.win_info.win_name = "doc";
  EXPECT_EQ(app.ToJsonText(),
            R"({"app_name":"Editor","process_name":"editor","process_id":4242,)"
            R"("is_full_screen":false,"icon_file_path":"","icon_base64":"",)"
            R"("win_info":{"win_rect":{"left":0.0,"top":0.0,"width":100.5,)"
            R"("height":null},"client_rect":{"left":1.0,"top":2.0,"width":3.0,)"
            R"("height":null},"hwnd":-2,"window_frame":{"left":0.0,"top":0.0,)"
            R"("width":0.0,"height":0.0},"win_name":"doc"}})");
  EXPECT_EQ((Rect{1, 2.5, 3, 4}).Debug(),
            "Rect { left: 1.0, top: 2.5, width: 3.0, height: 4.0 }");
}

}  // namespace
}  // namespace tavelin::records
