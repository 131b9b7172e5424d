// Stand-in models for a shell that binds this library in place of
// libquenmark.so (it carries libquenmark's code and exported functions).
// When the library is loaded it builds a module runtime whose rows named in
// SHELL_MODELS_FOR_TEST_ROWS (comma-separated model names, "vm1" for the
// example view model and "vm38" for the memory search view model, which
// the main window's pages may create) are bound to recording stand-ins ahead of
// the library's own bindings, and puts it in place of the process-wide runtime;
// InitKevda then starts it. Every call a stand-in receives is appended as
// one line "<model> <method> <arguments as JSON>" to the file named by
// SHELL_MODELS_FOR_TEST_RECORD.
//
// What the stand-ins answer:
//   any model, method 50       fires event args.event args.count times
//                              with {"seq": i}, in order; with
//                              args.payload, that payload instead
//   any model, asynchronous    {"echo": <arguments>} from the worker looper
//   any model, args.answer     that answer (synchronous calls)
//   kCommon 11, kBlurWindow 3  {"enable": true}
//   kZkv 1/2/3/10/11/12        an in-memory store (handle 7) that refuses
//                              to set the key "refused"
//   kDynamicManager 1          {"subscribe_id": 42}
//   kSignpost 7, 8             {"process_create_time": N} and
//                              {"is_cold_startup": B} when
//                              SHELL_MODELS_FOR_TEST_CREATE_TIME (N) and
//                              SHELL_MODELS_FOR_TEST_COLD ("1" true, else
//                              false) are set
//   anything else              true, nothing written
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include "base/json/json_convert.h"
#include "base/threading/looper.h"
#include "kevda/framework/mvvm/model.h"
#include "quenmark/generated/example/example_view_model_wrappers.h"
#include "quenmark/generated/example/example_view_models.h"
#include "quenmark/generated/memory/memory_view_models.h"
#include "quenmark/module_runtime/app_module_runtime.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/module_runtime_access_for_test.h"

namespace {

using kevda::Variant;

std::mutex g_record_mutex;

void Record(std::string_view model, int method, const Variant* args) {
  const char* path = std::getenv("SHELL_MODELS_FOR_TEST_RECORD");
  if (!path || !*path)
    return;
  std::string line = std::string(model) + " " + std::to_string(method) + " " +
                     (args ? base::json::VariantToJsonStr(*args) : "null") +
                     "\n";
  std::lock_guard<std::mutex> lock(g_record_mutex);
  if (FILE* file = std::fopen(path, "a")) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
  }
}

Variant Map(std::initializer_list<std::pair<const char*, Variant>> members) {
  base::variant::VariantMap map;
  for (const auto& [key, value] : members)
    map.emplace_back(key, value);
  return Variant(std::move(map));
}

class RecordingModel : public kevda::BaseModel {
 public:
  bool OnCall(int action, const Variant* args, Variant* result) override {
    Record(type(), action, args);
    if (action == 50 && args) {
      int64_t count = args->GetInteger("count");
      unsigned event = static_cast<unsigned>(args->GetInteger("event"));
      const Variant* given = args->IsMap() && args->Has("payload")
                                 ? &args->Get("payload")
                                 : nullptr;
      for (int64_t i = 0; i < count; ++i) {
        Variant payload = given ? *given : Map({{"seq", Variant(i)}});
        FireEvent(event, &payload);
      }
      return true;
    }
    if (type() == "kZkv" && action == 2 && args &&
        args->GetString("key") == "refused") {
      return false;
    }
    Variant answer = Answer(action, args);
    if (result && !answer.IsNull())
      *result = std::move(answer);
    return true;
  }

 protected:
  bool OnAsyncCall(int action,
                   const Variant* args,
                   ResultCallback callback,
                   std::shared_ptr<base::CancellationToken>) override {
    Record(type(), action, args);
    // {"drop": true}: taken, and the callback let go uncalled.
    if (args && args->IsMap() && args->Has("drop"))
      return true;
    auto worker = base::threading::LooperThread::WorkerLooper();
    if (!worker)
      return false;
    worker->PostTask(
        FROM_HERE,
        [callback = std::move(callback),
         answer = Map({{"echo", args ? *args : Variant()}})]() mutable {
          callback(std::move(answer));
        });
    return true;
  }

 private:
  Variant Answer(int action, const Variant* args) {
    std::string_view model = type();
    if (args && args->IsMap() && args->Has("answer"))
      return args->Get("answer");
    if ((model == "kCommon" && action == 11) ||
        (model == "kBlurWindow" && action == 3)) {
      return Map({{"enable", Variant(true)}});
    }
    if (model == "kDynamicManager" && action == 1)
      return Map({{"subscribe_id", Variant(int64_t{42})}});
    if (model == "kSignpost" && action == 7) {
      if (const char* time = std::getenv("SHELL_MODELS_FOR_TEST_CREATE_TIME"))
        return Map(
            {{"process_create_time",
              Variant(static_cast<int64_t>(std::strtoll(time, nullptr, 10)))}});
    }
    if (model == "kSignpost" && action == 8) {
      if (const char* cold = std::getenv("SHELL_MODELS_FOR_TEST_COLD"))
        return Map({{"is_cold_startup", Variant(std::string(cold) == "1")}});
    }
    if (model == "kZkv") {
      std::string key = args ? args->GetString("key") : std::string();
      switch (action) {
        case 1:
          return Map({{"value", Variant(int64_t{7})}});
        case 2:
          store_[key] = args->GetString("value");
          break;
        case 3: {
          auto found = store_.find(key);
          return Map({{"value", Variant(found == store_.end()
                                            ? args->GetString("default")
                                            : found->second)}});
        }
        case 10:
          return Map({{"value", Variant(store_.count(key) != 0)}});
        case 11:
          store_.erase(key);
          break;
      }
    }
    return Variant();
  }

  std::map<std::string, std::string> store_;
};

// The example view model; each message it is sent is recorded with the page
// state it had then, and its end is recorded too.
class RecordingExampleViewModel : public tv::Example::ExampleViewModelStub {
 protected:
  void HandleSendMessage(SendMessageArgs&& args) override {
    Variant state =
        Map({{"message", Variant(args.message)},
             {"page_state",
              Variant(static_cast<int64_t>(page_lifecycle_state()))}});
    Record("vm1", 0, &state);
  }
  void HandleDeleteMessage(DeleteMessageArgs&&) override {}
  void HandlePickImage(PickImageArgs&&) override {}
  void OnDispose() override { Record("vm1", -1, nullptr); }
};

// The memory search view model; each search it is sent is recorded with
// the page state it had then (as "vm38 0 {keyword, page_state}"), and its
// end is recorded too.
class RecordingMemorySearchViewModel
    : public tv::Memory::MemorySearchViewModelStub {
 public:
  static constexpr char kRow[] = "vm38";
  static_assert(kViewModelTypeId == 38);

 protected:
  void HandleSearch(SearchArgs&& args) override {
    Variant state =
        Map({{"keyword", Variant(args.keyword)},
             {"page_state",
              Variant(static_cast<int64_t>(page_lifecycle_state()))}});
    Record(kRow, kActionSearch, &state);
  }
  void HandleLoadMore(LoadMoreArgs&&) override {}
  void HandleRefresh(RefreshArgs&&) override {}
  void HandleDeleteMemory(DeleteMemoryArgs&&) override {}
  void HandleCancelSearch(CancelSearchArgs&&) override {}
  void OnDispose() override { Record(kRow, -1, nullptr); }
};

struct Host {
  tv::ModelBindings bindings;
  tv::AppModuleRuntime runtime{&bindings};
};

bool Named(const std::string& rows, std::string_view name) {
  std::stringstream list(rows);
  std::string row;
  while (std::getline(list, row, ',')) {
    if (row == name)
      return true;
  }
  return false;
}

__attribute__((constructor)) void InstallShellModelsForTest() {
  const char* rows_env = std::getenv("SHELL_MODELS_FOR_TEST_ROWS");
  std::string rows = rows_env ? rows_env : "";
  static Host* host = new Host();  // lives until the process ends
  // The rows' own names: the provider keeps views of them.
  static constexpr const char* kModels[] = {
      "kCommon",   "kBlurWindow",     "kAnalytics",
      "kSignpost", "kWindowState",    "kUploadLog",
      "kZkv",      "kDynamicManager", "kUpdate"};
  for (const char* model : kModels) {
    if (Named(rows, model))
      host->bindings.BindBizModel({model, [model] {
                                     auto made =
                                         std::make_shared<RecordingModel>();
                                     made->SetType(model);
                                     return std::shared_ptr<kevda::Model>(made);
                                   }});
  }
  if (Named(rows, "vm1")) {
    host->bindings.BindViewModel(
        tv::RegisterViewModel<1, RecordingExampleViewModel>());
    tv::RegistryViewModelInstance(
        1, tv::Example::ExampleViewModelWrapperInstance());
  }
  if (Named(rows, RecordingMemorySearchViewModel::kRow)) {
    host->bindings.BindViewModel(
        tv::RegisterViewModel<RecordingMemorySearchViewModel>());
  }
  tv::RegisterBuiltinModels(host->bindings);
  tv::SetAppModuleRuntimeForTest(&host->runtime);
}

}  // namespace
