// The operating-system facts as a page reads them, and the locale tag.
#include "webshell/plugins/os_plugin.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "webshell/plugins/os_plugin_test_fixture.h"

namespace webshell {
namespace {

using base::json::JsonValue;
using testing::ParseJson;

class OsPluginTest : public testing::DesktopPluginTest {};

// Checks the page API, the commands and the page's attempts to overwrite the facts on one open
// page. Architecture and kernel release differ between machines, so their expected values come
// from CurrentOsFacts rather than from literals.
TEST_F(OsPluginTest, PageApiAnswersFactsAndQueries) {
  RegisterOsPlugin(*app_);
  AddShellPageScript("os.js");
  auto main = Open("main");
  ASSERT_TRUE(main);
  const OsFacts facts = CurrentOsFacts();
  EXPECT_EQ(facts.platform, "linux");
  EXPECT_FALSE(facts.arch.empty());
  EXPECT_FALSE(facts.version.empty());

  struct Case {
    const char* expression;
    std::string expected;
  };
  // Expected values are plain text here. The loop turns them into JSON before comparing, because a
  // page's answer arrives as JSON: linux is matched as a quoted string, and an empty extension as
  // a pair of quotes.
  const Case cases[] = {
      {"__WEBSHELL__.os.platform()", "linux"},
      {"__WEBSHELL__.os.type()", "linux"},
      {"__WEBSHELL__.os.family()", "unix"},
      {"__WEBSHELL__.os.eol()", "\n"},
      {"__WEBSHELL__.os.exeExtension()", ""},
      {"__WEBSHELL__.os.arch()", facts.arch},
      {"__WEBSHELL__.os.version()", facts.version},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Await(*main, c.expression),
              Ok(JsonValue(c.expected).ToCompactString()))
        << c.expression;
  }
  // The same facts through the commands.
  EXPECT_EQ(Invoke(*main, "plugin:os|arch"),
            Ok(JsonValue(facts.arch).ToCompactString()));
  EXPECT_EQ(Invoke(*main, "plugin:os|os_type"), Ok(R"("linux")"));

  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(Await(*main, "__WEBSHELL__.os.hostname()"),
            Ok(JsonValue(std::string(host)).ToCompactString()));
  // The result depends on the environment the test runs in, so both outcomes are accepted: a tag,
  // or JSON null when there is none.
  std::optional<std::string> locale = CurrentLocaleTag();
  EXPECT_EQ(Await(*main, "__WEBSHELL__.os.locale()"),
            Ok(locale ? JsonValue(*locale).ToCompactString() : "null"));

  // Page code cannot swap the facts.
  EXPECT_EQ(Await(*main,
                  "(() => { try { globalThis.__WEBSHELL_OS__ = {platform: "
                  "'x'}; } catch (e) {} "
                  "try { __WEBSHELL_OS__.platform = 'x'; } catch (e) {} "
                  "return __WEBSHELL__.os.platform(); })()"),
            Ok(R"("linux")"));
}

TEST(OsFactsTest, LocaleTagFromTheEnvironment) {
  struct Case {
    const char* lc_all;
    const char* lang;
    std::optional<std::string> expected;
  };
  // "POSIX" beside "en_US" proves that LC_ALL decides even when it yields no tag, and "C.UTF-8"
  // that the codeset is dropped before the comparison with "C".
  const Case cases[] = {
      {nullptr, "en_US.UTF-8", "en-US"},       {nullptr, "de_DE@euro", "de-DE"},
      {"fr_CA.UTF-8", "en_US.UTF-8", "fr-CA"}, {nullptr, "ja", "ja"},
      {nullptr, "C.UTF-8", std::nullopt},      {"POSIX", "en_US", std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  const char* saved[3];
  // Copies are needed because a pointer from getenv may go stale once the environment changes. An
  // entry left as nullopt records that the variable was unset, which is different from set but
  // empty.
  std::optional<std::string> kept[3];
  const char* names[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (int i = 0; i < 3; ++i) {
    saved[i] = std::getenv(names[i]);
    if (saved[i])
      kept[i] = saved[i];
  }
  // LC_MESSAGES ranks above LANG, so a value inherited from the caller's environment would
  // override the cases that set LANG alone.
  unsetenv("LC_MESSAGES");
  for (const Case& c : cases) {
    c.lc_all ? setenv("LC_ALL", c.lc_all, 1) : unsetenv("LC_ALL");
    c.lang ? setenv("LANG", c.lang, 1) : unsetenv("LANG");
    EXPECT_EQ(CurrentLocaleTag(), c.expected)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lang ? c.lang : "-");
  }
  // The cases use EXPECT, not ASSERT, so a mismatch does not end the test before the environment
  // is put back for later tests in this process.
  for (int i = 0; i < 3; ++i)
    kept[i] ? setenv(names[i], kept[i]->c_str(), 1) : unsetenv(names[i]);
}

TEST(OsFactsTest, ArchitectureNames) {
  // "armv7l" is matched by its prefix and "weird9" comes back unchanged; the other names are found
  // in the table.
  const std::pair<const char*, const char*> cases[] = {
      {"x86_64", "x86_64"}, {"i686", "x86"},          {"aarch64", "aarch64"},
      {"armv7l", "arm"},    {"ppc64le", "powerpc64"}, {"riscv64", "riscv64"},
      {"weird9", "weird9"},
  };
  for (const auto& [machine, arch] : cases)
    EXPECT_EQ(ArchFromMachine(machine), arch) << machine;
}

}  // namespace
}  // namespace webshell
