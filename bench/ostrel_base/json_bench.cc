// JSON text -> Variant -> JSON text for the two shapes the client handles
// most: one streamed chat event (~2 KB) and a page of messages (~200 KB).

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json_convert.h"
#include "base/json/json_value.h"
#include "base/variant/variant.h"

namespace {

using base::json::JsonStrToVariant;
using base::json::JsonValue;
using base::json::VariantToJsonStr;
using base::variant::Variant;

// Markdown the way answers arrive: headings, lists, code, links, mixed
// scripts and emoji.
std::string MarkdownText(int index, int paragraphs) {
  // The index reaches only the heading and p only the paragraph number and the link's id, so two
  // texts with the same paragraph count differ in length by no more than their digits. Each
  // paragraph carries line breaks and double quotes, which JSON must escape, next to multi-byte
  // UTF-8.
  std::string text = "## 回答 " + std::to_string(index) + " — Überblick 📋\n\n";
  for (int p = 0; p < paragraphs; ++p) {
    text += "这是第" + std::to_string(p + 1) +
            "段：模型会先分析问题，然后给出**结构化**的回答。Here is a `code` "
            "span, "
            "a [link](https://example.com/docs?id=" +
            std::to_string(p) +
            "&lang=zh-CN) and some *emphasis* 😀.\n\n"
            "- 要点一：性能 \"fast\" path\n- 要点二：稳定性\n\n"
            "```cpp\nint main() { return 0; }\n```\n\n";
  }
  return text;
}

JsonValue Entity(const char* kind, int start, int end) {
  JsonValue entity;
  entity.SetJsonObject("kind", kind);
  entity.SetJsonObject("start", start);
  entity.SetJsonObject("end", end);
  entity.SetJsonObject("url", "https://example.com/a?b=c&d=%E4%B8%AD");
  return entity;
}

// One server-sent event of a streamed answer.
std::string ChatEvent() {
  // The event is built from the leaves up: each child is complete before it is handed to its
  // parent, so the text doesn't depend on whether a later change to the child would still show
  // there.
  JsonValue content;
  content.SetJsonObject("type", "markdown");
  content.SetJsonObject("text", MarkdownText(1, 5));
  JsonValue entities(base::json::kJsonArray);
  entities.AddaJsonObject(Entity("link", 120, 168));
  entities.AddaJsonObject(Entity("code", 90, 96));
  content.SetJsonObject("entities", entities);

  JsonValue usage;
  usage.SetJsonObject("prompt_tokens", 1834);
  usage.SetJsonObject("completion_tokens", 412);
  usage.SetJsonObject("cache_ratio", 0.372);

  JsonValue suggestions(base::json::kJsonArray);
  suggestions.AddaJsonObject("继续解释第二点");
  suggestions.AddaJsonObject("Show me an example");

  JsonValue data;
  // The ids are strings, so a reader takes its string path for them. As numbers, these 19 digits
  // would lie far beyond 2^53, where a double no longer holds every integer.
  data.SetJsonObject("conversation_id", "7354829103847562910");
  data.SetJsonObject("message_id", "7354829103847563011");
  data.SetJsonObject("section_id", "7354829103847560001");
  data.SetJsonObject("seq", 17);
  data.SetJsonObject("role", "assistant");
  data.SetJsonObject("is_finish", false);
  // The value doesn't fit 32 bits; the braces fix the argument's type as int64_t whatever type the
  // platform gives the literal.
  data.SetJsonObject("created_at", int64_t{1734422400123});
  data.SetJsonObject("content", content);
  data.SetJsonObject("usage", usage);
  data.SetJsonObject("suggestions", suggestions);

  JsonValue event;
  event.SetJsonObject("event", "message");
  event.SetJsonObject("id", "evt-0017");
  event.SetJsonObject("data", data);
  return event.ToCompactString();
}

// One page of a conversation's history.
std::string MessagePage() {
  JsonValue messages(base::json::kJsonArray);
  // The remainders of i vary the messages in a fixed pattern, so the page is the same in every
  // run: even i is the user and odd i the assistant, 20 messages (0, 5, ... 95) have a file, and
  // 15 (0, 7, ... 98) are liked.
  for (int i = 0; i < 100; ++i) {
    JsonValue sender;
    sender.SetJsonObject("id", int64_t{100000 + i % 2});
    sender.SetJsonObject("name", i % 2 ? "助手" : "Ana María");
    sender.SetJsonObject("avatar", "https://cdn.example.com/avatar/" +
                                       std::to_string(i % 2) + ".png");
    // Set on the message even when nothing is added, so the page also holds 80 empty arrays.
    JsonValue attachments(base::json::kJsonArray);
    if (i % 5 == 0) {
      JsonValue file;
      file.SetJsonObject("name", "报告-" + std::to_string(i) + ".pdf");
      file.SetJsonObject("size", int64_t{1048576 + i});
      file.SetJsonObject("mime", "application/pdf");
      attachments.AddaJsonObject(file);
    }
    JsonValue message;
    // The sum is made in 64-bit integers before it becomes text, so the ids are exact and
    // distinct, ending in 3011 for the first message and 3110 for the last.
    message.SetJsonObject("message_id",
                          std::to_string(7354829103847563011 + i));
    message.SetJsonObject("index", i);
    message.SetJsonObject("role", i % 2 ? "assistant" : "user");
    message.SetJsonObject("content", MarkdownText(i, 6));
    message.SetJsonObject("sender", sender);
    message.SetJsonObject("attachments", attachments);
    message.SetJsonObject("created_at", int64_t{1734422400123} + i * 1000);
    message.SetJsonObject("liked", i % 7 == 0);
    // Dividing by 1000.0 keeps the fraction: the scores run from 0.5 to 0.599, whereas integer
    // division would give 0.5 for each message.
    message.SetJsonObject("score", 0.5 + i / 1000.0);
    messages.AddaJsonObject(message);
  }
  JsonValue data;
  data.SetJsonObject("messages", messages);
  data.SetJsonObject("has_more", true);
  data.SetJsonObject("cursor", "eyJvZmZzZXQiOjEwMH0=");
  JsonValue page;
  page.SetJsonObject("code", 0);
  page.SetJsonObject("message", "ok");
  page.SetJsonObject("data", data);
  return page.ToCompactString();
}

// Both texts are built on the first call, whichever is asked for, and later calls return the same
// strings. They are never freed, so the references stay valid until the process ends. The
// benchmarks call this before their loops, which keeps the building out of the timings. Any value
// but 0 selects the page.
const std::string& Document(int which) {
  static const std::string* const event = new std::string(ChatEvent());
  static const std::string* const page = new std::string(MessagePage());
  return which == 0 ? *event : *page;
}

// To be called after the timing loop, when iterations() holds the final count. It reads range(0),
// so a benchmark that uses it must be registered with an Arg. Throughput is based on the size of
// the JSON text from Document, also where the benchmark writes text rather than reads it.
void Label(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  state.SetLabel((state.range(0) == 0 ? "chat event " : "message page ") +
                 std::to_string(text.size()) + " bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

// The tree and the written text are created and destroyed in each pass, so the time includes
// freeing them.
void BM_JsonTextToVariantToJsonText(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Variant value = JsonStrToVariant(text);
    std::string written = VariantToJsonStr(value);
    benchmark::DoNotOptimize(written);
  }
  Label(state);
}
BENCHMARK(BM_JsonTextToVariantToJsonText)->Arg(0)->Arg(1);

void BM_JsonTextToVariant(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Variant value = JsonStrToVariant(text);
    benchmark::DoNotOptimize(value);
  }
  Label(state);
}
BENCHMARK(BM_JsonTextToVariant)->Arg(0)->Arg(1);

void BM_JsonTextToJsonValue(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A new value for each pass: no parse meets the contents of the one before, and tearing down
    // the tree is timed as well.
    JsonValue value;
    value.ParseFromJson(text, text.size());
    benchmark::DoNotOptimize(value);
  }
  Label(state);
}
BENCHMARK(BM_JsonTextToJsonValue)->Arg(0)->Arg(1);

// The peer of the two above: simdjson's own DOM parse of the same text, with
// its parser kept between documents and the text already padded.
void BM_SimdjsonDomParse(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  // simdjson may read beyond the end of its input, so it needs spare bytes there; this copy
  // provides them and is made once, before timing.
  simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    // The element only points into the parser's own storage, which the next parse overwrites, so
    // unlike the tree benchmarks no tree is freed here.
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) {
      state.SkipWithError("simdjson refused the document");
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      break;
    }
    benchmark::DoNotOptimize(root);
  }
  Label(state);
}
BENCHMARK(BM_SimdjsonDomParse)->Arg(0)->Arg(1);

// The floor under any reader built on simdjson's structural indexes: its
// first stage alone, which finds the structural characters and checks the
// UTF-8, with nothing read from them yet. What a reader takes beyond this is
// what its walk over the indexes (the DOM's tape, or a tree built straight
// from them) costs.
void BM_SimdjsonStructuralIndexing(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  // Calling stage1 directly bypasses parse(), which would otherwise make room for the document.
  // This call creates the implementation and an index buffer large enough for the text, so it must
  // come before the loop uses either.
  if (parser.allocate(padded.size()) != simdjson::SUCCESS) {
    state.SkipWithError("simdjson could not allocate");
    return;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(padded.data());
  for (auto _ : state) {
    if (parser.implementation->stage1(bytes, padded.size(),
                                      simdjson::stage1_mode::regular) !=
        simdjson::SUCCESS) {
      state.SkipWithError("simdjson refused the document");
      break;
    }
    // The count is what the stage leaves behind as its result; the indexes themselves stay in the
    // parser's buffer and are overwritten by the next pass.
    benchmark::DoNotOptimize(parser.implementation->n_structural_indexes);
  }
  Label(state);
}
BENCHMARK(BM_SimdjsonStructuralIndexing)->Arg(0)->Arg(1);

// Reads every value of a document the way a tree builder on simdjson's
// On-Demand front end would, building nothing: a full visit must be at
// least as cheap as the DOM parse for such a builder to beat the DOM and a
// walk of its tape. (Its strings and structural indexing run the same
// run-time chosen kernels as the DOM's.)
bool VisitAll(simdjson::ondemand::value value, size_t& seen) {
  namespace ondemand = simdjson::ondemand;
  // Asking for the type doesn't consume the value, so the getter chosen below can still read it.
  ondemand::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS)
    return false;
  // The total grows by one per value plus the unescaped length of each string and key, which gives
  // the caller a result that depends on the whole walk. For {"a":[1,"bc"]} that is 4 values, 2
  // bytes of string and 1 of key: 7.
  ++seen;
  switch (type) {
    case ondemand::json_type::array:
      for (auto item : value.get_array()) {
        ondemand::value element;
        if (item.get(element) != simdjson::SUCCESS || !VisitAll(element, seen))
          return false;
      }
      return true;
    case ondemand::json_type::object:
      for (auto field : value.get_object()) {
        std::string_view key;
        ondemand::value member;
        // The || chain fixes the order as key, value, then the descent into it, which suits a
        // front end that moves only forward through the text.
        if (field.unescaped_key().get(key) != simdjson::SUCCESS ||
            field.value().get(member) != simdjson::SUCCESS ||
            !VisitAll(member, seen))
          return false;
        seen += key.size();
      }
      return true;
    case ondemand::json_type::string: {
      std::string_view text;
      if (value.get_string().get(text) != simdjson::SUCCESS)
        return false;
      seen += text.size();
      return true;
    }
    case ondemand::json_type::number: {
      // Converts the digits to an integer or a double, so the cost of number parsing is part of
      // the visit.
      ondemand::number number;
      return value.get_number().get(number) == simdjson::SUCCESS;
    }
    case ondemand::json_type::boolean: {
      bool flag;
      return value.get_bool().get(flag) == simdjson::SUCCESS;
    }
    case ondemand::json_type::null:
      return value.is_null();
  }
  // Every case above returns, so only a type outside those six gets here, and it counts as a
  // failure.
  return false;
}

void BM_SimdjsonOnDemandVisit(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  simdjson::padded_string padded(text);
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    size_t seen = 0;
    simdjson::ondemand::document document;
    // simdjson hands out a document as a value only when its root is an array or object; both
    // texts have an object there. The value reads through the document and parser, so it is used
    // only while both are alive.
    simdjson::ondemand::value root;
    if (parser.iterate(padded).get(document) != simdjson::SUCCESS ||
        document.get_value().get(root) != simdjson::SUCCESS ||
        !VisitAll(root, seen)) {
      state.SkipWithError("simdjson refused the document");
      break;
    }
    benchmark::DoNotOptimize(seen);
  }
  Label(state);
}
BENCHMARK(BM_SimdjsonOnDemandVisit)->Arg(0)->Arg(1);

void BM_VariantToJsonText(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  // Parsed once, outside the loop, so that only the writing is timed.
  Variant value = JsonStrToVariant(text);
  for (auto _ : state) {
    std::string written = VariantToJsonStr(value);
    benchmark::DoNotOptimize(written);
  }
  Label(state);
}
BENCHMARK(BM_VariantToJsonText)->Arg(0)->Arg(1);

// Writing text that needs no escape: the page's messages with line breaks
// and quotes taken out of their markdown.
void BM_VariantToJsonTextEscapeFree(benchmark::State& state) {
  Variant messages(base::variant::kVariantTypeArray);
  for (int i = 0; i < 100; ++i) {
    std::string text = MarkdownText(i, 6);
    std::erase(text, '"');
    // Replaced rather than erased, so each line break still leaves one byte in the text; the
    // multi-byte characters stay as they are.
    std::replace(text.begin(), text.end(), '\n', ' ');
    Variant message;
    message.Set("message_id", std::to_string(7354829103847563011 + i));
    message.Set("content", std::move(text));
    messages.Add(std::move(message));
  }
  Variant page;
  page.Set("messages", std::move(messages));
  // One untimed write measures the output. Throughput here is thus per byte written, and since
  // there is no Arg to select a document, the label is set without Label.
  const int64_t size = static_cast<int64_t>(VariantToJsonStr(page).size());
  for (auto _ : state) {
    std::string written = VariantToJsonStr(page);
    benchmark::DoNotOptimize(written);
  }
  state.SetLabel(std::to_string(size) + " bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_VariantToJsonTextEscapeFree);

// Times the parse, the styled writing and the freeing of both results together; the bytes reported
// are those of the input text, not of the styled output.
void BM_JsonValueParseAndStyledText(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    JsonValue value;
    value.ParseFromJson(text, text.size(), 2, true);
    std::string written = value.ToStyledString();
    benchmark::DoNotOptimize(written);
  }
  Label(state);
}
BENCHMARK(BM_JsonValueParseAndStyledText)->Arg(0)->Arg(1);

}  // namespace
