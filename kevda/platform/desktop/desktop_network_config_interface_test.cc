#include "kevda/platform/desktop/desktop_network_config_interface.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"

namespace kevda {
namespace {

class RemovalTestListener : public OnConfigChangeListener {
 public:
  void OnConfigChanged(const std::string&) override {}
};

// The slot as it stands when the removal comes: every ask is counted, and
// answered with an adapter of its own.
int g_slot_asked = 0;
std::shared_ptr<test::FakeRemoteConfig>& SlotAdapter() {
  static auto adapter = std::make_shared<test::FakeRemoteConfig>();
  return adapter;
}
std::shared_ptr<RemoteConfigAdapter> CountingSlot() {
  ++g_slot_asked;
  return SlotAdapter();
}

// A removal runs from destructors, at exit too, when asking the slot could
// make the process's remote configuration anew: it goes to the adapter the
// listener was added to while that one lives, and never asks the slot.
TEST(DesktopNetworkConfigInterfaceTest, RemovalReachesTheAdapterAddedToOnly) {
  test::LogCaptureForTest log;
  RemovalTestListener listener;
  DesktopNetworkConfigInterface config;
  std::shared_ptr<test::FakeRemoteConfig> added_to;
  {
    test::ScopedNetworkAdapters adapters;
    added_to = adapters.config;
    config.AddConfigChangeListener("kept", &listener);
    config.AddConfigChangeListener("gone", &listener);
  }
  EXPECT_EQ(added_to->ListenerOf("kept"), &listener);
  g_slot_asked = 0;
  MutableRuntimeHooks().remote_config_adapter = &CountingSlot;

  // Its adapter still lives (held here), though the slot moved on.
  config.RemoveConfigChangeListener("kept", &listener);
  EXPECT_EQ(added_to->ListenerOf("kept"), nullptr);
  // Its adapter is gone, and the listener with it.
  added_to.reset();
  config.RemoveConfigChangeListener("gone", &listener);
  // Never added here, and added but removed already.
  config.RemoveConfigChangeListener("never", &listener);
  config.RemoveConfigChangeListener("kept", &listener);
  EXPECT_EQ(g_slot_asked, 0);
  EXPECT_EQ(SlotAdapter()->ListenerOf("gone"), nullptr);

  // An addition does ask the slot, and its removal reaches that adapter.
  config.AddConfigChangeListener("new", &listener);
  EXPECT_EQ(g_slot_asked, 1);
  EXPECT_EQ(SlotAdapter()->ListenerOf("new"), &listener);
  config.RemoveConfigChangeListener("new", &listener);
  EXPECT_EQ(SlotAdapter()->ListenerOf("new"), nullptr);
  EXPECT_EQ(g_slot_asked, 1);
  MutableRuntimeHooks().remote_config_adapter = nullptr;
}

}  // namespace
}  // namespace kevda
