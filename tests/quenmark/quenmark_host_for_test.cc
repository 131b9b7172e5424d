// Test models for a host that loads libquenmark by itself (the Python host
// beside this file), which brings the library up with InitKevda first: a
// module runtime whose "kCommon" row is an echo model and whose view-model
// type 1 is a small example view model, with kChat and the chat page's view
// models beside them, put in place of the process-wide
// runtime for the exports.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/util/kevda_utils.h"
#include "quenmark/generated/example/example_view_model_wrappers.h"
#include "quenmark/generated/example/example_view_models.h"
#include "quenmark/models/ai_pic_edit/ai_pic_edit_models_registration.h"
#include "quenmark/models/chat/chat_biz_model_impl.h"
#include "quenmark/models/chat/chat_view_models_registration.h"
#include "quenmark/models/photo_answer/photo_answer_models_registration.h"
#include "quenmark/models/photo_correct/photo_correct_biz_model_impl.h"
#include "quenmark/models/web/web_models_registration.h"
#include "quenmark/module_runtime/app_module_runtime.h"
#include "quenmark/module_runtime/load_time_objects.h"
#include "quenmark/module_runtime/model_bindings_for_test.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/module_runtime_access_for_test.h"

namespace {

using kevda::Variant;

// Method 1 answers {"echo": <arguments>}, synchronously or, asynchronously,
// from the worker looper.
class EchoModel : public kevda::BaseModel {
 public:
  bool OnCall(int action, const Variant* args, Variant* result) override {
    if (action != 1)
      return false;
    *result = Echo(args);
    return true;
  }

 protected:
  bool OnAsyncCall(int action,
                   const Variant* args,
                   ResultCallback callback,
                   std::shared_ptr<base::CancellationToken> token) override {
    auto worker = base::threading::LooperThread::WorkerLooper();
    if (action != 1 || !worker)
      return BaseModel::OnAsyncCall(action, args, std::move(callback), token);
    worker->PostTask(FROM_HERE, [callback = std::move(callback),
                                 answer = Echo(args)]() mutable {
      callback(std::move(answer));
    });
    return true;
  }

 private:
  static Variant Echo(const Variant* args) {
    base::variant::VariantMap answer;
    answer.emplace_back("echo", args ? *args : Variant());
    return Variant(std::move(answer));
  }
};

class HostExampleViewModel : public tv::Example::ExampleViewModelStub {
 protected:
  void HandleSendMessage(SendMessageArgs&& args) override {
    tv::Example::ConversationMessages messages = messages_->GetValue();
    messages.conversation_id = args.conversation_id;
    tv::Example::ConversationMessage message;
    message.content = args.message;
    message.msg_id = args.msg_id;
    messages.messages.push_back(std::move(message));
    messages_->Set(std::move(messages));
  }
  void HandleDeleteMessage(DeleteMessageArgs&&) override {}
  void HandlePickImage(PickImageArgs&&) override {}
};

struct Host {
  tv::ModelBindings bindings;
  tv::AppModuleRuntime runtime{&bindings};
};
Host* g_host = nullptr;

std::atomic<uint64_t> g_business_service_lookups{0};

// The business events reported since QuenmarkHostForTestRecordReports.
std::mutex g_reports_mutex;
base::json::JsonValue g_reports(base::json::kJsonArray);

void RecordReport(int32_t type,
                  const std::string& code,
                  std::unordered_map<std::string, std::string>&& params) {
  if (type != 0)
    return;
  base::json::JsonValue event(base::json::kJsonObject);
  event.SetJsonObject("code", base::json::JsonValue(code));
  base::json::JsonValue values(base::json::kJsonObject);
  for (const auto& [key, value] : params)
    values.SetJsonObject(key, base::json::JsonValue(value));
  event.SetJsonObject("params", std::move(values));
  std::lock_guard<std::mutex> lock(g_reports_mutex);
  g_reports.AddaJsonObject(std::move(event));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool QuenmarkHostForTestStart() {
  // The loopers come with the library's start-up.
  if (g_host || !base::threading::LooperThread::MainLooper())
    return false;
  g_host = new Host();
  g_host->bindings.BindBizModel(
      tv::test::StandInBizModel<EchoModel>("kCommon"));
  g_host->bindings.BindViewModel(
      tv::RegisterViewModel<1, HostExampleViewModel>());
  // The chat page's view models, whose adapters the library registers.
  tv::Chat::RegisterChatModels(g_host->bindings);
  tv::Chat::RegisterChatViewModels(g_host->bindings);
  // The photo-correction view model, whose adapter the library registers.
  tv::PhotoCorrect::RegisterPhotoCorrectModels(g_host->bindings);
  // The photo-answer page's models and question list, whose adapters the
  // library registers.
  tv::PhotoAnswer::RegisterPhotoAnswerModels(g_host->bindings);
  // The picture-edit entry and the web view, whose adapters the library
  // registers.
  tv::AiPicEdit::RegisterAiPicEditModels(g_host->bindings);
  tv::Web::RegisterWebModels(g_host->bindings);
  tv::RegistryViewModelInstance(1,
                                tv::Example::ExampleViewModelWrapperInstance());
  tv::SetAppModuleRuntimeForTest(&g_host->runtime);
  // The runtime belongs to kevda's main looper, like the process-wide one.
  tv::RunOnMainLooperAndWait(FROM_HERE, [] { g_host->runtime.Init(""); });
  return true;
}

// Returns once every log line printed before the call is in the log file:
// the logger writes on a thread of its own, so a case that reads the files
// while the library runs would miss what is still queued.
__attribute__((visibility("default"))) void QuenmarkHostForTestFlushLog() {
  base::log::Flush();
}

// Ends the test's runtime and forgets its adapter; the host's UnInitKevda
// then ends the loopers.
__attribute__((visibility("default"))) void QuenmarkHostForTestStop() {
  if (!g_host)
    return;
  tv::RunOnMainLooperAndWait(FROM_HERE, [] { g_host->runtime.UnInit(); });
  tv::SetAppModuleRuntimeForTest(nullptr);
  tv::ViewModelWrappers().erase(1);
  delete g_host;
  g_host = nullptr;
}

// Every business service lookup answers null from here on, as in a library
// built without them, while the core services and the business models stay:
// the one way to reach each model's answer for a missing service through the
// exports. Before InitKevda only (the runtime's first lookups would make
// services already); false afterwards. The built-in registration runs once
// per process, so it cannot put the services back when the runtime is made.
// Each lookup is counted, so that a caller tells a method that looked for
// its service from one that needs none.
__attribute__((visibility("default"))) bool
QuenmarkHostForTestWithoutBusinessServices() {
  if (base::threading::LooperThread::MainLooper())
    return false;
  kevda::RegisterBuiltinServices();
  kevda::ServiceFactory missing;
  missing.make = []() -> std::shared_ptr<kevda::Service> {
    g_business_service_lookups.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  };
#define KEVDA_SERVICE_ROW(category, id)         \
  if ((category) == kevda::kBizServiceCategory) \
    kevda::internal::AddServiceFactory((category), (id), missing);
#define KEVDA_SERVICE(category, id, ns, Interface, Accessor) \
  KEVDA_SERVICE_ROW(category, id)
#define KEVDA_SERVICE_NO_ACCESSOR(category, id, ns, Interface) \
  KEVDA_SERVICE_ROW(category, id)
#include "idl/services/service_table.inc"
#undef KEVDA_SERVICE
#undef KEVDA_SERVICE_NO_ACCESSOR
#undef KEVDA_SERVICE_ROW
  return true;
}

// The business service lookups made since
// QuenmarkHostForTestWithoutBusinessServices, from any thread.
__attribute__((visibility("default"))) uint64_t
QuenmarkHostForTestBusinessServiceLookups() {
  return g_business_service_lookups.load(std::memory_order_relaxed);
}

// What a road against the host's own API peer needs: the peer's test CA
// trusted, and a signed-in user (the library asks nothing without one).
__attribute__((visibility("default"))) bool QuenmarkHostForTestTrustCa(
    const char* pem_path) {
  return pem_path && base::net::AddTrustedCaFile(pem_path);
}

__attribute__((visibility("default"))) bool QuenmarkHostForTestSignIn(
    const char* user_id,
    const char* token) {
  if (!user_id || !token)
    return false;
  base::variant::Variant info(base::variant::kVariantTypeMap);
  info["user_id"] = user_id;
  info["token"] = token;
  return tv::RunOnMainLooperAndWait(
      FROM_HERE, [info] { kevda::PlatformLoginSucceeded(info); });
}

__attribute__((visibility("default"))) bool QuenmarkHostForTestSignedIn(
    const char* token) {
  const std::string expected = token ? token : "";
  return tv::CallOnMainLooper<bool>(
      FROM_HERE,
      [&] { return kevda::utils::GetCurrentAccountToken() == expected; },
      false);
}

// Business events go to a recorder from now on, in place of the reporter;
// QuenmarkHostForTestReports answers them as a JSON array of {"code",
// "params"}, valid until the next call.
__attribute__((visibility("default"))) void QuenmarkHostForTestRecordReports() {
  kevda::MutableRuntimeHooks().report_event = &RecordReport;
}

__attribute__((visibility("default"))) const char*
QuenmarkHostForTestReports() {
  static std::string text;
  std::lock_guard<std::mutex> lock(g_reports_mutex);
  text = g_reports.ToCompactString();
  return text.c_str();
}

}  // extern "C"
