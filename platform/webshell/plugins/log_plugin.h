// Pages write lines into the process log: "plugin:log|log"
// {level, message, location?, file?, line?, keyValues?}.
//
// Page levels 1 trace, 2 debug, 3 info, 4 warn, 5 error map to the log's
// levels 7, 7, 6, 4 and 3. What a page writes is its own text and may carry
// what the user typed, so the text (and its key-value pairs) appears only
// while the log is at debug level; at other levels the line says which page
// logged at what level and where, without the text.
#pragma once

#include <cstdint>
#include <optional>

namespace webshell {

class App;

// The log level of a page level (1-5); nullopt for any other number.
std::optional<int32_t> LogLevelOfPageLevel(int64_t page_level);

// Registers the command on `app` (main thread).
void RegisterLogPlugin(App& app);

}  // namespace webshell
