// The body of a "project_update" push, decoded and dispatched by the project
// push manager.
//
// Contract: one push reaches at most one callback. A body that does not parse
// is refused (false) and reaches none; so is any other refused push (a type
// without its item, a content update of a model change). A type outside the
// table is handled and reaches none. A conversation's reason is a name of
// the table or empty; a prompt update always carries operation type 0.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "base/log/log.h"
#include "fuzz_check.h"
#include "kevda/protocol/project/project_update.pb.h"
#include "kevda/services/project/project_push_manager.h"

namespace project = kevda::project;
using vrpc::tavelin_conn::push::ProjectUpdatePush;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  static const std::set<std::string> names = {
      "",       "default",       "add",         "delete", "rename",
      "update", "model_changed", "top_changed", "moved",  "move_multi"};
  const std::string body(reinterpret_cast<const char*>(bytes), size);

  int calls = 0;
  project::ProjectPushManager manager;
  manager.SetProjectUpdateCallback(
      [&](project::OperationType, const auto&) { ++calls; });
  manager.SetProjectPromptUpdateCallback([&](project::OperationType type,
                                             const auto&) {
    FUZZ_CHECK(static_cast<int>(type) == 0, "prompt update with an operation");
    ++calls;
  });
  auto conversation = [&](const std::string& reason, const auto&) {
    FUZZ_CHECK(names.count(reason) == 1, "reason outside the table");
    ++calls;
  };
  manager.SetConversationInfoUpdateCallback(conversation);
  manager.SetConversationContentUpdateCallback(conversation);
  manager.SetKnowledgeBaseUpdateCallback(
      [&](unsigned int, const auto&) { ++calls; });

  const bool handled = manager.OnLongConnectionPush("project_update", body);
  FUZZ_CHECK(calls <= 1, "one push, several callbacks");

  ProjectUpdatePush push;
  const bool parses = push.ParseFromString(body);
  if (!parses) {
    FUZZ_CHECK(!handled && calls == 0, "a body that does not parse was taken");
    return 0;
  }
  if (!handled)
    FUZZ_CHECK(calls == 0, "a refused push reached a callback");
  const uint32_t type = push.type();
  if (type < 1 || type > 6)
    FUZZ_CHECK(handled && calls == 0, "a type outside the table");
  return 0;
}
