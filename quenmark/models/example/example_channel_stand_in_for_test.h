// Tests only: a stand-in of the "kExample" platform channel that answers as
// its script says and records what it was asked, put into the framework's
// channel provider in place of the desktop one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cancellation_token.h"
#include "kevda/framework/mvvm/platform_channel.h"
#include "quenmark/generated/example/example_platform_channels.h"
#include "quenmark/platform/desktop/platform_channels/scoped_platform_channels_for_test.h"

namespace tv::Example::test {

struct ChannelScript {
  // GetPermissionGrantState: the grant, or an error when unset.
  std::optional<bool> granted = true;
  // RequestPermissions: the granted mask, or an error when unset.
  std::optional<int64_t> request_answer = 0x10;
  // PickImage: the picked paths, or an error when unset; with `hold_pick`
  // the answer waits in `held_pick` until the test gives it.
  std::optional<std::vector<std::string>> picked =
      std::vector<std::string>{"/img/a.png"};
  bool hold_pick = false;
  kevda::MethodResultFunction held_pick;

  // What was asked, in order: "grant 16", "request 16", "pick 1 1",
  // "share /img/a.png".
  std::vector<std::string> calls;

  static ChannelScript& Get() {
    static ChannelScript script;
    return script;
  }
  static void Reset() { Get() = ChannelScript(); }
};

inline kevda::GenericError StandInError() {
  kevda::GenericError error;
  error.code = -7;
  error.message = "stand-in refused";
  return error;
}

class StandInExampleChannel : public ExamplePlatformChannelImplStub {
 protected:
  kevda::Result<Client::ShareFileResult, kevda::GenericError> OnInvokeShareFile(
      const kevda::ViewContext&,
      std::string path) override {
    ChannelScript::Get().calls.push_back("share " + path);
    return Client::ShareFileResult();
  }
  kevda::Result<Client::GetPermissionGrantStateResult, kevda::GenericError>
  OnInvokeGetPermissionGrantState(const kevda::ViewContext&,
                                  int64_t permissions) override {
    ChannelScript& script = ChannelScript::Get();
    script.calls.push_back("grant " + std::to_string(permissions));
    if (!script.granted)
      return StandInError();
    Client::GetPermissionGrantStateResult result;
    result.granted = *script.granted;
    return result;
  }
  std::shared_ptr<base::CancellationToken> OnInvokeAsyncPickImage(
      const kevda::ViewContext&,
      int64_t image_source,
      int32_t count,
      kevda::MethodResultFunction result) override {
    ChannelScript& script = ChannelScript::Get();
    script.calls.push_back("pick " + std::to_string(image_source) + " " +
                           std::to_string(count));
    if (script.hold_pick) {
      script.held_pick = std::move(result);
    } else {
      Answer(std::move(result));
    }
    return OnCancel(nullptr);
  }
  std::shared_ptr<base::CancellationToken> OnInvokeAsyncRequestPermissions(
      const kevda::ViewContext&,
      int64_t permissions,
      kevda::MethodResultFunction result) override {
    ChannelScript& script = ChannelScript::Get();
    script.calls.push_back("request " + std::to_string(permissions));
    if (!script.request_answer) {
      kevda::GenericError error = StandInError();
      result(nullptr, &error);
    } else {
      auto answer = std::make_unique<Client::RequestPermissionsResult>();
      answer->granted = *script.request_answer;
      result(std::move(answer), nullptr);
    }
    return OnCancel(nullptr);
  }

 public:
  // Gives a pick answer as the script says.
  static void Answer(kevda::MethodResultFunction result) {
    ChannelScript& script = ChannelScript::Get();
    if (!result)
      return;
    if (!script.picked) {
      kevda::GenericError error = StandInError();
      result(nullptr, &error);
      return;
    }
    auto answer = std::make_unique<Client::PickImageResult>();
    for (const std::string& path : *script.picked) {
      ImageInfo image;
      image.path = path;
      answer->images.push_back(std::move(image));
    }
    result(std::move(answer), nullptr);
  }

  // The provider's table with the stand-in under the channel's name (for
  // tv::test::ScopedPlatformChannels).
  static kevda::PlatformChannelProvider::FactoryMap Factories() {
    kevda::PlatformChannelProvider::FactoryMap factories;
    factories.emplace(Client::kChannelName,
                      []() -> std::shared_ptr<kevda::PlatformChannelImplBase> {
                        return std::make_shared<StandInExampleChannel>();
                      });
    return factories;
  }
};

}  // namespace tv::Example::test
