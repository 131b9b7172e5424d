#include "quenmark/include/quenmark_exports.h"

#include <stdio.h>

#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// The names in the dynamic symbol table that the library defines.
std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
  std::set<std::string> names;
  const std::string command = "nm -D --defined-only '" + library + "'";
  FILE* out = popen(command.c_str(), "r");
  if (!out)
    return names;
  char line[512];
  while (fgets(line, sizeof(line), out)) {
    std::istringstream fields(line);
    std::string address, kind, name;
    if (fields >> address >> kind >> name)
      names.insert(name);
  }
  EXPECT_EQ(pclose(out), 0) << command;
  return names;
}

// The host binds exactly these by name; anything more would be a C++ symbol
// or a helper leaking out of the library.
TEST(QuenmarkExportsTest, TheLibraryShowsExactlyItsCFunctions) {
  const std::set<std::string> expected = {
      "InitKevda",
      "UnInitKevda",
      "SafeGlobalSize",
      "SetDataString",
      "GetDataString",
      "KEVDASetPlatformConfig",
      "OnUserLogin",
      "OnUserLogout",
      "OnUserUnauthenticated",
      "RegisterLogHandler",
      "WriteLog",
      "LogEvent",
      "ReportPanic",
      "GetLocation",
      "RestartApp",
      "KEVDABizModelCall",
      "KEVDABizModelAsyncCall",
      "KEVDABizModelSubscribe",
      "KEVDABizModelUnSubscribe",
      "KEVDABizModelUnSubscribeAll",
      "KEVDACreateArcDescriptor",
      "KEVDAViewModelOf",
      "KEVDAViewModelHandle",
      "KEVDAViewModelObserveState",
      "KEVDAViewModelPageLifecycleChanged",
      "KEVDAViewModelRelease",
  };
  ASSERT_EQ(expected.size(), 26u);
  EXPECT_EQ(DefinedDynamicSymbols(QUENMARK_LIBRARY_FILE), expected);
}

}  // namespace
