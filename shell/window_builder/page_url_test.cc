#include "window_builder/page_url.h"

#include <gtest/gtest.h>

#include "window_builder/window_builder.h"

namespace tavelin::window {
namespace {

TEST(PageUrlTest, PagesAreAddressedUnderTheContentPrefix) {
  EXPECT_EQ(content_url_prefix(), "halvenor://tavelin/");
  struct Case {
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"", "halvenor://tavelin/"},
      {"launch.html", "halvenor://tavelin/launch.html"},
      {"sub/page.html?x=1#top", "halvenor://tavelin/sub/page.html?x=1#top"},
      // A page path never leaves the package's root.
      {"../../etc/passwd", "halvenor://tavelin/etc/passwd"},
      {"a/./b/../c.html", "halvenor://tavelin/a/c.html"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(content_page_url(c.path), c.url) << c.path;
    ShellResult<std::string> built = build_content_url(c.path);
    ASSERT_TRUE(built.ok()) << c.path;
    EXPECT_EQ(built.value(), c.url);
  }
  // Not a URL: refused, and windows get the bare prefix.
  EXPECT_FALSE(build_content_url("a page.html").ok());
  EXPECT_EQ(content_page_url("a page.html"), "halvenor://tavelin/");
}

TEST(PageUrlTest, LaunchParametersAreAddedEncoded) {
  LaunchParams params{"dark", "zh-CN", "en_US.UTF-8 & x=1"};
  EXPECT_EQ(build_window_url("launch.html", params),
            "halvenor://tavelin/launch.html?app_theme=dark&app_lang=zh-CN&"
            "system_lang=en_US.UTF-8%20%26%20x=1");
  // A page's own query stays first.
  EXPECT_EQ(
      build_window_url("tray-menu.html?pos=1", params)
          .rfind("halvenor://tavelin/tray-menu.html?pos=1&app_theme=dark", 0),
      0u);
}

}  // namespace
}  // namespace tavelin::window
