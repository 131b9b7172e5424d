// Tests only: a running kevda runtime with its data root in a fresh folder,
// the fake remote configuration and resource hub in their slots, and calls of
// a model made on kevda's main looper, as the exports make them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json/json_convert.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/platform_config.h"
#include "util/file/temp_dir_for_test.h"

namespace tv::test {

// Sets the data root before the log capture starts: the desktop store moves
// the logger into the new layout, the capture moves it back. The store keeps
// a data root for the process (an empty one is ignored): afterwards it is one
// that lasts as long as the program, so that the cases after this one do not
// make this one's folders again once they are gone.
struct DataRootForTest {
  DataRootForTest() {
    root = dir.Path("root");
    DesktopConfig::GetInstance()->SetDataString("dkey_root_data_dir", root);
  }
  ~DataRootForTest() {
    const std::string lasting = util::file::ProgramFolderForTest("data_root");
    if (!lasting.empty()) {
      DesktopConfig::GetInstance()->SetDataString("dkey_root_data_dir",
                                                  lasting);
    }
  }
  util::file::TempDirForTest dir;
  std::string root;
};

class BizModelEnvForTest {
 public:
  BizModelEnvForTest() : log_(false) { kevda::test::StartRuntimeForTest(log_); }
  ~BizModelEnvForTest() { kevda::Runtime::ShutdownRuntime(); }

  template <typename T>
  std::shared_ptr<T> Make(std::string_view name) {
    auto model = std::make_shared<T>();
    model->SetType(name);
    RunOnMainLooperAndWait(FROM_HERE, [&] { model->Init(); });
    return model;
  }

  // The call on the main looper; `json` empty for no arguments.
  static bool Call(kevda::BaseModel& model,
                   int method,
                   const std::string& json,
                   kevda::Variant* result = nullptr) {
    kevda::Variant args =
        json.empty() ? kevda::Variant() : base::json::JsonStrToVariant(json);
    return CallOnMainLooper<bool>(
        FROM_HERE, [&] { return model.Call(method, &args, result); }, false);
  }

  static bool RunMainLooper() {
    return base::threading::test::RunLooperUntilIdle(
        base::threading::LooperThread::MainLooper());
  }

  const std::string& root() const { return root_.root; }
  kevda::test::LogCaptureForTest& log() { return log_; }
  kevda::test::FakeRemoteConfig& remote() { return *adapters_.config; }
  kevda::test::FakeResourceHub& hub() { return *adapters_.hub; }

 private:
  DataRootForTest root_;
  kevda::test::ScopedNetworkAdapters adapters_;
  kevda::test::LogCaptureForTest log_;
};

}  // namespace tv::test
