// The chat view models on the two paths a streaming chat page leans on.
//
// One streamed edit reaching the page: an answer grows to 20 KB in 2,000
// edits of 10 bytes, each made on the message model's content and carried by
// kChat to a bound answer markdown view model with one observer. The peer
// makes the same edits with no view model bound, so the difference is the
// view model's share per edit (copying the text, setting the state).
//
// Activating a chat list over a conversation of 1,000 messages (500
// questions, 500 answers). The peer reads the same messages through kChat
// once, which activation does too, beside the per-message lookups it adds.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/quenmark/private_stack_for_bench.h"
#include "kevda/services/chat/chat_message.h"
#include "kevda/services/chat/mutable_message_content.h"
#include "kevda/services/chat/protocols/entity_object.h"
#include "kevda/services/conversation/chat_conversation_manager.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/models/chat/chat_a_markdown_view_model_impl.h"
#include "quenmark/models/chat/chat_list_view_model_impl.h"
#include "quenmark/platform/desktop/main_looper_call.h"

namespace {

constexpr int kEdits = 2000;
constexpr int kMessages = 1000;

// Appended rather than concatenated with a literal, which GCC 12 at -O2
// flags with a false -Wrestrict.
std::string Numbered(const char* prefix, int n) {
  std::string text(prefix);
  text += std::to_string(n);
  return text;
}

std::unique_ptr<kevda::ChatMessage> Message(
    const std::string& conv,
    const std::string& id,
    bool question,
    uint64_t time,
    kevda::MutableMessageContent** out) {
  std::unique_ptr<kevda::ChatMessage> message =
      kevda::MakeChatMessage(conv, id);
  message->SetSpeaker(question ? "human" : "ai");
  message->SetCreateTime(time);
  auto content = kevda::MutableMessageContent::Create(conv);
  std::unique_ptr<kevda::BaseEntityObject> object =
      kevda::BaseEntityObject::CreateFromJson(R"({"type":"text","msg":""})");
  content->Append(kevda::ChatMessageEntity::From(object.get()));
  if (out)
    *out = content.get();
  message->AppendContent(std::move(content));
  return message;
}

// The started stack, with the list's conversation of 1,000 messages.
class Stack {
 public:
  Stack() {
    tv::RunOnMainLooperAndWait(FROM_HERE, [] {
      kevda::ChatConversation* conversation =
          kevda::ChatConversationManager::GetInstance()
              ->GetOrCreateConversation("long");
      for (int i = 0; i < kMessages; ++i) {
        // A question every other message, some a few minutes apart.
        conversation->AppendChatMessage(
            Message("long", Numbered("m", i), i % 2 == 0,
                    1000000 + static_cast<uint64_t>(i) * 40, nullptr));
      }
    });
  }

 private:
  bench::PrivateStack stack_;
};

Stack& TheStack() {
  static Stack* stack = new Stack();
  return *stack;
}

class BenchMarkdown : public tv::Chat::ChatAMarkdownViewModelImpl {
 public:
  void Bind(const std::string& conv, const std::string& msg_id) {
    BindArgs args;
    args.conversation_id = conv;
    args.msg_id = msg_id;
    HandleBind(std::move(args));
    markdown_->Observe(1, [this](const tv::Chat::MarkdownData& value) {
      observed_bytes += value.markdown.size();
    });
  }
  size_t observed_bytes = 0;
};

class BenchList : public tv::Chat::ChatListViewModelImpl {
 public:
  size_t Activate(const std::string& conv) {
    ActiveArgs args;
    args.conversation_id = conv;
    HandleActive(std::move(args));
    return metadata_list_->GetValue().metadata_list.size();
  }
};

// One answer grown to 20 KB in kEdits edits, all in one main-looper task;
// the figure is the time per edit.
void GrowAnswer(benchmark::State& state, bool bound) {
  TheStack();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string conv = Numbered("md", round++);
    kevda::MutableMessageContent* content = nullptr;
    std::shared_ptr<BenchMarkdown> markdown;
    tv::RunOnMainLooperAndWait(FROM_HERE, [&] {
      kevda::ChatConversationManager::GetInstance()
          ->GetOrCreateConversation(conv)
          ->AppendChatMessage(Message(conv, "a1", false, 1, &content));
      if (bound) {
        markdown = std::make_shared<BenchMarkdown>();
        markdown->Bind(conv, "a1");
      }
    });
    state.ResumeTiming();
    tv::RunOnMainLooperAndWait(FROM_HERE, [&] {
      int64_t length = 0;
      for (int i = 0; i < kEdits; ++i) {
        content->UpdateMessageEntityText(0, length, 0, "ten bytes ");
        length += 10;
      }
    });
    state.PauseTiming();
    tv::RunOnMainLooperAndWait(FROM_HERE, [&] {
      if (bound && markdown->observed_bytes == 0)
        std::abort();
      markdown.reset();
      kevda::ChatConversationManager::GetInstance()->DestroyConversation(conv);
    });
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEdits);
}

void BM_MarkdownEditBoundOneObserver(benchmark::State& state) {
  GrowAnswer(state, true);
}
BENCHMARK(BM_MarkdownEditBoundOneObserver)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PeerEditWithoutViewModel(benchmark::State& state) {
  GrowAnswer(state, false);
}
BENCHMARK(BM_PeerEditWithoutViewModel)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ActivateChatList1000(benchmark::State& state) {
  TheStack();
  std::shared_ptr<BenchList> list;
  tv::RunOnMainLooperAndWait(FROM_HERE,
                             [&] { list = std::make_shared<BenchList>(); });
  for (auto _ : state) {
    size_t items = 0;
    tv::RunOnMainLooperAndWait(FROM_HERE,
                               [&] { items = list->Activate("long"); });
    if (items < kMessages)
      std::abort();
  }
  tv::RunOnMainLooperAndWait(FROM_HERE, [&] { list.reset(); });
}
BENCHMARK(BM_ActivateChatList1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PeerReadMessages1000(benchmark::State& state) {
  TheStack();
  for (auto _ : state) {
    size_t count = 0;
    tv::RunOnMainLooperAndWait(FROM_HERE, [&] {
      std::optional<tv::Chat::ChatBizModelProxy> client =
          tv::Chat::ChatBizModelProxy::Create();
      if (!client)
        std::abort();
      tv::Chat::ChatBizModelStub::GetConversationMessagesArgs args;
      args.conversation_id = "long";
      auto result = client->GetConversationMessages(std::move(args));
      count = result ? result->messages.size() : 0;
    });
    if (count != kMessages)
      std::abort();
  }
}
BENCHMARK(BM_PeerReadMessages1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
