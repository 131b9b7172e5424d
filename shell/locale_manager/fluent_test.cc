#include "locale_manager/fluent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavelin::locale {
namespace {

Bundle BundleOf(const std::string& text) {
  Resource resource = ParseResource(text);
  EXPECT_TRUE(resource.errors.empty()) << text << "\n"
                                       << resource.errors.front().Debug();
  Bundle bundle({"en"});
  EXPECT_TRUE(bundle.AddResource(resource).ok());
  return bundle;
}

TEST(FluentTest, MessagesTermsAndPlaceablesFormatWithoutArguments) {
  const Bundle bundle = BundleOf(
      "\xEF\xBB\xBF# comment\n"
      "## group\n"
      "-brand = Tavelin\n"
      "    .gender = neuter\n"
      "app_name = { -brand }\n"
      "greeting = Hello, { app_name }!\n"
      "literal = {\"{\"} and { \"a\\\"b\" } and { 42 } and { -1.5 }\n"
      "with_var = Hi { $user }\n"
      "multi =\n"
      "    First line\n"
      "\n"
      "      indented more\n"
      "    last\n"
      "inline_then_more = Start\n"
      "    next\n"
      "attr_only =\n"
      "    .title = Only\n"
      "missing_ref = { nobody } and { -nothing }\n"
      "crlf = yes\r\n"
      "loop_a = { loop_b }\n"
      "loop_b = { loop_a }\n");
  const struct {
    const char* id;
    std::optional<std::string> expected;
  } cases[] = {
      {"app_name", "Tavelin"},
      {"greeting", "Hello, Tavelin!"},
      {"literal", "{ and a\"b and 42 and -1.5"},
      {"with_var", "Hi {$user}"},
      {"multi", "First line\n\n  indented more\nlast"},
      {"inline_then_more", "Start\nnext"},
      {"attr_only", std::nullopt},
      {"missing_ref", "{nobody} and {-nothing}"},
      {"crlf", "yes"},
      {"brand", std::nullopt},  // a term is not a message
      {"unknown", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bundle.FormatMessage(c.id), c.expected) << c.id;
  // A reference loop ends; its text is bounded.
  ASSERT_TRUE(bundle.FormatMessage("loop_a"));
  EXPECT_LT(bundle.FormatMessage("loop_a")->size(), 200u);
  EXPECT_TRUE(bundle.HasMessage("attr_only"));
}

TEST(FluentTest, SyntaxErrorsNameTheirLinesAndKeepTheOtherEntries) {
  const struct {
    const char* text;
    size_t line;
  } cases[] = {
      {"ok = 1\nbroken\n", 2},
      {"ok = 1\n= no id\n", 2},
      {"1abc = x\n", 1},
      {"empty =\n", 1},
      {"-term =\n    .attr = x\n", 1},
      {"open = { x\n", 1},
      {"close = x }\n", 1},
      {"nested = { { x } }\n", 1},
      {"select = { $n ->\n   *[other] x\n  }\n", 1},
      {"call = { NUMBER($n) }\n", 1},
      {"bad_escape = { \"\\n\" }\n", 1},
      {"  indented = first\n", 1},
      {"tab =\n\tvalue\n", 1},
      {"attr = x\n    .= y\n", 1},
  };
  for (const auto& c : cases) {
    const Resource resource = ParseResource(c.text);
    ASSERT_EQ(resource.errors.size(), 1u) << c.text;
    EXPECT_EQ(resource.errors[0].line, c.line) << c.text;
    EXPECT_EQ(
        resource.errors[0].Debug().rfind(
            "SyntaxError { line: " + std::to_string(c.line) + ", message: \"",
            0),
        0u);
  }
  const Resource mixed = ParseResource("a = 1\nbroken\nb = 2\n");
  ASSERT_EQ(mixed.entries.size(), 2u);
  EXPECT_EQ(mixed.entries[1].id, "b");
}

TEST(FluentTest, RepeatedIdsRefuseTheWholeResource) {
  Bundle bundle({"en"});
  ASSERT_TRUE(bundle.AddResource(ParseResource("a = 1\n-t = x\n")).ok());
  EXPECT_EQ(bundle.AddResource(ParseResource("b = 2\na = 3\n")).error(),
            ShellError::InvalidParam());
  EXPECT_FALSE(bundle.HasMessage("b"));  // nothing of it was added
  EXPECT_EQ(bundle.AddResource(ParseResource("c = 1\nc = 2\n")).error(),
            ShellError::InvalidParam());
  // A message and a term may share a name.
  EXPECT_TRUE(bundle.AddResource(ParseResource("t = m\n")).ok());
  EXPECT_EQ(bundle.FormatMessage("a"), "1");
}

// A file whose messages each name the next one many times would be written
// out exponentially often within the depth bound; the references one
// message resolves are bounded as well, and the rest stay as their names.
TEST(FluentTest, MessagesThatFanOutAreFormattedWithinABound) {
  std::string text;
  for (int i = 0; i < 15; ++i) {
    text += "m" + std::to_string(i) + " =";
    for (int k = 0; k < 8; ++k)
      text += " { m" + std::to_string(i + 1) + " }";
    text += "\n";
  }
  text += "m15 = leaf\n";
  Bundle bundle({"en"});
  ASSERT_TRUE(bundle.AddResource(ParseResource(text)).ok());
  std::optional<std::string> out = bundle.FormatMessage("m0");
  ASSERT_TRUE(out);
  EXPECT_LT(out->size(), 100000u);
  EXPECT_NE(out->find("leaf"), std::string::npos);
  EXPECT_NE(out->find("{m"), std::string::npos);
  // A message of few references is written out whole.
  EXPECT_EQ(bundle.FormatMessage("m14"),
            "leaf leaf leaf leaf leaf leaf leaf leaf");
}

}  // namespace
}  // namespace tavelin::locale
