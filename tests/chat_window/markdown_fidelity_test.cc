// What an answer's Markdown becomes in the real window: the chat page of
// the built-in content package, in tavelin's engine under Xvfb, renders
// each example of the table below with its own renderer (parser, sanitizer,
// code-block frames), and a probe added to the page compares the DOM it
// made, in a normal form, with the HTML the example should give. One shell
// start for the whole table; a screenshot of the examples rendered is kept
// as artifacts/chat_window/markdown_fidelity.png.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "probe_reports_for_test.h"
#include "window_harness.h"

// The accessibility client keeps what its bus connection set up in glib's
// allocations for the life of the process; nothing else here uses glib.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libatspi.so\nleak:libdbus-1.so\n";
}

namespace chat_window {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using namespace std::chrono_literals;

constexpr char kCase[] = "markdown_fidelity_case ";
constexpr char kDone[] = "markdown_fidelity_done ";
constexpr char kPart[] = "markdown_fidelity_part ";

struct Example {
  const char* name;
  const char* source;
  // The DOM the page should hold, as HTML (white space between blocks and
  // the order of attributes do not count).
  const char* html;
};

// The code-block frame markdown.js puts around a fence that names no
// language.
#define PLAIN_CODE(code)                                                     \
  "<div class=\"code-block\" data-language=\"\"><div class=\"code-header\">" \
  "<span class=\"code-language\" hidden=\"\"></span>"                        \
  "<span class=\"code-status\" role=\"status\"></span>"                      \
  "<button type=\"button\" class=\"code-copy\" aria-label=\"Copy code\">"    \
  "Copy</button></div><pre><code>" code "</code></pre></div>"

// The same around a fence that names `language` (as it shows, in HTML).
#define NAMED_CODE(language, code)                                        \
  "<div class=\"code-block\" data-language=\"" language                   \
  "\">"                                                                   \
  "<div class=\"code-header\"><span class=\"code-language\">" language    \
  "</span><span class=\"code-status\" role=\"status\"></span>"            \
  "<button type=\"button\" class=\"code-copy\" aria-label=\"Copy code\">" \
  "Copy</button></div><pre><code class=\"language-" language "\">" code   \
  "</code></pre></div>"

const Example kExamples[] = {
    // A fence at the margin ends the list; the list after it goes on
    // with its own number.
    {"a list after a fence keeps its number", "1. a\n\n```\nx\n```\n\n2. b\n",
     "<ol><li>a</li></ol>" PLAIN_CODE("x\n") "<ol start=\"2\"><li>b</li></ol>"},
    // A fence's info string has its references resolved once, by name
    // too; a name that is no entity stays as written.
    {"references in a fence's info string are resolved once",
     "``` f&ouml;&ouml;\nfoo\n```\n\n``` &amp;ouml;\nx\n```\n\n"
     "``` &notit;\ny\n```\n",
     NAMED_CODE("f\xc3\xb6\xc3\xb6", "foo\n") NAMED_CODE("&amp;ouml;", "x\n")
         NAMED_CODE("&amp;notit;", "y\n")},
    {"a list starting at 3", "3. c\n4. d\n",
     "<ol start=\"3\"><li>c</li><li>d</li></ol>"},
    {"a list starting at 0 and one of nine digits",
     "0. z\n\n---\n\n123456789. n\n",
     "<ol start=\"0\"><li>z</li></ol><hr>"
     "<ol start=\"123456789\"><li>n</li></ol>"},
    {"a list starting at 1 names no start", "1. one\n2. two\n",
     "<ol><li>one</li><li>two</li></ol>"},
    {"table columns keep their alignment",
     "| l | c | r | n |\n|:--|:-:|--:|---|\n| 1 | 2 | 3 | 4 |\n",
     "<table><thead><tr><th align=\"left\">l</th><th align=\"center\">c</th>"
     "<th align=\"right\">r</th><th>n</th></tr></thead><tbody><tr>"
     "<td align=\"left\">1</td><td align=\"center\">2</td>"
     "<td align=\"right\">3</td><td>4</td></tr></tbody></table>"},
    {"an autolink with & is escaped once", "<https://e.test/?q=1&lang=en>\n",
     "<p><a href=\"https://e.test/?q=1&amp;lang=en\">"
     "https://e.test/?q=1&amp;lang=en</a></p>"},
    {"bare URLs with & are escaped once",
     "see https://e.test/?a=1&b=2 and www.e.test/?x&y\n",
     "<p>see <a href=\"https://e.test/?a=1&amp;b=2\">https://e.test/?a=1&amp;"
     "b=2</a> and <a href=\"http://www.e.test/?x&amp;y\">www.e.test/?x&amp;y"
     "</a></p>"},
    {"a reference in a destination is undone once",
     "[l](https://e.test/?c=1&amp;d=2)\n",
     "<p><a href=\"https://e.test/?c=1&amp;d=2\">l</a></p>"},
    {"backslashes and brackets in an autolink are percent-encoded",
     "<https://example.com/\\[\\>\n",
     "<p><a href=\"https://example.com/%5C%5B%5C\">https://example.com/\\[\\"
     "</a></p>"},
    {"backslash, backtick, space and non-ASCII are percent-encoded",
     "[b](https://e.test/a\\\\b`c) [s](<https://e.test/a b>) "
     "[u](https://e.test/\xc3\xa4?p=%41)\n",
     "<p><a href=\"https://e.test/a%5Cb%60c\">b</a> "
     "<a href=\"https://e.test/a%20b\">s</a> "
     "<a href=\"https://e.test/%C3%A4?p=%41\">u</a></p>"},
    {"a title is escaped once", "[t](https://e.test \"Tom & Jerry\")\n",
     "<p><a href=\"https://e.test\" title=\"Tom &amp; Jerry\">t</a></p>"},
    {"a picture is a link, its description escaped once",
     "![Tom & Jerry](https://e.test/p.png)\n",
     "<p><a href=\"https://e.test/p.png\">Tom &amp; Jerry</a></p>"},
    {"a picture from a data address is its description",
     "![Tom & Jerry](data:image/png;base64,AA)\n",
     "<p><span class=\"inert-link\">Tom &amp; Jerry</span></p>"},
    {"task items show disabled checkboxes", "- [ ] todo\n- [x] done\n",
     "<ul><li><input disabled=\"\" type=\"checkbox\"> todo</li>"
     "<li><input checked=\"\" disabled=\"\" type=\"checkbox\"> done</li></ul>"},
    // What the page refused before, it still refuses.
    {"script links keep their text",
     "[j](javascript:alert(1)) [J](JaVaScRiPt:x) [s]( javascript:x)\n",
     "<p><span class=\"inert-link\">j</span> <span class=\"inert-link\">J"
     "</span> <span class=\"inert-link\">s</span></p>"},
    {"raw HTML is text",
     "a <b onclick=\"x()\">b</b> <input type=\"text\" autofocus> "
     "<img src=\"https://e.test/t.png\">\n",
     "<p>a &lt;b onclick=\"x()\"&gt;b&lt;/b&gt; &lt;input type=\"text\" "
     "autofocus&gt; &lt;img src=\"https://e.test/t.png\"&gt;</p>"},
    {"emphasis and strikethrough", "*a* **b** ~~c~~\n",
     "<p><em>a</em> <strong>b</strong> <del>c</del></p>"},
};

// The probe's reports of `kind` in `logs`, in order; long ones joined from
// their parts.
std::vector<JsonValue> Reports(const std::string& logs, const char* kind) {
  return tavelin::test::MarksIn(logs, kind, kPart);
}

std::string Tail(const std::string& text, size_t size = 4000) {
  return text.size() > size ? text.substr(text.size() - size) : text;
}

TEST(MarkdownFidelityTest, AnswersRenderAsTheirMarkdownSays) {
  WindowRun run;
  WindowRun::Options options;
  // Read from the page's own reports.
  options.accessibility = false;
  options.package_source = TAVELIN_CONTENT_DIR;
  options.prepare_package = [](const std::string& dir) {
    fs::copy_file(fs::path(TAVELIN_SOURCE_DIR) / "tests" / "chat_window" /
                      "markdown_fidelity_probe.js",
                  fs::path(dir) / "markdown_fidelity_probe.js",
                  fs::copy_options::overwrite_existing);
    JsonValue cases(base::json::kJsonArray);
    for (const Example& example : kExamples) {
      JsonValue row(base::json::kJsonArray);
      row.AddaJsonObject(JsonValue(example.source));
      row.AddaJsonObject(JsonValue(example.html));
      cases.AddaJsonObject(std::move(row));
    }
    std::ofstream(dir + "/markdown_fidelity_cases.js", std::ios::trunc)
        << "window.markdownFidelityCases = " << cases.ToCompactString()
        << ";\n";
    std::ifstream in(dir + "/chat.html");
    std::string html((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
    const size_t body_end = html.rfind("</body>");
    ASSERT_NE(body_end, std::string::npos);
    html.insert(body_end,
                "<script src=\"markdown_fidelity_cases.js\"></script>\n"
                "<script src=\"markdown_fidelity_probe.js\"></script>\n");
    std::ofstream(dir + "/chat.html", std::ios::trunc) << html;
  };
  std::string error;
  ASSERT_TRUE(run.Start(options, &error)) << error;

  std::vector<JsonValue> done;
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] {
        done = Reports(run.LogLines("markdown_fidelity_"), kDone);
        return !done.empty();
      },
      120000))
      << "the probe never reported\n"
      << Tail(run.PageLog()) << Tail(run.Output());
  EXPECT_FALSE(run.Screenshot("markdown_fidelity").empty());
  const JsonValue& summary = done.back();
  EXPECT_EQ(summary["error"].AsString(), "");
  const size_t count = std::size(kExamples);
  EXPECT_EQ(summary["n"].AsInteger(), static_cast<int64_t>(count));
  // Pictures are shown as links: none is loaded, none is an image.
  EXPECT_EQ(summary["pictures"].AsInteger(), 0);
  EXPECT_EQ(summary["images"].AsInteger(), 0);

  const std::vector<JsonValue> cases =
      Reports(run.LogLines("markdown_fidelity_"), kCase);
  std::vector<bool> seen(count, false);
  for (const JsonValue& report : cases) {
    const int64_t i = report["i"].AsInteger();
    ASSERT_TRUE(i >= 0 && static_cast<size_t>(i) < count)
        << report.ToCompactString();
    seen[i] = true;
    EXPECT_TRUE(report["ok"].AsBoolean())
        << kExamples[i].name << "\n  source: " << kExamples[i].source
        << "\n  shown:  " << report["got"].AsString()
        << "\n  wanted: " << report["want"].AsString();
  }
  for (size_t i = 0; i < count; ++i)
    EXPECT_TRUE(seen[i]) << "no report for " << kExamples[i].name;
  EXPECT_EQ(run.StopShell(), 0) << Tail(run.Output());
}

}  // namespace
}  // namespace chat_window
