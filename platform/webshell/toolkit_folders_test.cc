// The toolkit's own files (its list of recent files, its settings) go to
// the test program's home, which lasts as long as the program, whatever
// HOME and the XDG folders name while a case runs.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "util/file/temp_dir_for_test.h"

namespace webshell {
namespace {

TEST(ToolkitFoldersTest, AreTheProgramsHomeNotACasesFolder) {
  const auto program = util::file::ProgramHomeVariablesForTest();
  ASSERT_FALSE(program.empty());
  // A case that points the variables at folders of its own, as the file
  // plugin's do, before anything of the toolkit reads them.
  util::file::TempDirForTest dir;
  const char* old = ::getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", dir.Path("data").c_str(), 1);
  const std::string data = g_get_user_data_dir();
  const std::string config = g_get_user_config_dir();
  const std::string home = g_get_home_dir();
  if (old)
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  for (const auto& [name, folder] : program) {
    const std::string variable = name;
    if (variable == "XDG_DATA_HOME")
      EXPECT_EQ(data, folder);
    else if (variable == "XDG_CONFIG_HOME")
      EXPECT_EQ(config, folder);
    else if (variable == "HOME")
      EXPECT_EQ(home, folder);
  }
}

}  // namespace
}  // namespace webshell
