// The chat page's two hot paths through the generated view-model adapters.
//
// A 20 KB answer as a markdown state value becoming the page's callback text
// (the observer writes the record, wraps it under the state name, logs its
// size and keeps the text alive for the callback). The peer writes the same
// object with the base library alone.
//
// A Bind action text read into a fresh argument record and handed to the
// view model. The peer only parses the same text.
#include <string>

#include <benchmark/benchmark.h>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "quenmark/generated/chat/chat_view_model_wrappers.h"

namespace {

class MarkdownViewModel : public tv::Chat::ChatAMarkdownViewModelStub {
 public:
  void SetText(const std::string& text) {
    tv::Chat::MarkdownData data;
    data.markdown = text;
    data.version = ++version_;
    data.msg_id = "a1";
    markdown_->Set(std::move(data));
  }

 protected:
  void HandleBind(BindArgs&& args) override {
    benchmark::DoNotOptimize(args.entity_id);
  }
  void HandleUnBind(UnBindArgs&&) override {}

 private:
  int64_t version_ = 0;
};

std::string Answer() {
  std::string text;
  while (text.size() < 20 * 1024)
    text += "A line of an answer, with **markdown** and a `code` span.\n";
  return text;
}

void OnText(const char* json, void*) {
  benchmark::DoNotOptimize(json);
}

void BM_MarkdownStateToCallbackText(benchmark::State& state) {
  base::log::SetLogLevel(6);
  const std::string answer = Answer();
  MarkdownViewModel view_model;
  tv::IViewModelWrapper* wrapper =
      tv::Chat::ChatAMarkdownViewModelWrapperInstance();
  wrapper->ObserveState(&view_model, 1, 1, &OnText,
                        new tv::ArcDescriptor{nullptr, nullptr, nullptr});
  for (auto _ : state)
    view_model.SetText(answer);
  state.SetBytesProcessed(state.iterations() * answer.size());
}
BENCHMARK(BM_MarkdownStateToCallbackText);

void BM_MarkdownStateToCallbackTextPeer(benchmark::State& state) {
  const std::string answer = Answer();
  int64_t version = 0;
  for (auto _ : state) {
    base::json::JsonValue record(base::json::kJsonObject);
    record.SetJsonObject("markdown", base::json::JsonValue(answer));
    record.SetJsonObject(
        "version", base::json::JsonValue(static_cast<long long>(++version)));
    record.SetJsonObject("msg_id", base::json::JsonValue("a1"));
    base::json::JsonValue object(base::json::kJsonObject);
    object.SetJsonObject("markdown", std::move(record));
    std::string text = object.ToStyledString();
    OnText(text.c_str(), nullptr);
  }
  state.SetBytesProcessed(state.iterations() * answer.size());
}
BENCHMARK(BM_MarkdownStateToCallbackTextPeer);

const char kBind[] =
    R"({"conversation_id":"7a3f0c1e-2b4d-4e8f-9a6b-1c2d3e4f5a6b",)"
    R"("msg_id":"b1c2d3e4-f5a6-4b7c-8d9e-0f1a2b3c4d5e",)"
    R"("content_index":"0","entity_id":3})";

void BM_ActionTextToViewModel(benchmark::State& state) {
  base::log::SetLogLevel(6);
  MarkdownViewModel view_model;
  tv::IViewModelWrapper* wrapper =
      tv::Chat::ChatAMarkdownViewModelWrapperInstance();
  const std::string text = kBind;
  for (auto _ : state) {
    bool handled = wrapper->HandleVmAction(
        &view_model, tv::Chat::ChatAMarkdownViewModelStub::kActionBind, text);
    benchmark::DoNotOptimize(handled);
  }
}
BENCHMARK(BM_ActionTextToViewModel);

void BM_ActionTextToViewModelPeer(benchmark::State& state) {
  const std::string text = kBind;
  for (auto _ : state) {
    base::json::JsonValue value;
    benchmark::DoNotOptimize(value.ParseFromJson(text, text.size()));
  }
}
BENCHMARK(BM_ActionTextToViewModelPeer);

}  // namespace
