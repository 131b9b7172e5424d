// Key-value store files through the library's "kZkv" model. A store is
// named by the handle number zkv_create answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/shell_error.h"

namespace tavelin::bridge {

// Opens (creating when missing) the store file at `path`, creating its
// parent folder first. InvalidParamWithNameValue "kv_file_path" for a path
// without parent; InitFailed with the folder when it cannot be made;
// InvalidParam when the answer holds no numeric handle.
ShellResult<uint64_t> zkv_create(const std::string& path);
// The stored text; empty for a missing key. NotFound when the call fails.
ShellResult<std::string> zkv_get_value(uint64_t store, std::string_view key);
// Stores the text. InvalidParam for a text that holds a NUL or is not UTF-8;
// OperationFailed when the model does not take it.
ShellResult<void> zkv_set_value(uint64_t store,
                                std::string_view key,
                                std::string_view value);
// False on any failure.
bool zkv_contains(uint64_t store, std::string_view key);
ShellResult<void> zkv_remove(uint64_t store, std::string_view key);
ShellResult<bool> zkv_close(uint64_t store);

}  // namespace tavelin::bridge
