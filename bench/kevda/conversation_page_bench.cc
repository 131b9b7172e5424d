// One detail page of 20 messages (about 200 KB) on its way into a held
// conversation of 2,000 messages: the reply read into records, the records
// turned into messages and merged. Beside it, the reply read into records
// alone, the part every consumer of the reply pays.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "kevda/services/chat/conversation_detail_records.h"
#include "kevda/services/conversation/chat_conversation.h"
#include "kevda/services/conversation/chat_conversation_manager.h"
#include "kevda/services/conversation/conversation_page_merge.h"
#include "kevda/services/conversation/fetched_messages.h"

namespace {

constexpr char kConv[] = "bench-conv";
constexpr int64_t kHeld = 2000;
constexpr int64_t kPage = 20;

// Answers carry even indexes; every message holds about 10 KB of text.
std::string RecordJson(int64_t index) {
  const bool answer = index % 2 == 0;
  const std::string text(10000, answer ? 'a' : 'q');
  return R"({"conversationId":"bench-conv","id":"s)" + std::to_string(index) +
         R"(","speaker":")" + (answer ? "ai" : "human") + R"(","index":)" +
         std::to_string(index) + R"(,"status":0,"suitable":[1],)" +
         R"("buttonAttr":[{"buttonId":"shareButton","isDisable":true}],)" +
         R"("speechesV2":[{"traceID":"t","content":[{"type":"text","msg":")" +
         text + R"("}]}]})";
}

std::string DetailReply(int64_t newest) {
  std::string convs;
  for (int64_t i = newest; i > newest - kPage; --i)
    convs += (convs.empty() ? "" : ",") + RecordJson(i);
  return R"({"hasMore":true,"endConv":false,"convs":[)" + convs + "]}";
}

std::vector<kevda::ChatMessageData> ReadRecords(const std::string& reply) {
  base::json::JsonValue json;
  json.ParseFromJson(reply, reply.size());
  const base::json::JsonValue& convs = json["convs"];
  std::vector<kevda::ChatMessageData> records;
  records.reserve(convs.Size());
  for (size_t i = 0; i < convs.Size(); ++i) {
    kevda::ChatMessageData record;
    if (kevda::ParseChatMessageData(convs[i], record))
      records.push_back(std::move(record));
  }
  return records;
}

kevda::ChatConversation* HeldConversation() {
  auto* manager = kevda::ChatConversationManager::GetInstance();
  kevda::ChatConversation* conversation = manager->CreateConversation(kConv);
  for (int64_t i = kPage + 1; i <= kPage + kHeld; ++i) {
    kevda::ChatMessageData record;
    record.conversation_id = kConv;
    record.message_id = "s" + std::to_string(i);
    record.message_index = i;
    record.speaker = i % 2 == 0 ? "ai" : "human";
    record.speeches.resize(1);
    kevda::FetchedMessageFields fields;
    fields.speaker = record.speaker;
    fields.server_id = record.message_id;
    fields.server_index = i;
    conversation->AppendChatMessage(kevda::BuildChatMessage(record, fields));
  }
  return conversation;
}

void MergePage(const std::string& reply,
               const kevda::LoadConversationOptions& options) {
  std::vector<kevda::ChatMessageData> page = ReadRecords(reply);
  std::vector<std::string> obsolete =
      kevda::FindObsoleteMessages(options, page);
  kevda::RemoveMessagesInMemory(kConv, obsolete);
  std::vector<std::unique_ptr<kevda::ChatMessage>> made;
  kevda::GenerateChatMessages(kConv, page, made);
  kevda::InsertMessagesToMemoryCache(kConv, made);
}

// The newest page again over a conversation that holds it: every message is
// refreshed in place.
void BM_NewestPageOverHeldConversation(benchmark::State& state) {
  HeldConversation();
  const std::string reply = DetailReply(kPage + kHeld);
  kevda::LoadConversationOptions options;
  options.conversation_id = kConv;
  options.limit = kPage;
  for (auto _ : state)
    MergePage(reply, options);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(reply.size()));
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_NewestPageOverHeldConversation)->Unit(benchmark::kMicrosecond);

// An older page the conversation does not hold: 20 new messages built and
// inserted before the held ones.
void BM_OlderPageIntoHeldConversation(benchmark::State& state) {
  const std::string reply = DetailReply(kPage);
  kevda::LoadConversationOptions options;
  options.conversation_id = kConv;
  options.limit = kPage;
  options.offset = kPage + 1;
  for (auto _ : state) {
    state.PauseTiming();
    kevda::ChatConversation* conversation = HeldConversation();
    state.ResumeTiming();
    MergePage(reply, options);
    benchmark::DoNotOptimize(conversation->GetChatMessageCount());
  }
}
BENCHMARK(BM_OlderPageIntoHeldConversation)->Unit(benchmark::kMicrosecond);

// The peer: only the reply read into records.
void BM_ReplyToRecordsOnly(benchmark::State& state) {
  const std::string reply = DetailReply(kPage + kHeld);
  for (auto _ : state)
    benchmark::DoNotOptimize(ReadRecords(reply));
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(reply.size()));
}
BENCHMARK(BM_ReplyToRecordsOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
