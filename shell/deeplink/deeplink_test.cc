/*
 * Checks how launch links are read, selected and turned into a request body, a page script and a
 * hand-over between processes. The parsing cases compare plain return values. The script case runs
 * the generated text in Node.js and reads back what the page would have stored. The hand-over
 * cases call single_instance_callback in a process without an application, so the captured log is
 * the evidence of what was decoded or turned down.
 */
#include "deeplink/deeplink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/json/json_value.h"
#include "quenmark/platform/desktop/single_instance_payload.h"
#include "util/core_test_support.h"
#include "util/file/temp_dir_for_test.h"

namespace tavelin::deeplink {
namespace {

using base::json::JsonValue;

// A missing key stays nullopt while "launch_id=" gives an empty string; ProcessLaunchUrl logs the
// two differently. The "launchpad" link parses as well, since the prefix is the business of
// select_launch_links. "%zz" is not an escape and stays as written.
TEST(LaunchLinkTest, QueryIsReadAsAForm) {
  struct Case {
    const char* link;
    std::optional<std::string> launch_id;
    std::optional<std::string> from_source;
    std::optional<std::string> target_page;
  } cases[] = {
      {"tavelin://launch", std::nullopt, std::nullopt, std::nullopt},
      {"tavelin://launch?launch_id=a&from_source=b&target_page=c", "a", "b",
       "c"},
      {"tavelin://launch?launch_id=first&launch_id=second", "first",
       std::nullopt, std::nullopt},
      {"tavelin://launch?target_page=chat%2F12&from_source=a+b%20c",
       std::nullopt, "a b c", "chat/12"},
      {"tavelin://launch?launch_id=x|y&target_page=p|q", "x|y", std::nullopt,
       "p|q"},
      {"tavelin://launch?launch_id=%FF%FEz", "\xEF\xBF\xBD\xEF\xBF\xBDz",
       std::nullopt, std::nullopt},
      {"tavelin://launch?launch_id=&target_page=", "", std::nullopt, ""},
      {"tavelin://launchpad?launch_id=7#frag", "7", std::nullopt, std::nullopt},
      {"tavelin://launch?launch_id=%zz", "%zz", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ShellResult<LaunchQuery> query = parse_launch_link(c.link);
    ASSERT_TRUE(query.ok()) << c.link;
    EXPECT_EQ(query.value().launch_id, c.launch_id) << c.link;
    EXPECT_EQ(query.value().from_source, c.from_source) << c.link;
    EXPECT_EQ(query.value().target_page, c.target_page) << c.link;
  }
  // One link has a blank in its query, one has nothing before the colon, and one has no colon at
  // all.
  for (const char* bad : {"tavelin://launch?launch_id=a b", "://launch", ""})
    EXPECT_FALSE(parse_launch_link(bad).ok()) << bad;
}

// The match is on leading text alone, so "launchx" is accepted, while other case or a leading
// blank is not.
TEST(LaunchLinkTest, OnlyTheExactPrefixIsALaunchLink) {
  EXPECT_EQ(select_launch_links({"/usr/bin/tavelin", "TAVELIN://launch?a=1",
                                 " tavelin://launch", "tavelin://launchx",
                                 "tavelin://launch?launch_id=1"}),
            (std::vector<std::string>{"tavelin://launchx",
                                      "tavelin://launch?launch_id=1"}));
}

TEST(LaunchLinkTest, WebStateIsOneObjectInOrder) {
  EXPECT_EQ(web_state_body("a\"1", ""),
            R"({"uuid":"a\"1","state":"appArousal","from_source":""})");
}

// The script runs in a JavaScript engine with a recording localStorage: a
// hostile user id or page stays a value.
TEST(StoreRefreshScriptTest, ValuesCannotRunAsScript) {
  // The path of the Node.js program is fixed when the test is built.
  const std::string node = TAVELIN_NODE;
  ASSERT_FALSE(node.empty()) << "nodejs is installed by bootstrap";
  // Pasted in without escaping, the second user id would close a single-quoted string and set
  // globalThis.ran. The others bring quotes, a backslash, a line break, a closing script tag and
  // empty values.
  struct Case {
    std::string page;
    std::string user;
  } cases[] = {
      {"chat/12", "123"},
      {"x", "u'}));globalThis.ran=1;//"},
      {"p\"q", "</script>\\\"'\n"},
      {"", ""},
  };
  // A folder of the case's own: the shared temporary folder is every
  // process's at once, and the script would stay there.
  const ::util::file::TempDirForTest dir;
  for (const Case& c : cases) {
    const std::string script_file = dir.Path("store_refresh.js");
    // The stream is a temporary, closed at the end of this statement, so the script is complete
    // before node reads it. Each case overwrites the same file.
    std::ofstream(script_file)
        << "const items = {};\n"
           "globalThis.localStorage = { setItem: (k, v) => { items[k] = v; } "
           "};\n"
        << build_store_refresh_script(c.page, c.user) << "\n"
        << "const r = JSON.parse(items.storeRefresh);\n"
           "process.stdout.write(JSON.stringify({uri: "
           "Buffer.from(r.uri, 'base64').toString(), user_id: r.user_id, "
           "ran: globalThis.ran === 1}));\n";
    // Error output joins standard output, so a failing script shows its message in the assertion
    // text.
    const std::string command = node + " " + script_file + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string out;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof(buffer), pipe))
      out.append(buffer, n);
    // Waits for node to end; 0 means that it exited normally with code 0.
    EXPECT_EQ(pclose(pipe), 0) << out;
    JsonValue json;
    ASSERT_EQ(json.ParseFromJson(out.data(), out.size()), 0) << out;
    // The script stores the page as Base64 and the lines above decode it, so equality covers both
    // the encoding and the quoting.
    EXPECT_EQ(json["uri"].AsString(), c.page);
    EXPECT_EQ(json["user_id"].AsString(), c.user);
    EXPECT_FALSE(json["ran"].AsBoolean());
  }
}

// What the guard of a second start sends arrives as the same fields,
// including a "|" inside an argument; a payload without escapes splits on
// every "|".
TEST(SecondInstanceTest, FieldsArriveUnchanged) {
  // The expected text is what DebugList prints, with each field as a JSON string: a backslash in a
  // field shows up doubled, and the empty field between two bars is kept as "".
  struct Case {
    std::string payload;
    std::string logged;
  } cases[] = {
      {tv::EncodeHandOverPayload(
           "/home/u", {"/usr/bin/tavelin", "tavelin://launch?launch_id=a|b"}),
       R"(["/home/u", "/usr/bin/tavelin", "tavelin://launch?launch_id=a|b"])"},
      {"/home/u|/usr/bin/tavelin||x",
       R"(["/home/u", "/usr/bin/tavelin", "", "x"])"},
      {tv::EncodeHandOverPayload("C:\\dir", {"a\\|b"}),
       R"(["C:\\dir", "a\\|b"])"},
  };
  testing::LogLines log;
  for (const Case& c : cases) {
    single_instance_callback(c.payload.data(),
                             static_cast<uint32_t>(c.payload.size()));
    // The logged length is that of the payload as received, so added escape characters count.
    EXPECT_FALSE(log.With("deeplink: handler from single_instance_callback: " +
                          c.logged +
                          ", length: " + std::to_string(c.payload.size()))
                     .empty())
        << c.payload;
  }
  // No application yet: the fields are dropped with a line.
  EXPECT_EQ(log.With("single_instance_callback: get_app_handle failed").size(),
            std::size(cases));
}

TEST(SecondInstanceTest, BadPayloadsAreLoggedAndDropped) {
  testing::LogLines log;
  // Either fault is enough: a null pointer with a size, or a valid pointer with size 0.
  single_instance_callback(nullptr, 4);
  single_instance_callback("x", 0);
  EXPECT_EQ(
      log.With("Invalid args or length in single_instance_callback").size(),
      2u);
  // The byte FF cannot occur in UTF-8. The whole payload is dropped before it is split, so the
  // good field "x" is not logged either.
  single_instance_callback("\xff|x", 3);
  EXPECT_EQ(log.With("Failed to convert args to UTF-8 string: ").size(), 1u);
  EXPECT_TRUE(log.With("deeplink: handler from").empty());
}

}  // namespace
}  // namespace tavelin::deeplink
