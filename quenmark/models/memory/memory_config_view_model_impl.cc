/*
 * Holds the memory switch and its configuration for a page and keeps them in step with kMemory.
 * OnCreate reads the configuration once and subscribes to its changes; after that a toggle only
 * sends a request, and the new state comes back through the change event. Calls and subscription
 * hang on async_scope_, which also marks whether the view model is in use: it is set in OnCreate
 * and empty after OnDispose.
 */
#include "quenmark/models/memory/memory_config_view_model_impl.h"

#include <utility>

#include "quenmark/models/memory/memory_log.h"
#include "quenmark/models/memory/memory_report.h"

#define MEMORY_CONFIG_LOG(level) \
  MEMORY_LOG("memory_config_view_model_impl", level)

namespace tv::Memory {
namespace {

constexpr char kFullCode[] = "OnPageMod#MemoryManagePage#main_mod#amount_max";

const char* Flag(bool value) {
  return value ? "1" : "0";
}

// One template serves the direct result, the asynchronous result and the event, which name these
// four fields alike.
template <typename From>
MemoryConfigResult ConfigOf(const From& from) {
  MemoryConfigResult config;
  config.enable = from.enable;
  config.is_full = from.is_full;
  config.description = from.description;
  config.more_info_url = from.more_info_url;
  return config;
}

}  // namespace

MemoryConfigViewModelImpl::MemoryConfigViewModelImpl() = default;
MemoryConfigViewModelImpl::~MemoryConfigViewModelImpl() = default;

// Gives a client only while the scope exists, so callers may dereference async_scope_ once they
// hold one.
std::optional<MemoryBizModelProxy> MemoryConfigViewModelImpl::Client(
    const char* what) {
  if (!async_scope_) {
    MEMORY_CONFIG_LOG(1) << what << " refused: the view model is disposed";
    return std::nullopt;
  }
  std::optional<MemoryBizModelProxy> client = MemoryBizModelProxy::Create();
  if (!client) {
    MEMORY_CONFIG_LOG(1) << what << ": kMemory not found";
  }
  return client;
}

void MemoryConfigViewModelImpl::OnCreate() {
  MemoryConfigViewModelStub::OnCreate();
  // Ends the old scope before the new one is made; assignment alone would build the new one first.
  async_scope_.reset();
  async_scope_ = std::make_unique<kevda::AsyncScope>();
  std::optional<MemoryBizModelProxy> client = Client("get memory config");
  if (!client)
    return;
  is_loading_->Set(true);
  auto direct = client->GetMemoryConfigDirect({});
  MemoryConfigResult config = direct ? ConfigOf(*direct) : MemoryConfigResult();
  is_loading_->Set(false);
  MEMORY_CONFIG_LOG(6) << "get memory config. enable: " << Flag(config.enable)
                       << " is_full: " << Flag(config.is_full);
  // Kept aside because config is moved away before the reports need them.
  const bool enable = config.enable;
  const bool is_full = config.is_full;
  config_result_->Set(std::move(config));
  // Subscribed after the first value is set, so that value cannot overwrite a newer one from an
  // event.
  client->SubscribeMemoryConfigChangedEvent(
      *async_scope_,
      [this](const MemoryBizModelStub::MemoryConfigChangedEvent& event) {
        OnMemoryConfigChangedEvent(event);
      });
  base::variant::Variant properties = Mv58(Flag(enable));
  MemorySwitchConfigReport("OnPageMod#MemoryManagePage#main_mod#null",
                           &properties);
  if (is_full)
    MemorySwitchConfigReport(kFullCode, nullptr);
}

void MemoryConfigViewModelImpl::OnDispose() {
  // The handlers hold a bare this, so their scope goes before the base class is disposed.
  async_scope_.reset();
  MemoryConfigViewModelStub::OnDispose();
}

void MemoryConfigViewModelImpl::HandleOpenSwitch(OpenSwitchArgs&&) {
  const bool enable = config_result_->value().enable;
  MEMORY_CONFIG_LOG(6) << "update memory switch. current enable: "
                       << Flag(enable);
  std::optional<MemoryBizModelProxy> client = Client("update memory switch");
  if (!client)
    return;
  // Set only once a client is there, as an early return would leave the loading sign on.
  is_loading_->Set(true);
  MemoryBizModelStub::UpdateMemoryConfigArgs args;
  args.enable = !enable;
  auto job = client->UpdateMemoryConfig(*async_scope_, std::move(args));
  // Success is shown by the configuration event that follows it; a failure
  // brings no event, so it is read here.
  job->OnResult(
      [this](const MemoryBizModelStub::UpdateMemoryConfigResult& result) {
        if (!result.success) {
          MEMORY_CONFIG_LOG(4)
              << "update memory switch failed, code: " << result.error.code;
          OnUpdateFailed();
        }
      });
  job->OnError([this](const kevda::GenericError&) {
    MEMORY_CONFIG_LOG(4) << "update memory switch failed";
    OnUpdateFailed();
  });
  // Reports the state asked for, whatever the outcome: with the switch on, args.enable is false
  // and "0" is reported.
  base::variant::Variant properties = Mv58(Flag(!enable));
  MemorySwitchConfigReport(
      "OnPageClick#MemoryManagePage#main_mod#memory_switch", &properties);
}

void MemoryConfigViewModelImpl::OnUpdateFailed() {
  is_loading_->Set(false);
  // The wished state was never stored, so this sets the last known configuration again.
  config_result_->Set(config_result_->value());
}

void MemoryConfigViewModelImpl::HandleGetMemoryConfig(GetMemoryConfigArgs&&) {
  std::optional<MemoryBizModelProxy> client = Client("get memory config");
  if (!client)
    return;
  // A failed read keeps the configuration already shown; neither outcome touches the loading sign.
  client->GetMemoryConfig(*async_scope_, {})
      ->OnResult(
          [this](const MemoryBizModelStub::GetMemoryConfigResult& result) {
            if (result.success)
              config_result_->Set(ConfigOf(result));
          });
}

void MemoryConfigViewModelImpl::OnMemoryConfigChangedEvent(
    const MemoryBizModelStub::MemoryConfigChangedEvent& event) {
  MEMORY_CONFIG_LOG(6) << "memory config changed. enable: "
                       << Flag(event.enable)
                       << " is_full: " << Flag(event.is_full);
  // Ends the loading begun by HandleOpenSwitch; changes made elsewhere arrive here too.
  is_loading_->Set(false);
  config_result_->Set(ConfigOf(event));
  if (event.is_full)
    MemorySwitchConfigReport(kFullCode, nullptr);
}

void MemoryConfigViewModelImpl::MemorySwitchConfigReport(
    const std::string& splicing_code,
    const base::variant::Variant* properties) {
  MEMORY_CONFIG_LOG(6) << "Do memory config report";
  ReportMemoryEvent(splicing_code, properties);
}

}  // namespace tv::Memory
