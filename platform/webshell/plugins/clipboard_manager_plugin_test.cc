// The plain clipboard plugin through its page API: text, HTML with its
// plain-text alternative, images as resources of the core image commands.
#include "webshell/plugins/clipboard_manager_plugin.h"

#include <memory>
#include <string>
#include <utility>

#include "webshell/plugins/clipboard_access.h"
#include "webshell/plugins/core_plugins.h"
#include "webshell/plugins/os_plugin_test_fixture.h"
#include "webshell/plugins/plugin_util.h"
#include "webshell/plugins/resource_table.h"

namespace webshell {
namespace {

namespace clip = plugins::clipboard;

// Both plugins get the same resource table, so an image id handed out by one is understood by the
// other. Tests add to that table or count its entries through resources_.
class ClipboardManagerPluginTest : public testing::DesktopPluginTest {
 protected:
  void SetUp() override {
    DesktopPluginTest::SetUp();
    // As the shell does: the core plugins' table, shared.
    CorePluginOptions core;
    // The table is made here rather than left null, so that the check below can tell that
    // RegisterCorePlugins answers the table it was given and not a new one.
    core.resources = std::make_shared<plugins::ResourceTable>();
    resources_ = RegisterCorePlugins(*app_, core);
    ASSERT_EQ(resources_, core.resources);
    RegisterClipboardManagerPlugin(*app_, resources_);
    AddShellPageScript("clipboard_manager.js");
  }
};

TEST_F(ClipboardManagerPluginTest, TextAndHtml) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  struct Case {
    const char* expression;
    std::string expected;
  };
  // The cases run in order against one clipboard, and a read answers what the write before it left
  // there. Clearing, or writing HTML without an alternative, leaves no text, so readText rejects
  // instead of answering an empty string. In the first case the page sees \n as a real line break,
  // which comes back escaped in the JSON answer.
  const Case cases[] = {
      {"__WEBSHELL__.clipboardManager.writeText('line 1\\nline 2')",
       Ok("null")},
      {"__WEBSHELL__.clipboardManager.readText()", Ok(R"("line 1\nline 2")")},
      {"__WEBSHELL__.clipboardManager.writeHtml('<p>para</p>', 'para')",
       Ok("null")},
      {"__WEBSHELL__.clipboardManager.readText()", Ok(R"("para")")},
      {"__WEBSHELL__.clipboardManager.clear()", Ok("null")},
      {"__WEBSHELL__.clipboardManager.readText()",
       Err("the clipboard holds no text")},
      {"__WEBSHELL__.clipboardManager.writeHtml('<p>no alt</p>')", Ok("null")},
      {"__WEBSHELL__.clipboardManager.readText()",
       Err("the clipboard holds no text")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Await(*main, c.expression), c.expected) << c.expression;
  // The HTML is there under its own type.
  std::optional<std::string> html;
  bool done = false;
  // The bytes arrive through a callback, so a separate flag marks the arrival: html alone could
  // not tell "not yet" from "no such type". Both locals are captured by reference and must outlive
  // the wait.
  clip::ReadRaw({"text/html"}, [&](std::optional<std::string> bytes) {
    html = std::move(bytes);
    done = true;
  });
  ASSERT_TRUE(testing::RunMainLoopUntil([&] { return done; }));
  EXPECT_EQ(html, "<p>no alt</p>");
}

TEST_F(ClipboardManagerPluginTest, ImagesAsResources) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  plugins::Image image;
  image.width = 1;
  image.height = 2;
  // Four bytes for a pixel, red, green, blue and alpha: 1 * 2 * 4 = 8.
  image.rgba = {10, 20, 30, 255, 40, 50, 60, 255};
  std::string bytes = "new Uint8Array([";
  // Going through unsigned char keeps bytes above 127 positive in the text. The comma left after
  // the last number adds no element to a JavaScript array literal.
  for (unsigned char c : clip::EncodePng(image))
    bytes += std::to_string(c) + ",";
  bytes += "])";

  EXPECT_EQ(
      Await(*main, "__WEBSHELL__.clipboardManager.writeImage(" + bytes + ")"),
      Ok("null"));
  // The image object is also parked in window.__img, because the next step writes that same
  // resource back after the clipboard has been cleared.
  EXPECT_EQ(Await(*main,
                  "__WEBSHELL__.clipboardManager.readImage().then((img) => "
                  "Promise.all([img.size(), img.rgba()]).then(([s, px]) => "
                  "(window.__img = img, [s, Array.from(px)])))"),
            Ok(R"([{"width":1,"height":2},[10,20,30,255,40,50,60,255]])"));
  // The resource written back as it is.
  EXPECT_EQ(Await(*main,
                  "__WEBSHELL__.clipboardManager.clear().then(() => "
                  "__WEBSHELL__.clipboardManager.writeImage("
                  "window.__img))"),
            Ok("null"));
  // Eight bytes again show that the pixels reached the clipboard from the resource, since the
  // clear before it had removed the first image.
  EXPECT_EQ(Await(*main,
                  "__WEBSHELL__.clipboardManager.readImage()"
                  ".then((img) => img.rgba()).then((px) => "
                  "Array.from(px).length)"),
            Ok("8"));

  struct Case {
    const char* args;
    std::string expected;
  };
  // These go to the command itself, past the page script. An empty `expected` marks the case whose
  // message is matched by a fragment: [1, 2, 3] are valid bytes but no image.
  const Case refused[] = {
      {"{image: '/etc/hostname'}",
       Err("invalid argument `image`: file paths are not accepted; pass an "
           "image or its bytes")},
      {"{image: 4242}", Err("image not found: 4242")},
      {"{image: [1, 2, 3]}", ""},
      {"{image: {}}",
       Err("invalid argument `image`: expected an image id or bytes")},
  };
  for (const Case& c : refused) {
    std::string answer =
        Invoke(*main, "plugin:clipboard-manager|write_image", c.args);
    if (c.expected.empty())
      EXPECT_NE(answer.find("cannot read image"), std::string::npos) << answer;
    else
      EXPECT_EQ(answer, c.expected) << c.args;
  }
}

// An image read from the clipboard is an image of the core commands: its
// size is read and it is closed through them like any other.
TEST_F(ClipboardManagerPluginTest, ImagesReadCloseThroughTheCoreCommands) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  plugins::Image image;
  image.width = 2;
  image.height = 1;
  image.rgba = {1, 2, 3, 255, 4, 5, 6, 255};
  clip::Offer offer;
  // The image is put on the clipboard directly, so the resource examined below can only come from
  // read_image.
  offer.image = std::make_shared<plugins::Image>(image);
  ASSERT_TRUE(clip::Write(std::move(offer)));
  std::string read = Invoke(*main, "plugin:clipboard-manager|read_image");
  base::json::JsonValue answer;
  ASSERT_EQ(answer.ParseFromJson(read, read.size()), 0) << read;
  ASSERT_TRUE(answer["ok"].AsBoolean()) << read;
  // The id stays JSON text, ready to be spliced into arguments and error messages.
  std::string rid = answer["value"].ToCompactString();

  EXPECT_EQ(Invoke(*main, "plugin:image|size", "{rid: " + rid + "}"),
            Ok(R"({"width":2,"height":1})"));
  EXPECT_EQ(Invoke(*main, "plugin:resources|close", "{rid: " + rid + "}"),
            Ok("null"));
  EXPECT_EQ(Invoke(*main, "plugin:image|size", "{rid: " + rid + "}"),
            Err("image not found: " + rid));
  // Zero entries show that the read added one resource and that closing it left nothing behind.
  EXPECT_EQ(resources_->size(), 0u);
}

TEST_F(ClipboardManagerPluginTest, ImagesOfAnotherPageAreNotReachable) {
  auto main = Open("main");
  auto other = Open("other");
  ASSERT_TRUE(main && other);
  plugins::Image image;
  image.width = 1;
  image.height = 1;
  image.rgba = {1, 2, 3, 4};
  uint32_t rid = resources_->Add("other", plugins::ResourceTable::Kind::kImage,
                                 std::make_shared<plugins::Image>(image));
  // A foreign id gets the same answer as one that does not exist, so a page learns nothing about
  // another page's resources.
  EXPECT_EQ(Invoke(*main, "plugin:clipboard-manager|write_image",
                   "{image: " + std::to_string(rid) + "}"),
            Err("image not found: " + std::to_string(rid)));
  // The same id works for its owner, so the refusal above came from ownership and not from a bad
  // image.
  EXPECT_EQ(Invoke(*other, "plugin:clipboard-manager|write_image",
                   "{image: " + std::to_string(rid) + "}"),
            Ok("null"));
}

}  // namespace
}  // namespace webshell
