// The call's incoming commands as the command channel reads them: a run of
// payloads (one a line; a line of the single byte 0x01 stands for the call
// disconnecting, Init) into one manager.
//
// Contract: only a JSON object with a non-empty text "intent" is delivered,
// with that intent and its "data"; the manager's (seq, cmdId) never goes back
// between two Inits, a refused command leaves it as it was, and an intent
// outside the sequenced four never moves it; the callback sees the state
// after the check; whatever data arrived builds an outgoing command that is
// JSON again with its intent and a numeric "cmdId".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json_convert.h"
#include "base/log/log.h"
#include "base/variant/variant.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "kevda/services/media/call/call_command_manager.h"

namespace {

using base::variant::Variant;

bool Sequenced(const std::string& intent) {
  return intent == "voiceCallStart" || intent == "voiceCallEnd" ||
         intent == "vadStart" || intent == "vadEnd";
}

bool Before(std::pair<int32_t, int32_t> a, std::pair<int32_t, int32_t> b) {
  return a.first < b.first || (a.first == b.first && a.second < b.second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  fuzz::Input in(bytes, size);
  kevda::CallCommandManager manager;
  bool delivered = false;
  std::string got_intent;
  Variant got_data;
  std::pair<int32_t, int32_t> got_state;
  manager.SetRecvCallback([&](const std::string& intent, const Variant& data,
                              int32_t seq, int32_t cmd_id) {
    delivered = true;
    got_intent = intent;
    got_data = data;
    got_state = {seq, cmd_id};
  });

  while (!in.empty()) {
    const std::string payload(in.Until('\n'));
    if (payload == "\x01") {
      manager.Init();
      FUZZ_CHECK(manager.seq() == 0 && manager.cmd_id() == 0,
                 "Init kept the sequence");
      continue;
    }
    const std::pair<int32_t, int32_t> before = {manager.seq(),
                                                manager.cmd_id()};
    delivered = false;
    manager.OnRecvMessage(payload);
    const std::pair<int32_t, int32_t> after = {manager.seq(), manager.cmd_id()};
    FUZZ_CHECK(!Before(after, before), "the sequence went back");

    const Variant parsed = base::json::JsonStrToVariant(payload);
    // The level-7 text of a dropped command, kept out of the quiet log.
    (void)kevda::VariantToString(&parsed);
    const bool command = parsed.IsMap() && parsed.Get("intent").IsString() &&
                         !parsed.GetString("intent").empty();
    if (!command) {
      FUZZ_CHECK(!delivered, "no command was delivered");
      FUZZ_CHECK(after == before, "no command moved the sequence");
      continue;
    }
    const std::string intent = parsed.GetString("intent");
    if (!Sequenced(intent)) {
      FUZZ_CHECK(delivered, "an unsequenced command was dropped");
      FUZZ_CHECK(after == before, "an unsequenced command moved the sequence");
    }
    if (!delivered) {
      FUZZ_CHECK(after == before, "a refused command moved the sequence");
      continue;
    }
    FUZZ_CHECK(got_intent == intent, "the intent changed on the way");
    FUZZ_CHECK(got_data == parsed.Get("data"), "the data changed on the way");
    FUZZ_CHECK(got_state == after, "the callback saw another state");

    const Variant out = base::json::JsonStrToVariant(
        manager.BuildCommand(got_intent, got_data));
    FUZZ_CHECK(out.IsMap() && out.GetString("intent") == intent &&
                   out.Get("data").IsMap(),
               "an outgoing command is no command");
    if (!got_data.IsMap() || !got_data.Has("cmdId")) {
      FUZZ_CHECK(out.Get("data").Get("cmdId").IsInteger(),
                 "an outgoing command has no numeric cmdId");
    }
  }
  return 0;
}
