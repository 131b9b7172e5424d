// An X server of the test process's own (Xvfb), so that tests and benchmarks
// can show real windows on a machine where no display runs. Xvfb picks a free
// display number itself (-displayfd), so parallel test processes never
// collide; it dies with the process that started it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace webshell::testing {

class XvfbServer {
 public:
  // Starts Xvfb with one screen of `screen` (width x height x depth) and
  // waits (up to 20 s) until it accepts clients. Null, with `error` set,
  // when Xvfb is missing or does not come up.
  static std::unique_ptr<XvfbServer> Start(
      std::string* error,
      const std::string& screen = "1280x1024x24");
  // Stops the server.
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  XvfbServer(pid_t pid, std::string display)
      : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

// An XvfbServer with this process pointed at it (DISPLAY) and the
// environment the toolkit and the web engine need under test: the X11
// backend, no accessibility bus, and HOME and the XDG folders in a temporary
// folder of the process's own. Destroying it stops the server, removes the
// folder and puts back the variables it set, so that nothing later in the
// process points at a server or a folder that is gone.
class TestDisplay {
 public:
  // Null, with `error` set, when the server cannot start.
  static std::unique_ptr<TestDisplay> Start(
      std::string* error,
      const std::string& screen = "1280x1024x24");
  ~TestDisplay();
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

  const std::string& display() const { return server_->display(); }
  // The temporary folder that holds HOME and the XDG folders.
  const std::string& root() const { return root_; }

 private:
  using SavedVariables =
      std::vector<std::pair<std::string, std::optional<std::string>>>;
  TestDisplay(std::unique_ptr<XvfbServer> server,
              std::string root,
              SavedVariables saved)
      : server_(std::move(server)),
        root_(std::move(root)),
        saved_(std::move(saved)) {}
  std::unique_ptr<XvfbServer> server_;
  std::string root_;
  // Each variable Start changed, with its value before (none: unset).
  SavedVariables saved_;
};

}  // namespace webshell::testing
