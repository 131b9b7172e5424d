// The body of a directed push from the long connection (a protobuf
// DirectedPush), handed to the push service as the connection hands it.
//
// Contract: every push reports exactly one quality event, with the push's
// type, or 0 for a body that does not decode; a delegate of the push's type
// gets the push only when the body decodes (never a half-decoded one): a
// JSON delegate only when the content is JSON, with that value, a raw
// delegate the content byte for byte; no delegate of another type gets it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "base/threading/looper.h"
#include "fuzz_check.h"
#include "google/protobuf/stubs/logging.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/services/server_push/pb/directed.pb.h"
#include "kevda/services/server_push/server_push_service_impl.h"
#include "kevda/util/report_util.h"

namespace {

using kevda::server_push::JsonDataPushDelegate;
using kevda::server_push::RawDataPushDelegate;
using kevda::server_push::ServerPushServiceImpl;

struct Seen {
  int pushes = 0;
  uint32_t type = 0;
  std::string raw;
  base::json::JsonValue json;
};

class RawSink : public RawDataPushDelegate {
 public:
  void OnPushResult(uint32_t type, const std::string& content) override {
    ++seen.pushes;
    seen.type = type;
    seen.raw = content;
  }
  Seen seen;
};

class JsonSink : public JsonDataPushDelegate {
 public:
  void OnPushResult(uint32_t type,
                    const base::json::JsonValue& content) override {
    ++seen.pushes;
    seen.type = type;
    seen.json = content;
  }
  Seen seen;
};

int g_reports = 0;
std::string g_reported_type;

// The types the sinks take: JSON for 1 and 2, raw for 3 and 4.
constexpr uint32_t kJsonTypes[] = {1, 2};
constexpr uint32_t kRawTypes[] = {3, 4};

struct Stand {
  Stand() {
    // The service logs every push; with no log thread to drain them the lines
    // would only pile up, and the fuzzer would measure the logger.
    base::log::SetLogLevel(-1);
    // So does protobuf, for every text field that is not UTF-8.
    google::protobuf::SetLogHandler(nullptr);
    base::threading::LooperOptions options{true, false, false, false,
                                           true, false, 1};
    base::threading::LooperThread::InitializeLoopers("push_fuzz", options);
    kevda::MutableRuntimeHooks().report_event =
        [](int32_t, const std::string&, kevda::utils::ReportParams&& params) {
          ++g_reports;
          g_reported_type = params["MV501"];
        };
    service = std::make_shared<ServerPushServiceImpl>();
    service->OnInit();
    for (int i = 0; i < 2; ++i) {
      service->Subscribe(kJsonTypes[i], &json[i]);
      service->Subscribe(kRawTypes[i], &raw[i]);
    }
  }
  std::shared_ptr<ServerPushServiceImpl> service;
  JsonSink json[2];
  RawSink raw[2];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stand* stand = new Stand;
  for (int i = 0; i < 2; ++i) {
    stand->json[i].seen = Seen();
    stand->raw[i].seen = Seen();
  }
  g_reports = 0;
  g_reported_type.clear();

  const std::string body(reinterpret_cast<const char*>(data), size);
  stand->service->OnLongConnectionPush("directed", body);

  vrpc::tavelin_conn::push::DirectedPush push;
  const bool decodes = push.ParseFromString(body);
  const uint32_t type = decodes ? push.type() : 0;
  FUZZ_CHECK(g_reports == 1, "one quality event per push");
  FUZZ_CHECK(g_reported_type == std::to_string(type),
             "the event names the push's type, 0 when it does not decode");

  base::json::JsonValue expected;
  const bool is_json =
      decodes &&
      expected.ParseFromJson(push.content().data(), push.content().size(), 2,
                             true) == base::json::kJsonParseOk;
  for (int i = 0; i < 2; ++i) {
    const Seen& j = stand->json[i].seen;
    const bool json_due = decodes && type == kJsonTypes[i] && is_json;
    FUZZ_CHECK(j.pushes == (json_due ? 1 : 0),
               "a JSON delegate gets the JSON pushes of its type only");
    if (json_due) {
      FUZZ_CHECK(j.type == type, "the delegate is told the push's type");
      FUZZ_CHECK(j.json.ToCompactString() == expected.ToCompactString(),
                 "the JSON delegate gets the content's value");
    }
    const Seen& r = stand->raw[i].seen;
    const bool raw_due = decodes && type == kRawTypes[i];
    FUZZ_CHECK(r.pushes == (raw_due ? 1 : 0),
               "a raw delegate gets the decoded pushes of its type only");
    if (raw_due) {
      FUZZ_CHECK(r.type == type, "the delegate is told the push's type");
      FUZZ_CHECK(r.raw == push.content(), "the raw delegate gets the content");
    }
  }
  return 0;
}
