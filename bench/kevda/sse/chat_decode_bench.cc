// Framing plus per-event decode of a streamed chat answer, the work the
// chat stream does on the compute looper: the stream file
// (make_chat_stream.py, path in SSE_CHAT_STREAM_FILE) is fed to the base
// event-stream parser in 16 KiB pieces, and every event whose data begins
// with "{" is read straight into the record of its "type" with simdjson's
// On-Demand API, without a general value tree. The counters "n_<type>" are
// the events per type, for comparison with another parser on the same file
// (sse_parser_compare.py).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/net/sse/sse_parser.h"

namespace {

// This file is built for AVX2 processors (bench/CMakeLists.txt), so the
// On-Demand API is the AVX2 kernel; checked at run time below.
namespace ondemand = simdjson::ondemand;
using namespace std::string_view_literals;
using ondemand::object;

struct TextRecord {
  std::string msg;
};
struct ThinkRecord {
  std::string content;
  int64_t status = 0;
};
struct ContinueStepRecord {
  std::string msg;
  int64_t icon_type = 0;
};
struct DeleteMsgRecord {
  std::string msg;
  std::vector<int64_t> indices;
};
struct SearchComponent {
  std::string component_id, msg, tool_call_name;
  int64_t state = 0;
};
struct DeepSearchRecord {
  std::vector<SearchComponent> contents;
};
struct SearchGuidRecord {
  std::vector<std::string> docs;
};
struct ImageRecord {
  std::string url, file_name, media_id, chat_record_id, doc_type, extra;
  int64_t size = 0, width = 0, height = 0;
};
struct ReplaceRecord {
  std::string replace, id, display;
  int64_t status = 0;
};
struct MetaRecord {
  std::string message_id, reply_id, trace_id, plugin_id, stop_reason,
      login_tips, button_attr, human_button_attr, security_tips,
      model_error_msg;
  int64_t index = 0, reply_index = 0, guide_id = 0, ic = 0,
          moderation_level = 0, tips_type = 0, model_error_code = 0;
  bool un_support_repeat = false, require_login = false, end_conv = false,
       revoke_qa_pair = false;
};

// Members of the wrong JSON type, or absent, keep the default.
void Read(object& o, const char* key, std::string* out) {
  std::string_view value;
  if (!o.find_field_unordered(key).get_string().get(value))
    out->assign(value);
}
void Read(object& o, const char* key, int64_t* out) {
  int64_t value;
  if (!o.find_field_unordered(key).get_int64().get(value))
    *out = value;
}
void Read(object& o, const char* key, bool* out) {
  bool value;
  if (!o.find_field_unordered(key).get_bool().get(value))
    *out = value;
}
// The JSON text of an object member.
void ReadRaw(object& o, const char* key, std::string* out) {
  object value;
  std::string_view raw;
  if (!o.find_field_unordered(key).get_object().get(value) &&
      !value.raw_json().get(raw))
    out->assign(raw);
}

// Reads one event's object into its record; the type text, or "" when the
// data is not an object with a string "type". One parser and one padded
// buffer serve the whole stream, so no event allocates for its document.
class ChatDecoder {
 public:
  // `readable`: how many bytes from `data.data()` on may be read (0 when
  // unknown). simdjson reads up to SIMDJSON_PADDING bytes past a document
  // (never using them): when the read buffer holds that much after the
  // event, it is decoded in place, otherwise from a copy.
  std::string_view Decode(std::string_view data, size_t readable) {
    ondemand::document doc;
    object o;
    simdjson::padded_string_view json;
    if (readable >= data.size() + simdjson::SIMDJSON_PADDING) {
      json = simdjson::padded_string_view(data.data(), data.size(), readable);
    } else {
      if (buffer_.size() < data.size() + simdjson::SIMDJSON_PADDING)
        buffer_.resize(data.size() + simdjson::SIMDJSON_PADDING);
      std::memcpy(buffer_.data(), data.data(), data.size());
      json = simdjson::padded_string_view(buffer_.data(), data.size(),
                                          buffer_.size());
    }
    if (parser_.iterate(json).get(doc) || doc.get_object().get(o))
      return {};
    std::string_view type;
    if (o.find_field_unordered("type").get_string().get(type))
      return {};
    type_.assign(type);
    type = type_;
    if (type == "text"sv || type == "step"sv || type == "security"sv) {
      text_ = {};
      Read(o, "msg", &text_.msg);
    } else if (type == "think"sv) {
      think_ = {};
      Read(o, "content", &think_.content);
      Read(o, "status", &think_.status);
    } else if (type == "continue_step"sv) {
      continue_ = {};
      Read(o, "msg", &continue_.msg);
      Read(o, "iconType", &continue_.icon_type);
    } else if (type == "deleteMsg"sv) {
      delete_ = {};
      Read(o, "msg", &delete_.msg);
      ondemand::array list;
      if (!o.find_field_unordered("deleteIndexList").get_array().get(list)) {
        for (auto element : list) {
          int64_t index;
          if (!element.get_int64().get(index))
            delete_.indices.push_back(index);
        }
      }
    } else if (type == "deepSearch"sv) {
      deep_ = {};
      ondemand::array list;
      if (!o.find_field_unordered("contents").get_array().get(list)) {
        for (auto element : list) {
          object c;
          if (element.get_object().get(c))
            continue;
          SearchComponent component;
          Read(c, "componentId", &component.component_id);
          Read(c, "msg", &component.msg);
          Read(c, "toolCallName", &component.tool_call_name);
          Read(c, "state", &component.state);
          deep_.contents.push_back(std::move(component));
        }
      }
    } else if (type == "searchGuid"sv) {
      guid_ = {};
      ondemand::array list;
      if (!o.find_field_unordered("docs").get_array().get(list)) {
        for (auto element : list) {
          object d;
          if (element.get_object().get(d))
            continue;
          std::string doc_id;
          Read(d, "docId", &doc_id);
          guid_.docs.push_back(std::move(doc_id));
        }
      }
    } else if (type == "image"sv) {
      image_ = {};
      Read(o, "url", &image_.url);
      Read(o, "fileName", &image_.file_name);
      Read(o, "size", &image_.size);
      Read(o, "width", &image_.width);
      Read(o, "height", &image_.height);
      Read(o, "mediaId", &image_.media_id);
      Read(o, "chatRecordId", &image_.chat_record_id);
      Read(o, "docType", &image_.doc_type);
      Read(o, "extra", &image_.extra);
    } else if (type == "replace"sv) {
      replace_ = {};
      object r;
      object value;
      std::string_view raw;
      if (!o.find_field_unordered("replace").get_object().get(value) &&
          !value.raw_json().get(raw)) {
        replace_.replace.assign(raw);
        inner_buffer_.assign(raw);
        inner_buffer_.resize(raw.size() + simdjson::SIMDJSON_PADDING);
        ondemand::document inner_doc;
        if (!inner_parser_
                 .iterate(inner_buffer_.data(), raw.size(),
                          inner_buffer_.size())
                 .get(inner_doc) &&
            !inner_doc.get_object().get(r)) {
          Read(r, "id", &replace_.id);
          Read(r, "display", &replace_.display);
          Read(r, "status", &replace_.status);
        }
      }
    } else if (type == "meta"sv) {
      meta_ = {};
      Read(o, "messageId", &meta_.message_id);
      Read(o, "index", &meta_.index);
      Read(o, "replyId", &meta_.reply_id);
      Read(o, "replyIndex", &meta_.reply_index);
      Read(o, "traceId", &meta_.trace_id);
      Read(o, "guideId", &meta_.guide_id);
      Read(o, "ic", &meta_.ic);
      Read(o, "unSupportRepeat", &meta_.un_support_repeat);
      Read(o, "pluginID", &meta_.plugin_id);
      Read(o, "stopReason", &meta_.stop_reason);
      Read(o, "moderationLevel", &meta_.moderation_level);
      Read(o, "requireLogin", &meta_.require_login);
      Read(o, "loginTips", &meta_.login_tips);
      Read(o, "endConv", &meta_.end_conv);
      ReadRaw(o, "buttonAttr", &meta_.button_attr);
      ReadRaw(o, "humanButtonAttr", &meta_.human_button_attr);
      Read(o, "revokeQAPair", &meta_.revoke_qa_pair);
      Read(o, "tipsType", &meta_.tips_type);
      Read(o, "securityTips", &meta_.security_tips);
      Read(o, "modelErrorCode", &meta_.model_error_code);
      Read(o, "modelErrorMsg", &meta_.model_error_msg);
    }
    return type_;
  }

  const TextRecord& text() const { return text_; }

 private:
  ondemand::parser parser_;
  // For the JSON text inside a "replace" member, while `parser_` still
  // iterates the outer document.
  ondemand::parser inner_parser_;
  std::string buffer_;
  std::string inner_buffer_;
  std::string type_;
  TextRecord text_;
  ThinkRecord think_;
  ContinueStepRecord continue_;
  DeleteMsgRecord delete_;
  DeepSearchRecord deep_;
  SearchGuidRecord guid_;
  ImageRecord image_;
  ReplaceRecord replace_;
  MetaRecord meta_;
};

const std::string& StreamFile() {
  static const std::string text = [] {
    const char* path = std::getenv("SSE_CHAT_STREAM_FILE");
    if (!path)
      return std::string();
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }();
  return text;
}

void BM_ChatStreamParseAndDecode(benchmark::State& state) {
  const std::string& stream = StreamFile();
  if (stream.empty()) {
    state.SkipWithError("SSE_CHAT_STREAM_FILE names no stream file");
    return;
  }
  const auto* kernel = simdjson::get_available_implementations()["haswell"];
  if (!kernel || !kernel->supported_by_runtime_system()) {
    state.SkipWithError("this processor lacks AVX2");
    return;
  }
  constexpr size_t kPiece = 16 << 10;
  // Counts events and decodes each object as the parser hands it out, in
  // the read buffer where it lies.
  class Reader final : public base::net::SSEEventVisitor {
   public:
    void OnEvent(const base::net::SSEEventView& event) override {
      ++total;
      if (event.data.empty() || event.data[0] != '{')
        return;
      // The data lies in the read buffer or, carried over from an earlier
      // read, in the parser's own storage.
      const auto at = reinterpret_cast<uintptr_t>(event.data.data());
      const auto begin = reinterpret_cast<uintptr_t>(read_begin);
      const size_t readable =
          at >= begin && at < begin + read_size ? begin + read_size - at : 0;
      const std::string_view type = decoder.Decode(event.data, readable);
      // A dozen types, nearly all "text": a short list beats a tree.
      auto it = std::find_if(counts.begin(), counts.end(),
                             [&](const auto& c) { return c.first == type; });
      if (it == counts.end())
        counts.emplace_back(std::string(type), 1);
      else
        ++it->second;
    }

    ChatDecoder decoder;
    const char* read_begin = nullptr;
    size_t read_size = 0;
    std::vector<std::pair<std::string, int64_t>> counts;
    size_t total = 0;
  };
  Reader reader;
  for (auto _ : state) {
    reader.counts.clear();
    reader.total = 0;
    auto parser = base::net::SSEParser::Standard();
    for (size_t pos = 0; pos < stream.size(); pos += kPiece) {
      const size_t size = std::min(kPiece, stream.size() - pos);
      // A network read fills a buffer of its own: only the piece is
      // readable.
      reader.read_begin = stream.data() + pos;
      reader.read_size = size;
      parser->Parse(stream.data() + pos, size, &reader);
    }
    benchmark::DoNotOptimize(reader.decoder.text().msg.data());
  }
  const size_t total = reader.total;
  const auto& counts = reader.counts;
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * total));
  state.counters["events"] = static_cast<double>(total);
  for (const auto& [type, count] : counts)
    state.counters["n_" + type] = static_cast<double>(count);
}
BENCHMARK(BM_ChatStreamParseAndDecode)->Unit(benchmark::kMillisecond);

}  // namespace
