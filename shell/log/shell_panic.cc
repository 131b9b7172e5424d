/*
 * Logs a fatal text with the caller's place, then passes it to the handler kept in one atomic
 * pointer; abort ends the process if there is none or it returns.
 */
#include "log/shell_panic.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "log/shell_log.h"

namespace tavelin {

namespace {

std::atomic<FatalHandler> g_fatal_handler{nullptr};

}  // namespace

void shell_panic(std::string_view text, std::source_location where) {
  std::string line = "panic at ";
  line += where.file_name();
  line += ':';
  line += std::to_string(where.line());
  line += ": ";
  line += text;
  log::write_shell_log(log::kError, "log/shell_panic", where.line(), line);
  // Logging comes first because the handler is not expected to return.
  if (FatalHandler handler = g_fatal_handler.load(std::memory_order_acquire))
    handler(text, where);
  std::abort();
}

void set_fatal_handler(FatalHandler handler) {
  g_fatal_handler.store(handler, std::memory_order_release);
}

}  // namespace tavelin
