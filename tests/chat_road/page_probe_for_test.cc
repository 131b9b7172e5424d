#include "page_probe_for_test.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include "base/threading/test_time_factor.h"
#include "screen_capture/png_encoder.h"
#include "screen_shot.h"

namespace chat_road {

base::json::JsonValue Json(const std::string& text) {
  base::json::JsonValue value;
  EXPECT_EQ(value.ParseFromJson(text.data(), text.size()), 0) << text;
  return value;
}

std::string Tail(const std::string& text, size_t size) {
  return text.size() > size ? text.substr(text.size() - size) : text;
}

std::vector<std::string> Strings(const base::json::JsonValue& array) {
  std::vector<std::string> out;
  for (size_t i = 0; i < array.Size(); ++i)
    out.push_back(array[static_cast<int>(i)].AsString());
  return out;
}

void InsertScripts(const std::string& source_folder,
                   const std::string& dir,
                   const std::string& page,
                   const std::vector<std::string>& scripts) {
  std::ifstream in(dir + "/" + page);
  std::string html((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  const size_t body_end = html.rfind("</body>");
  ASSERT_NE(body_end, std::string::npos) << page;
  std::string tags;
  for (const std::string& script : scripts) {
    const std::string source = source_folder + "/" + script;
    if (std::filesystem::exists(source)) {
      std::ifstream from(source, std::ios::binary);
      std::ofstream(dir + "/" + script, std::ios::binary | std::ios::trunc)
          << from.rdbuf();
    }
    tags += "<script src=\"" + script + "\"></script>\n";
  }
  html.insert(body_end, tags);
  std::ofstream(dir + "/" + page, std::ios::trunc) << html;
}

size_t ShotWhenAsked(const ChatRoadRun& run,
                     const std::string& folder,
                     const std::string& name,
                     std::chrono::seconds wait) {
  using namespace std::chrono_literals;
  const auto end =
      std::chrono::steady_clock::now() +
      base::threading::test::ScaledForBuild(std::chrono::milliseconds(wait));
  while (run.Logs().find("\"" + name + "\"") == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "the probe never held still for " << name;
      return 0;
    }
    std::this_thread::sleep_for(200ms);
  }
  std::string error;
  std::optional<first_run::ScreenPicture> picture =
      first_run::CaptureScreen(&error);
  if (!picture) {
    ADD_FAILURE() << name << ": " << error;
    return 0;
  }
  std::set<uint32_t> colours;
  for (size_t i = 0; i + 2 < picture->rgb.size() && colours.size() < 1000;
       i += 3) {
    colours.insert(static_cast<uint32_t>(picture->rgb[i]) << 16 |
                   static_cast<uint32_t>(picture->rgb[i + 1]) << 8 |
                   picture->rgb[i + 2]);
  }
  const auto png = tavelin::screen_capture::encode_png(
      picture->rgb.data(), picture->width, picture->height, picture->width * 3,
      3, &error);
  if (!png) {
    ADD_FAILURE() << name << ": " << error;
    return 0;
  }
  const std::filesystem::path out =
      std::filesystem::path(TAVELIN_BINARY_DIR) / "artifacts" / folder;
  std::filesystem::create_directories(out);
  std::ofstream(out / name, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(png->data()),
             static_cast<std::streamsize>(png->size()));
  return colours.size();
}

}  // namespace chat_road
