#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/threading/looper_checker.h"
#include "base/threading/timer.h"
#include "quenmark/generated/example/example_platform_channels.h"
#include "quenmark/generated/example/example_view_models.h"

// The example feature's three view models live on kevda's main looper:
// they are made, driven and released there, and their timer, the type
// model's answers and the platform channel's answers reach them there.
namespace tv::Example {

// The sample page: localized and formatted texts, a message list that each
// send joins 2000 ms later, a configuration value stored through "kExample"
// when a message is deleted, and an image picked through the "kExample"
// platform channel (after the permission is checked or asked for) that
// becomes the page background.
class ExampleViewModelImpl : public ExampleViewModelStub {
 public:
  static constexpr uint64_t kSendDelayMs = 2000;
  // A pick this soon after the last accepted one, from any example page,
  // is ignored.
  static constexpr int64_t kPickIntervalNs = 200'000'000;
  static constexpr int64_t kImagePermission = 0x10;

  ExampleViewModelImpl();
  ~ExampleViewModelImpl() override;

  // The number of example pages alive. Main looper only.
  static int64_t live_count();

 protected:
  void OnCreate() override;
  void InitStates() override;
  void OnViewAttachedToWindow() override;
  void OnViewDetachedFromWindow() override;
  void OnDispose() override;
  void HandleSendMessage(SendMessageArgs&& args) override;
  void HandleDeleteMessage(DeleteMessageArgs&& args) override;
  void HandlePickImage(PickImageArgs&& args) override;

 private:
  friend class ExampleViewModelTestPeer;
  // The steady clock (nanoseconds) the pick interval is measured with;
  // null restores the real one. Forgets the last pick.
  static void SetClock(int64_t (*now_ns)());

  void PerformPickImage();
  void CompleteSend(const SendMessageArgs& args);

  std::shared_ptr<base::threading::Timer> send_timer_;
  base::threading::LooperChecker checker_{"ExampleViewModelImpl"};
};

// A small panel of debug-assistant texts; its two actions change nothing.
class ExampleDebugPanelViewModelImpl : public ExampleDebugPanelViewModelStub {
 public:
  ExampleDebugPanelViewModelImpl();
  ~ExampleDebugPanelViewModelImpl() override;

 protected:
  void OnCreate() override;
  void InitStates() override;
  void HandleOpenSwitchEnvPage(OpenSwitchEnvPageArgs&& args) override;
  void HandleOpenBasicInfoPage(OpenBasicInfoPageArgs&& args) override;

 private:
  base::threading::LooperChecker checker_{"ExampleDebugPanelViewModelImpl"};
};

// One message row of the sample page; its bind action changes nothing.
class ExampleMessageItemViewModelImpl : public ExampleMessageItemViewModelStub {
 public:
  ExampleMessageItemViewModelImpl();
  ~ExampleMessageItemViewModelImpl() override;

 protected:
  void OnCreate() override;
  void HandleBindMessageId(BindMessageIdArgs&& args) override;

 private:
  base::threading::LooperChecker checker_{"ExampleMessageItemViewModelImpl"};
};

// The ids of the example feature's strings.
namespace strings {
inline constexpr int32_t kBasicInfo = 0x7F010000;
inline constexpr int32_t kDebugAssistantPanelTitle = 0x7F010001;
inline constexpr int32_t kFormattedString = 0x7F010002;
inline constexpr int32_t kPickImage = 0x7F010003;
inline constexpr int32_t kSendMessage = 0x7F010004;
inline constexpr int32_t kSwitchEnv = 0x7F010005;
inline constexpr int32_t kTitleMsgCount = 0x7F010006;
inline constexpr int32_t kTitleNoMessage = 0x7F010007;
inline constexpr int32_t kTitleSendingMessage = 0x7F010008;
}  // namespace strings

}  // namespace tv::Example
