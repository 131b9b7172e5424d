// The call page's tool bar over the typed "kCall": its entries follow the
// current agent and the video-phone configuration fetched for it from the
// call road.
#include "quenmark/models/call/call_tool_bar_view_model_impl.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/models/call/call_control_page_for_test.h"

namespace tv::Call {
// Named: the unity build puts several test files into one unit.
namespace call_tool_bar_view_model_impl_test {
namespace {

struct ToolBarProbe : CallToolBarViewModelImpl {
  using kevda::ViewModel::GetTypedState;
};

// An entry as "<id>:<visible>".
std::vector<std::string> Entries(const ExtensionList& list) {
  std::vector<std::string> out;
  for (const ExtensionInfo& info : list.extension_info)
    out.push_back(info.extension_id + (info.visible ? ":1" : ":0"));
  return out;
}

const std::vector<std::string> kFixed = {
    "kExtensionMic:1", "kExtensionSubtitle:1", "kExtensionHangUp:1"};

std::vector<std::string> WithVideo(bool visible) {
  std::vector<std::string> out = {visible ? "kExtensionVideo:1"
                                          : "kExtensionVideo:0"};
  out.insert(out.end(), kFixed.begin(), kFixed.end());
  return out;
}

class CallToolBarViewModelTest : public test::CallControlPageTest {
 protected:
  void SetUp() override {
    CallControlPageTest::SetUp();
    if (HasFatalFailure())
      return;
    // The configuration requests need a signed-in user.
    SignIn("user-1", "token-1");
  }

  std::vector<std::string> Shown(ToolBarProbe& vm) {
    return Entries(Value<ExtensionList>(
        vm, CallToolBarViewModelStub::kStateExtensionInfo));
  }
  // Counts what the page hears of the state from now on.
  void Listen(ToolBarProbe& vm) {
    OnMain([&] {
      vm.GetTypedState<ExtensionList>(
            CallToolBarViewModelStub::kStateExtensionInfo)
          ->Observe(1, [this](const ExtensionList&) { ++heard_; });
    });
  }
  int Heard() {
    return FromMain([this] { return heard_; });
  }

  int heard_ = 0;  // main looper
};

// The entries, each time a tool bar is made and each time a configuration
// arrives: no agent yet, an agent without a configuration, and agents whose
// configuration enables the video phone or not.
TEST_F(CallToolBarViewModelTest, TheVideoEntryFollowsTheAgentsConfiguration) {
  auto vm = Create<ToolBarProbe>();
  EXPECT_EQ(Shown(*vm), kFixed);

  struct Case {
    const char* what;
    const char* agent;
    // Fetched for the agent before the tool bar is made; empty: nothing.
    std::optional<bool> video_enable;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"an agent, nothing fetched", "agent-1", std::nullopt, WithVideo(false)},
      {"video enabled", "agent-1", true, WithVideo(true)},
      {"video not enabled", "agent-2", false, WithVideo(false)},
      {"the first agent again", "agent-1", std::nullopt, WithVideo(true)},
  };
  // The first tool bar rebuilds its list on each configuration only: a new
  // agent alone tells it nothing.
  std::vector<std::string> first = kFixed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetAgent(c.agent);
    if (c.video_enable) {
      ScriptConfig(*c.video_enable);
      ASSERT_TRUE(FetchConfig(c.agent));
      first = c.entries;
    }
    auto made = Create<ToolBarProbe>();
    EXPECT_EQ(Shown(*made), c.entries);
    Release(made);
    EXPECT_EQ(Shown(*vm), first);
  }
  Release(vm);
}

// A configuration that changes nothing still reaches the page again; a
// released tool bar hears none.
TEST_F(CallToolBarViewModelTest, EveryConfigurationIsSentAgain) {
  SetAgent("agent-1");
  ScriptConfig(true);
  auto vm = Create<ToolBarProbe>();
  auto gone = Create<ToolBarProbe>();
  Release(gone);
  Listen(*vm);
  ASSERT_EQ(Heard(), 1);  // the observer's first call
  ASSERT_TRUE(FetchConfig("agent-1"));
  EXPECT_EQ(Heard(), 2);
  ASSERT_TRUE(FetchConfig("agent-1"));
  EXPECT_EQ(Heard(), 3);
  EXPECT_EQ(Shown(*vm), WithVideo(true));
  EXPECT_EQ(LogCount("[call toolbar vm] update extension info, video enable:1"),
            2u);
  Release(vm);
}

}  // namespace
}  // namespace call_tool_bar_view_model_impl_test
}  // namespace tv::Call
