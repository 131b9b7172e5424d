// The text picker's configured application list, a document of the remote
// configuration. Input: the document text. Contract: reading never crashes;
// a document our reader takes is valid JSON to the strict reader too; a
// refused document leaves the map as it was; a taken one makes the map
// exactly its applications (the last of a name winning), or leaves it when
// it lists none.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "fuzz_check.h"
#include "log/shell_log.h"
#include "text_marker/picker_config.h"

using tavelin::text_marker::ConfigSerializer;
using tavelin::text_marker::PickerConfig;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    tavelin::log::seal_log_sink();
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::optional<ConfigSerializer> document =
      tavelin::text_marker::read_config_serializer(text, &error);
  if (document) {
    base::json::JsonValue strict;
    FUZZ_CHECK(strict.ParseFromJson(text, text.size()) == 0,
               "a document we read is strict JSON");
  } else {
    FUZZ_CHECK(!error.empty(), "a refusal names its reason");
  }

  PickerConfig map;
  tavelin::text_marker::load_default_app_lists(map);
  const PickerConfig defaults = map;
  tavelin::text_marker::load_app_list_json(map, text);
  if (!document || document->apps.empty() ||
      text.size() > tavelin::text_marker::kMaxConfigDocumentBytes) {
    FUZZ_CHECK(map == defaults, "a refused or empty list keeps the map");
    return 0;
  }
  PickerConfig expected;
  for (const auto& item : document->apps)
    expected[item.name] = item;
  FUZZ_CHECK(map == expected, "a taken list is the whole map");
  for (const auto& [name, item] : map)
    FUZZ_CHECK(name == item.name, "keys are the items' names");
  return 0;
}
