// Tests only: child processes of a test, and a message bus of a test's own
// with python-dbusmock services on it. Nothing here talks to the user's
// session or system bus: every child gets the private bus (or no bus at all)
// in its environment.
#pragma once

#include <gio/gio.h>

#include <map>
#include <string>
#include <vector>

#include "util/file/temp_dir_for_test.h"

namespace tavelin::test {

// One child process, ended (SIGTERM, then waited for) with this object.
class ChildProcessForTest {
 public:
  // `env` is added to a copy of this process's environment, after the bus
  // addresses are pointed nowhere and DISPLAY is removed.
  ChildProcessForTest(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env,
                      bool capture_stdout = false);
  ~ChildProcessForTest();
  ChildProcessForTest(const ChildProcessForTest&) = delete;
  ChildProcessForTest& operator=(const ChildProcessForTest&) = delete;

  bool started() const { return process_ != nullptr; }
  // The first line the child printed (capture_stdout only); empty on failure.
  std::string ReadLine();

 private:
  GSubprocess* process_ = nullptr;
  GDataInputStream* out_ = nullptr;
};

// Runs a command to its end; true when it exited with 0. `output`, when
// given, receives what it printed.
bool RunCommandForTest(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env,
                       std::string* output = nullptr);

// A dbus-daemon of the test's own, listening in a temporary folder, with no
// service activation.
class PrivateBusForTest {
 public:
  PrivateBusForTest();
  ~PrivateBusForTest();

  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

  // Starts python-dbusmock with `template_arg` (a template's name or a path
  // to one) and `parameters` (JSON, may be empty) and waits until it owns
  // `bus_name`. The mock believes the private bus is the system bus.
  bool StartMock(const std::string& template_arg,
                 const std::string& bus_name,
                 const std::string& parameters = "");

  // A method call on the private bus; null (and `error` set) on failure.
  // `params` is consumed when floating.
  GVariant* Call(const std::string& destination,
                 const std::string& path,
                 const std::string& interface,
                 const std::string& method,
                 GVariant* params,
                 std::string* error = nullptr);

 private:
  util::file::TempDirForTest dir_;
  ChildProcessForTest* daemon_ = nullptr;
  std::vector<ChildProcessForTest*> mocks_;
  GDBusConnection* connection_ = nullptr;
  std::string address_;
};

}  // namespace tavelin::test
