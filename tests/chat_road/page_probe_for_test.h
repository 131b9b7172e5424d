// What the page tests that drive the built-in package through the chat
// road's run share: reading the probe's JSON, adding probe scripts to a page
// of the package copy, and keeping a screenshot when the probe holds still.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "chat_road_harness.h"

namespace chat_road {

// `text` as JSON; a test failure when it is none.
base::json::JsonValue Json(const std::string& text);

// The last `size` bytes of `text` (logs in failure messages).
std::string Tail(const std::string& text, size_t size = 4000);

// The texts of a JSON array.
std::vector<std::string> Strings(const base::json::JsonValue& array);

// Adds `<script src>` tags for `scripts` before the end of `page`'s body in
// the package copy `dir`; each script found in `source_folder` is copied
// beside the page first (one not found there is the package's own).
void InsertScripts(const std::string& source_folder,
                   const std::string& dir,
                   const std::string& page,
                   const std::vector<std::string>& scripts);

// A picture of the screen as artifacts/`folder`/`name` once the probe's log
// names `name` (it holds still for it), waiting at most `wait` (stretched by
// the build's test time factor); the number of colours it holds (a blank or
// unpainted window has a handful), or 0 with a test failure.
size_t ShotWhenAsked(const ChatRoadRun& run,
                     const std::string& folder,
                     const std::string& name,
                     std::chrono::seconds wait = std::chrono::seconds(90));

}  // namespace chat_road
