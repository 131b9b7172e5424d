// The fixture of the desktop plugin tests: the shared page fixture with an
// App started before each test, holding no plugins but those the test
// registers.
#pragma once

#include <optional>

#include "webshell/plugins/plugin_page_test_fixture.h"

namespace webshell::testing {

class DesktopPluginTest : public PluginPageTest {
 protected:
  static constexpr char kIdentifier[] = "com.example.desk-test";

  void SetUp() override { StartApp({}, std::nullopt, kIdentifier); }
};

}  // namespace webshell::testing
