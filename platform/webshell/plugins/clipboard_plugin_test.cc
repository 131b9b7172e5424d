// The clipboard plugin driven from a page: every kind written and read
// back, the refusals, and change monitoring.
#include "webshell/plugins/clipboard_plugin.h"

#include <string>

#include "util/crypto/crypto.h"
#include "webshell/plugins/clipboard_access.h"
#include "webshell/plugins/os_plugin_test_fixture.h"

namespace webshell {
namespace {

using base::json::JsonValue;
using testing::ParseJson;
using testing::RunMainLoopUntil;
namespace clip = plugins::clipboard;

// The half-transparent second pixel makes a lost or flattened alpha channel show up in the round
// trip. 2 * 1 * 4 = 8 bytes.
plugins::Image TwoPixels() {
  plugins::Image image;
  image.width = 2;
  image.height = 1;
  image.rgba = {255, 0, 0, 255, 0, 0, 255, 128};
  return image;
}

class ClipboardPluginTest : public testing::DesktopPluginTest {
 protected:
  void SetUp() override {
    DesktopPluginTest::SetUp();
    RegisterClipboardPlugin(*app_);
  }
};

TEST_F(ClipboardPluginTest, EachKindWrittenAndReadBack) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  const std::string png = clip::EncodePng(TwoPixels());
  ASSERT_FALSE(png.empty());
  struct Case {
    const char* command;
    std::string args;
    std::string expected;
  };
  // Answers are compared as exact text, so the member order has to match the order in which the
  // plugin sets them.
  const std::string no_types =
      R"({"text":false,"html":false,"rtf":false,"image":false,"files":false})";
  // One script on one clipboard: each read sees the latest write, so moving a case changes what
  // the later ones expect. A write replaces the whole offer, which is why has_text turns false
  // when write_html follows write_html_and_text. The https URI is still listed by its URI type but
  // has no path, hence the empty array rather than a rejection.
  const Case cases[] = {
      {"write_text", "{text: 'grüße'}", Ok("null")},
      {"read_text", "{}", Ok(R"("grüße")")},
      {"has_text", "{}", Ok("true")},
      {"has_html", "{}", Ok("false")},
      {"read_html", "{}", Err("the clipboard holds no HTML")},
      {"write_html_and_text", "{html: '<b>bold</b>', text: 'bold'}",
       Ok("null")},
      {"read_html", "{}", Ok(R"("<b>bold</b>")")},
      {"read_text", "{}", Ok(R"("bold")")},
      {"available_types", "{}",
       Ok(R"({"text":true,"html":true,"rtf":false,"image":false,)"
          R"("files":false})")},
      {"write_html", "{html: '<i>only</i>'}", Ok("null")},
      {"has_text", "{}", Ok("false")},
      {"write_rtf", R"({rtf: '{\\rtf1 hi}'})", Ok("null")},
      {"has_rtf", "{}", Ok("true")},
      {"read_rtf", "{}", Ok(R"("{\\rtf1 hi}")")},
      {"write_files", "{files: ['/tmp/a b', '/srv/x']}", Ok("null")},
      {"has_files", "{}", Ok("true")},
      {"read_files", "{}", Ok(R"(["/tmp/a b","/srv/x"])")},
      {"read_files_uris", "{}", Ok(R"(["file:///tmp/a%20b","file:///srv/x"])")},
      {"write_files_uris", "{filesUris: ['https://example.com/f']}",
       Ok("null")},
      // Not a file: no path for it.
      {"read_files", "{}", Ok("[]")},
      {"write_image_base64",
       "{base64Image: '" + util::crypto::Encode64(png) + "'}", Ok("null")},
      {"has_image", "{}", Ok("true")},
      {"clear", "{}", Ok("null")},
      {"available_types", "{}", Ok(no_types)},
      {"read_text", "{}", Err("the clipboard holds no text")},
      {"read_image_binary", "{}", Err("the clipboard holds no image")},
      {"ping", "{}", Ok(R"("pong")")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        Invoke(*main, std::string("plugin:clipboard|") + c.command, c.args),
        c.expected)
        << c.command << " " << c.args;
  }
}

TEST_F(ClipboardPluginTest, ImagesRoundTripAsPng) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  const plugins::Image image = TwoPixels();
  std::string bytes = "[";
  for (unsigned char c : clip::EncodePng(image))
    bytes += std::to_string(c) + ",";
  // Turns the comma after the last number into the closing bracket, which relies on the PNG having
  // at least one byte.
  bytes.back() = ']';
  ASSERT_EQ(Invoke(*main, "plugin:clipboard|write_image_binary",
                   "{bytes: " + bytes + "}"),
            Ok("null"));

  JsonValue read =
      ParseJson(Invoke(*main, "plugin:clipboard|read_image_base64"))["value"];
  ASSERT_TRUE(read.IsString());
  std::string error;
  auto back =
      clip::DecodeImage(util::crypto::Decode64(read.AsString()), &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->width, 2);
  // Pixels are compared and not PNG bytes, because the plugin decodes what it is given and encodes
  // it anew on reading.
  EXPECT_EQ(back->rgba, image.rgba);

  JsonValue binary =
      ParseJson(Invoke(*main, "plugin:clipboard|read_image_binary"))["value"];
  ASSERT_TRUE(binary.IsArray());
  // 0x89 is 137, above the range of a signed byte, so this also shows that the bytes are sent as
  // 0-255.
  EXPECT_EQ(binary[0].AsInteger(), 0x89);  // the PNG signature
  EXPECT_EQ(binary[1].AsInteger(), 'P');
}

TEST_F(ClipboardPluginTest, BadWritesAreRefused) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  // A known text goes in first, so that the read at the end can show that none of the refusals
  // touched the clipboard.
  ASSERT_EQ(Invoke(*main, "plugin:clipboard|write_text", "{text: 'kept'}"),
            Ok("null"));
  struct Case {
    const char* command;
    const char* args;
    std::string expected;
  };
  // The bad calls stop at different points: 300 fails the range check, while [1, 2, 3] passes it
  // and fails in the decoder. The latter has an empty `expected` and is matched by a fragment of
  // the message. The URI with CR and LF inside has a scheme and is refused for the line break.
  const Case cases[] = {
      {"write_files", "{files: ['relative/x']}",
       Err("invalid argument `files`: not an absolute path: relative/x")},
      {"write_files_uris", "{filesUris: ['no uri']}",
       Err("invalid argument `filesUris`: not a URI: no uri")},
      {"write_files_uris", "{filesUris: ['file:///a\\r\\nfile:///b']}",
       Err("invalid argument `filesUris`: not a URI: file:///a\r\nfile:///b")},
      {"write_image_base64", "{base64Image: '***'}",
       Err("invalid argument `base64Image`: expected Base64 text")},
      {"write_image_binary", "{bytes: [1, 2, 300]}",
       Err("invalid argument `bytes`: expected byte values 0-255")},
      {"write_image_binary", "{bytes: [1, 2, 3]}", ""},
      {"execute", "{}",
       Err("unsupported on this platform: "
           "plugin:clipboard|execute")},
  };
  for (const Case& c : cases) {
    std::string answer =
        Invoke(*main, std::string("plugin:clipboard|") + c.command, c.args);
    if (c.expected.empty())
      EXPECT_NE(answer.find("cannot read image"), std::string::npos) << answer;
    else
      EXPECT_EQ(answer, c.expected) << c.command << " " << c.args;
  }
  // A refused write leaves the clipboard as it was.
  EXPECT_EQ(Invoke(*main, "plugin:clipboard|read_text"), Ok(R"("kept")"));
}

TEST_F(ClipboardPluginTest, MonitorSendsChangesToItsPage) {
  auto main = Open("main");
  auto other = Open("other");
  ASSERT_TRUE(main && other);
  // The comma expression sets the counter to zero and then yields the promise of the listener,
  // turned into a plain true for Await to compare.
  const std::string listen =
      "(window.__changes = 0, __WEBSHELL__.event.listen('" +
      std::string(kClipboardChangeEvent) +
      "', () => { window.__changes++; }).then(() => true))";
  ASSERT_EQ(Await(*main, listen), Ok("true"));
  // The other page listens too, so its count of zero below means that nothing was sent to it, not
  // that nobody was listening.
  ASSERT_EQ(Await(*other, listen), Ok("true"));

  EXPECT_EQ(Invoke(*main, "plugin:clipboard|is_monitor_running"), Ok("false"));
  EXPECT_EQ(Invoke(*main, "plugin:clipboard|start_monitor"), Ok("null"));
  EXPECT_EQ(Invoke(*main, "plugin:clipboard|is_monitor_running"), Ok("true"));
  EXPECT_EQ(Invoke(*other, "plugin:clipboard|is_monitor_running"), Ok("false"));

  clip::Offer offer;
  offer.text = "changed";
  // Written from the test itself and not through a command, so the event must come from the watch
  // on the clipboard.
  ASSERT_TRUE(clip::Write(std::move(offer)));
  // The event reaches the page by way of the main loop, so the page is polled. How many events one
  // write causes is left open, hence "> 0".
  EXPECT_TRUE(RunMainLoopUntil(
      [&] { return Eval(*main, "window.__changes > 0") == "true"; }));
  // Only the page that started a monitor hears of changes.
  EXPECT_EQ(Eval(*other, "window.__changes"), "0");

  EXPECT_EQ(Invoke(*main, "plugin:clipboard|stop_monitor"), Ok("null"));
  EXPECT_EQ(Invoke(*main, "plugin:clipboard|is_monitor_running"), Ok("false"));
}

// Pure string work, so it needs neither the fixture nor a page.
TEST(ClipboardUriListTest, ParseAndMake) {
  // Lines that start with # and empty lines are skipped, and both CR LF and a bare LF end a line.
  EXPECT_EQ(clip::ParseUriList("# comment\r\nfile:///a\r\n\r\nfile:///b\n"),
            (std::vector<std::string>{"file:///a", "file:///b"}));
  EXPECT_EQ(clip::ParseUriList(""), std::vector<std::string>{});
  // The last entry gets its line end too.
  EXPECT_EQ(clip::MakeUriList({"file:///a", "file:///b"}),
            "file:///a\r\nfile:///b\r\n");
}

}  // namespace
}  // namespace webshell
