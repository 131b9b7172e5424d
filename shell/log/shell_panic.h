// A failure the shell cannot continue from. shell_panic logs the text with
// the caller's place and hands it to the fatal handler, which ends the
// process (by default: abort). The start-up sequence puts its panic hook in
// as the handler.
#pragma once

#include <source_location>
#include <string_view>

namespace tavelin {

// Must not return; if it does, the process aborts.
using FatalHandler = void (*)(std::string_view text,
                              const std::source_location& where);

[[noreturn]] void shell_panic(
    std::string_view text,
    std::source_location where = std::source_location::current());

// Replaces the fatal handler (null restores the default); any thread.
void set_fatal_handler(FatalHandler handler);

}  // namespace tavelin
