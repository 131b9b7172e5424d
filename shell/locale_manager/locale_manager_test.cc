#include "locale_manager/locale_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "util/app_util.h"
#include "util/core_test_support.h"
#include "util/scoped_env_for_test.h"

namespace tavelin::locale {
namespace {

using tavelin::testing::LogLines;
using tavelin::testing::PrivateXdgTree;

// A locales folder with one "tavelin.ftl" per language folder.
class LocalesFolder {
 public:
  explicit LocalesFolder(const std::map<std::string, std::string>& files)
      : dir_(tree_.root() + "/locales") {
    for (const auto& [language, text] : files) {
      std::filesystem::create_directories(dir_ + "/" + language);
      if (text != "<none>")
        std::ofstream(dir_ + "/" + language + "/tavelin.ftl") << text;
    }
  }
  const std::string& dir() const { return dir_; }

 private:
  PrivateXdgTree tree_;
  std::string dir_;
};

std::map<std::string, std::string> ThreeLanguages() {
  return {{"en", "app_name = Tavelin en\n"},
          {"zh-CN", "app_name = Tavelin cn\n"},
          {"zh-HK", "app_name = Tavelin hk\n"}};
}

TEST(LocaleManagerTest, ChoiceSystemLocaleAndFoldersDecideTheLanguage) {
  auto with = [](std::map<std::string, std::string> files,
                 const std::map<std::string, std::string>& changes) {
    for (const auto& [k, v] : changes) {
      if (v == "<remove>")
        files.erase(k);
      else
        files[k] = v;
    }
    return files;
  };
  const struct {
    const char* name;
    std::map<std::string, std::string> files;
    const char* stored;
    const char* system;
    const char* language;  // "" for the fallback manager
    const char* app_name;
  } cases[] = {
      {"nothing stored", ThreeLanguages(), "", "en-US", "en", "Tavelin en"},
      {"system en-US", ThreeLanguages(), "system", "en-US", "en", "Tavelin en"},
      {"system zh-TW", ThreeLanguages(), "system", "zh-TW", "zh-CN",
       "Tavelin cn"},
      {"system zh-Hant-HK", ThreeLanguages(), "system", "zh-Hant-HK", "zh-HK",
       "Tavelin hk"},
      {"stored en", ThreeLanguages(), "en", "zh-CN", "en", "Tavelin en"},
      {"stored fr", with(ThreeLanguages(), {{"fr", "app_name = fr\n"}}), "fr",
       "", "", "fallback"},
      {"stored en-US", with(ThreeLanguages(), {{"en-US", "app_name = us\n"}}),
       "en-US", "", "", "fallback"},
      {"stored nonsense", ThreeLanguages(), "../../etc", "", "", "fallback"},
      {"extra en-US folder", with(ThreeLanguages(), {{"en-US", "x = 1\n"}}),
       "en", "", "en", "Tavelin en"},
      {"no zh-HK folder", with(ThreeLanguages(), {{"zh-HK", "<remove>"}}), "",
       "", "", "fallback"},
      {"no zh-CN folder, zh-CN wanted",
       with(ThreeLanguages(), {{"zh-CN", "<remove>"}}), "", "", "", "fallback"},
      {"zh-CN folder without its file",
       with(ThreeLanguages(), {{"zh-CN", "<none>"}}), "", "", "", "fallback"},
      {"syntax error", with(ThreeLanguages(), {{"en", "app_name\n"}}), "en", "",
       "en", "fallback"},
      {"repeated id",
       with(ThreeLanguages(), {{"en", "app_name = a\napp_name = b\n"}}), "en",
       "", "", "fallback"},
      {"folder not a language",
       with(ThreeLanguages(), {{"not a language!", "x = 1\n"}}), "en", "", "en",
       "Tavelin en"},
  };
  for (const auto& c : cases) {
    LocalesFolder folder(c.files);
    LocaleManager manager =
        build_locale_manager(c.stored, c.system, folder.dir());
    EXPECT_EQ(manager.language, c.language) << c.name;
    EXPECT_EQ(localized_text(manager, "app_name", "fallback"), c.app_name)
        << c.name;
    if (std::string(c.language).empty()) {
      EXPECT_TRUE(manager.available.empty()) << c.name;
      EXPECT_TRUE(manager.supported.empty()) << c.name;
    } else {
      EXPECT_EQ(manager.user_set_language,
                std::string(c.stored).empty() ? "system" : c.stored);
    }
  }
  LocaleManager missing = build_locale_manager(
      "en", "", ShellResult<std::string>(ShellError::NotFound()));
  EXPECT_EQ(missing.language, "");
  EXPECT_EQ(localized_text(missing, "app_name", "Tavelin"), "Tavelin");
}

TEST(LocaleManagerTest, WithNothingStoredTheSessionLocaleNamesTheLanguage) {
  LocalesFolder folder(ThreeLanguages());
  // The locale variable's value as a session sets it.
  const struct {
    const char* session;
    const char* language;
  } cases[] = {
      {"en_US.UTF-8", "en"},
      {"en_GB", "en"},
      {"en", "en"},
      {"EN_us.utf8", "en"},
      {"zh_CN.UTF-8", "zh-CN"},
      {"zh_TW.UTF-8", "zh-CN"},
      {"zh_HK.UTF-8", "zh-HK"},
      {"zh_Hant_HK", "zh-HK"},
      {"fr_FR.UTF-8", "zh-CN"},
      {"de_HK.UTF-8", "zh-CN"},
      {"ven_ZA", "zh-CN"},  // holds "en", names another language
      // The untranslated locale of a minimal system speaks English.
      {"C", "en"},
      {"C.UTF-8", "en"},
      {"POSIX", "en"},
      // What names no locale at all is the default language's.
      {"", "zh-CN"},
      {".UTF-8", "zh-CN"},
  };
  for (const auto& c : cases) {
    LocaleManager manager = build_locale_manager(
        "", util::locale_name_to_tag(c.session), folder.dir());
    EXPECT_EQ(manager.language, c.language) << c.session;
    EXPECT_EQ(
        localized_text(manager, "app_name", ""),
        std::string("Tavelin ") + (c.language == std::string("en")      ? "en"
                                   : c.language == std::string("zh-HK") ? "hk"
                                                                        : "cn"))
        << c.session;
  }
  // A stored choice still wins over the session.
  for (const char* stored : {"zh-CN", "zh-HK"}) {
    EXPECT_EQ(build_locale_manager(stored, "en-US", folder.dir()).language,
              stored);
  }
  EXPECT_EQ(build_locale_manager("en", "zh-CN", folder.dir()).language, "en");
}

TEST(LocaleManagerTest, BuildingLogsWhatItFound) {
  LocalesFolder folder({{"en", "app_name = a\n"},
                        {"zh-CN", "app_name = b\n"},
                        {"zh-HK", "oops\n"},
                        {"bad name", "x = 1\n"}});
  LogLines lines;
  LocaleManager manager = build_locale_manager("zh-HK", "", folder.dir());
  EXPECT_EQ(get_language(manager), "zh-HK");
  for (const std::string& expected :
       {std::string("3 user_set_language:zh-HK"),
        std::string("3 current_set_language:zh-HK"),
        "1 locale files dir:" + folder.dir(),
        std::string("3 locale support:\"en\""),
        std::string("5 parse locale dir failed, dir:\"bad name\""),
        "3 locale_resource_dir:" + folder.dir(),
        std::string("5 locale file parsed failed:SyntaxError { line: 1, "),
        std::string("3 get_language:zh-HK"),
        std::string("3 current_setget_user_set_languagelanguage:zh-HK")}) {
    EXPECT_EQ(lines.With(expected).size(), 1u) << expected;
  }
}

TEST(LocaleManagerTest, SystemLocaleNamesMapToTheShippedThree) {
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"zh-HK", "zh-HK"}, {"zh-Hant-HK", "zh-HK"}, {"zh-TW", "zh-CN"},
      {"zh-SG", "zh-CN"}, {"zh-CN", "zh-CN"},      {"en-US", "en"},
      {"en-GB", "en"},    {"fr-FR", "zh-CN"},      {"ja-JP", "zh-CN"},
      {"", "zh-CN"},      {"de-HK", "zh-CN"},      {"ZH-hk", "zh-CN"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(map_system_language(c.name), c.expected) << c.name;
}

TEST(LocaleManagerTest, SettingTheLanguageKeepsTheOldOneOnFailure) {
  // "system" reads the session's locale: a Chinese one here.
  ::util::ScopedEnvForTest all("LC_ALL", nullptr);
  ::util::ScopedEnvForTest messages("LC_MESSAGES", nullptr);
  ::util::ScopedEnvForTest lang("LANG", "zh_CN.UTF-8");
  LocalesFolder folder(ThreeLanguages());
  LocaleManager manager = build_locale_manager("en", "", folder.dir());
  ASSERT_EQ(manager.language, "en");
  const struct {
    const char* argument;
    int code;
    const char* language;
  } cases[] = {
      {"zh-HK", 0, "zh-HK"}, {"fr", 1, "zh-HK"},     {"en-US", 1, "zh-HK"},
      {"", 1, "zh-HK"},      {"system", 0, "zh-CN"}, {"en", 0, "en"},
  };
  for (const auto& c : cases) {
    base::json::JsonValue answer =
        set_app_language(manager, c.argument, folder.dir());
    EXPECT_EQ(answer["code"].AsInteger(), c.code) << c.argument;
    EXPECT_EQ(answer.ToCompactString(), "{\"code\":" + std::to_string(c.code) +
                                            ",\"data\":{},\"message\":\"\"}");
    EXPECT_EQ(manager.language, c.language) << c.argument;
  }
  EXPECT_EQ(localized_text(manager, "app_name", "x"), "Tavelin en");
  LocaleManager fallback = LocaleManager::Fallback();
  EXPECT_EQ(set_app_language(fallback, "en", folder.dir())["code"].AsInteger(),
            1);
}

TEST(LocaleManagerTest, ChoosingSystemTakesTheSessionsLanguageAtOnce) {
  LocalesFolder folder(ThreeLanguages());
  const struct {
    const char* lang;
    const char* language;
  } cases[] = {
      {"en_US.UTF-8", "en"}, {"zh_HK.UTF-8", "zh-HK"}, {"zh_CN.UTF-8", "zh-CN"},
      {"C", "en"},           {"fr_FR.UTF-8", "zh-CN"},
  };
  ::util::ScopedEnvForTest all("LC_ALL", nullptr);
  ::util::ScopedEnvForTest messages("LC_MESSAGES", nullptr);
  for (const auto& c : cases) {
    ::util::ScopedEnvForTest lang("LANG", c.lang);
    LocaleManager manager = build_locale_manager("zh-HK", "", folder.dir());
    EXPECT_EQ(
        set_app_language(manager, "system", folder.dir())["code"].AsInteger(),
        0)
        << c.lang;
    EXPECT_EQ(manager.language, c.language) << c.lang;
    // What the next start makes of the stored "system".
    EXPECT_EQ(build_locale_manager("system", util::get_user_locale_name(),
                                   folder.dir())
                  .language,
              c.language)
        << c.lang;
  }
}

TEST(LocaleManagerTest, ShippedMessageFilesBesideTheExecutable) {
  // Test builds are local builds: the folder beside the executable.
  ShellResult<std::string> dir = find_locales_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(
      dir.value(),
      std::filesystem::read_symlink("/proc/self/exe").parent_path().string() +
          "/locales");
  for (const char* language : {"en", "zh-CN", "zh-HK"}) {
    LocaleManager manager = build_locale_manager(language, "", dir);
    EXPECT_EQ(manager.language, language);
    const std::string name = localized_text(manager, "app_name", "");
    EXPECT_EQ(name.rfind("Tavelin", 0), 0u) << language << ": " << name;
  }
}

}  // namespace
}  // namespace tavelin::locale
