// Watches of the file-system plugin: file and folder monitors whose events
// reach a page callback, confined to a path scope. Main thread only.
// Internal to webshell/plugins.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "webshell/plugins/path_scope.h"

namespace webshell {
class App;
}

namespace webshell::plugins {

class FsWatch {
 public:
  // Events go to callback `callback` of the page of `webview_label`: one
  // event object each, or with `delay_ms` arrays of the events of up to
  // `delay_ms` milliseconds. Only paths `scope` allows are reported. Made
  // while the page's command runs: the events go to the document the web
  // view shows now, and stop with it.
  FsWatch(App* app,
          std::string webview_label,
          uint32_t callback,
          std::optional<uint32_t> delay_ms,
          bool recursive,
          PathScope scope);
  ~FsWatch();
  FsWatch(const FsWatch&) = delete;
  FsWatch& operator=(const FsWatch&) = delete;

  // Starts watching `real_path` (a file or folder; with `recursive` the
  // folders below it that the scope allows, present and later made, too).
  bool Add(const std::string& real_path, std::string* error);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace webshell::plugins
