// kChat on the two paths the chat page leans on.
//
// A listener call becoming its event: the text edit that every streamed
// chunk of an answer makes, reported to the model and fired to 1, 10 and 100
// subscribers. The peer fires the same event record straight through the
// model framework to as many subscribers, so the difference is what the
// model adds (reading the report, building the record).
//
// GetConversationMessages of a conversation of 1,000 messages on the running
// stack, from the host thread as the pages call it (hop to kevda's main
// looper included). The peer makes the same hop and converts the same
// messages without the model's log lines.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/log/log.h"
#include "bench/quenmark/private_stack_for_bench.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/chat/chat_message.h"
#include "kevda/services/chat/mutable_message_content.h"
#include "kevda/services/chat/protocols/entity_object.h"
#include "kevda/services/conversation/chat_conversation.h"
#include "kevda/services/conversation/chat_conversation_manager.h"
#include "kevda/services/conversation/conversation_service.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/models/chat/chat_biz_model_impl.h"
#include "quenmark/models/chat/chat_message_records.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"

namespace {

using Stub = tv::Chat::ChatBizModelStub;

std::unique_ptr<kevda::ChatMessage> TextMessage(const std::string& conv,
                                                const std::string& id) {
  std::unique_ptr<kevda::ChatMessage> message =
      kevda::MakeChatMessage(conv, id);
  auto content = kevda::MutableMessageContent::Create(conv);
  std::unique_ptr<kevda::BaseEntityObject> object =
      kevda::BaseEntityObject::CreateFromJson(
          R"({"type":"text","msg":"an answer of a few words"})");
  content->Append(kevda::ChatMessageEntity::From(object.get()));
  message->AppendContent(std::move(content));
  return message;
}

// A model and a conversation of their own, without loopers: with no main
// looper the model's thread check lets the caller through.
class EventBench {
 public:
  EventBench() : conversation_("bench") {
    conversation_.AppendChatMessage(TextMessage("bench", "a1"));
    message_ = conversation_.FindChatMessage("a1", nullptr);
    model_ = std::make_shared<tv::Chat::ChatBizModelImpl>();
    model_->SetType("kChat");
    peer_ = std::make_shared<PeerModel>();
  }

  void Subscribe(int count, int64_t* seen) {
    tv::Chat::ChatBizModelProxy client(model_.get());
    for (int i = 0; i < count; ++i) {
      client.SubscribeChatMessageEntityTextUpdateEvent(
          scope_, [seen](const Stub::ChatMessageEntityTextUpdateEvent& e) {
            *seen += e.start;
          });
      peer_->Subscribe<Stub::ChatMessageEntityTextUpdateEvent>(
          scope_, Stub::kEventChatMessageEntityTextUpdateEvent,
          [seen](const Stub::ChatMessageEntityTextUpdateEvent& e) {
            *seen += e.start;
          });
    }
  }

  void Report(int64_t start) {
    model_->OnChatMessageEntityTextUpdate(&conversation_, 0, message_, 0,
                                          nullptr, 0, start, 0, "chunk", start,
                                          nullptr);
  }

  void Peer(int64_t start) {
    Stub::ChatMessageEntityTextUpdateEvent event;
    event.conversation_id = "bench";
    event.msg_idx = 0;
    event.msg_id = message_->GetLocalId();
    event.start = start;
    event.insert_text = "chunk";
    event.text_extra = start;
    peer_->Fire(std::move(event));
  }

 private:
  class PeerModel : public kevda::TypeModel {
   public:
    void Fire(Stub::ChatMessageEntityTextUpdateEvent&& event) {
      FireEvent(Stub::kEventChatMessageEntityTextUpdateEvent,
                std::make_unique<Stub::ChatMessageEntityTextUpdateEvent>(
                    std::move(event)));
    }

   protected:
    std::unique_ptr<kevda::TypedActionResult> OnInvokeCall(
        int,
        kevda::TypedActionArgs&&) override {
      return nullptr;
    }
  };

  kevda::ChatConversationImpl conversation_;
  kevda::IChatMessage* message_ = nullptr;
  std::shared_ptr<tv::Chat::ChatBizModelImpl> model_;
  std::shared_ptr<PeerModel> peer_;
  kevda::AsyncScope scope_;
};

void BM_ChatListenerCallToEvent(benchmark::State& state) {
  EventBench bench;
  int64_t seen = 0;
  bench.Subscribe(static_cast<int>(state.range(0)), &seen);
  int64_t start = 0;
  for (auto _ : state)
    bench.Report(++start);
  benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_ChatListenerCallToEvent)->Arg(1)->Arg(10)->Arg(100);

void BM_PeerFireEvent(benchmark::State& state) {
  EventBench bench;
  int64_t seen = 0;
  bench.Subscribe(static_cast<int>(state.range(0)), &seen);
  int64_t start = 0;
  for (auto _ : state)
    bench.Peer(++start);
  benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_PeerFireEvent)->Arg(1)->Arg(10)->Arg(100);

// The started stack, with one conversation of 1,000 messages.
class Stack {
 public:
  Stack() {
    tv::RunOnMainLooperAndWait(FROM_HERE, [] {
      kevda::ChatConversation* conversation =
          kevda::ChatConversationManager::GetInstance()
              ->GetOrCreateConversation("long");
      for (int i = 0; i < 1000; ++i)
        conversation->AppendChatMessage(
            TextMessage("long", "m" + std::to_string(i)));
    });
  }

 private:
  bench::PrivateStack stack_;
};

Stack& TheStack() {
  static Stack* stack = new Stack();
  return *stack;
}

void BM_GetConversationMessages1000(benchmark::State& state) {
  TheStack();
  for (auto _ : state) {
    size_t count = 0;
    tv::RunOnMainLooperAndWait(FROM_HERE, [&] {
      std::optional<tv::Chat::ChatBizModelProxy> client =
          tv::Chat::ChatBizModelProxy::Create();
      if (!client)
        std::abort();
      Stub::GetConversationMessagesArgs args;
      args.conversation_id = "long";
      auto result = client->GetConversationMessages(std::move(args));
      count = result ? result->messages.size() : 0;
    });
    if (count != 1000)
      std::abort();
  }
}
BENCHMARK(BM_GetConversationMessages1000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_PeerConvertMessages1000(benchmark::State& state) {
  TheStack();
  for (auto _ : state) {
    size_t count = 0;
    tv::RunOnMainLooperAndWait(FROM_HERE, [&] {
      std::vector<kevda::IChatMessage*> views =
          kevda::QueryConversationService()->GetConversationChatMessages(
              "long");
      std::vector<tv::Chat::Message> messages;
      messages.reserve(views.size());
      for (kevda::IChatMessage* view : views)
        tv::Chat::GetMessageData(*view, messages.emplace_back());
      count = messages.size();
    });
    if (count != 1000)
      std::abort();
  }
}
BENCHMARK(BM_PeerConvertMessages1000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
