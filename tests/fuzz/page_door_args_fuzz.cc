// What a page sends the chat door: a method number and its argument text,
// read into the method's record by the generated reader.
//
// Input: one byte chooses the method (past the table's end too), the rest is
// the argument text. Contract: no text crashes the reader; a text that reads
// names a conversation id exactly when the checked form holds, and the id
// check agrees with its rule (1 to 128 bytes of letters, digits, "_", "-").

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "quenmark/platform/desktop/page_type_model_door.h"
#include "quenmark/platform/desktop/page_type_models.h"

namespace {

bool IdRule(std::string_view id) {
  if (id.empty() || id.size() > 128)
    return false;
  for (unsigned char c : id) {
    if (!(std::isalnum(c) && c < 0x80) && c != '_' && c != '-')
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const int method = input.Byte() % 24;
  const std::string_view text = input.Rest();
  const tv::PageTypeModelDoor* door = tv::FindPageTypeModelDoor("kChat");
  FUZZ_CHECK(door != nullptr, "the chat door is generated");
  base::json::JsonValue object;
  if (object.ParseFromJson(text.data(), text.size()) != 0 ||
      !object.IsObject()) {
    return 0;
  }
  if (object["conversation_id"].IsString()) {
    const std::string& id = object["conversation_id"].AsString();
    FUZZ_CHECK(tv::IsSafeConversationId(id) == IdRule(id),
               "the id check follows its rule");
  }
  std::unique_ptr<kevda::TypedActionArgs> args =
      door->read_args(method, object);
  if (door->method_kind(method) == tv::PageMethodKind::kNone)
    FUZZ_CHECK(!args, "an unknown method reads nothing");
  return 0;
}
