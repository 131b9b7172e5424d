// The shell's build constants and the small utilities several modules share:
// the executable search path of the versioned program folder, the user's
// locale name, the location event, the in-memory key-value answers and a
// modal message box.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "tavelin/build_info.h"

namespace tavelin::util {

// True for a developer's or test build: the branch is "local_branch" or the
// unreplaced placeholder "${VORN_BRANCH}".
bool is_local_build_branch();
bool is_local_build_branch(std::string_view branch);

// Puts the versioned program folder first on PATH and drops the other
// versioned folders of this program from it; failures are logged and leave
// PATH as it was. Once, at start, before other threads read the
// environment.
void setup_path_env();

// The entries of PATH that are kept: an entry is dropped only when it is
// `folder` + "/" + four dot-separated runs of decimal digits (an empty run
// counts). Order and empty entries are kept.
std::vector<std::string> filter_versioned_paths(
    const std::vector<std::string>& entries,
    std::string_view folder);

// The user's locale as a BCP 47 tag from LC_ALL, LC_MESSAGES or LANG (the
// first one set and not empty): "zh_CN.UTF-8" -> "zh-CN". "C" and "POSIX",
// and none of them set (which leaves a program in the C locale), are the
// untranslated locale whose messages are English: "en". What is not a
// locale name -> "".
std::string get_user_locale_name();
// The same for one locale name of the environment's form.
std::string locale_name_to_tag(std::string_view name);

// Logs the answer and sends "bridge_api://tavelin_location_event" with
// {"access", "lat", "lng", "callback_type"} to every page.
void emit_location_event(int32_t access,
                         double latitude,
                         double longitude,
                         int32_t callback_type);

// {"code": code, "data": data, "message": ""} (the shell writes its
// objects' keys sorted).
base::json::JsonValue build_mem_kv_result(int32_t code,
                                          base::json::JsonValue data);
// The change notice of the in-memory key-value commands.
struct Payload {
  std::string key;
  std::string value;
  base::json::JsonValue ToJson() const;
};

// A modal message box with no owner, `caption`, `text` and one OK button;
// returns when the user closes it. Main thread, with the toolkit started.
void show_message_box(const std::string& caption, const std::string& text);

}  // namespace tavelin::util
