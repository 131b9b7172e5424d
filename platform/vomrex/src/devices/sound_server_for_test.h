// Tests only: a sound server of the test's own (its socket in a temporary
// folder, null outputs for speakers, their monitors and null inputs for
// microphones) and the child processes the tests run beside it. Nothing
// here reaches the user's own sound server or bus: every child gets the
// private server in its environment and no bus, and the program's own
// clients a default server that is not there. What the server and its
// clients keep (runtime folder, state, cookie) stays in the server's folder
// or in the program's private home (util/file/temp_dir_for_test.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vomrex::devices::test {

// A test's bound, stretched in builds slower than the AddressSanitizer one.
std::chrono::milliseconds Scaled(std::chrono::milliseconds bound);

// Asks `condition` until it holds or `timeout` (scaled) passes.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A fresh folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  // Writes `bytes` to `name` and returns its path.
  std::string Write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

// One child process; SIGTERM and waited for with this object unless it
// ended before.
class ChildProcess {
 public:
  // `env` is added to this process's environment. With `stdout_path`, what
  // the child prints goes to that file.
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env,
               const std::string& stdout_path = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Sends `signal` and waits for the end (a child held by SIGSTOP goes on
  // so that it can end).
  void Stop(int signal);
  // Sends `signal` and returns; false when the child is gone.
  bool Signal(int signal);

 private:
  pid_t pid_ = -1;
};

// Runs a command to its end: true when it exited with 0; `output` gets what
// it printed.
bool RunCommand(const std::vector<std::string>& argv,
                const std::map<std::string, std::string>& env,
                std::string* output = nullptr);

class PrivateSoundServer {
 public:
  // `modules`: the -L lines after the socket module, e.g.
  // "module-null-sink sink_name=one".
  explicit PrivateSoundServer(std::vector<std::string> modules);
  ~PrivateSoundServer();

  // Starts the daemon and waits until it answers; false if it does not.
  bool Start();
  // Ends it with `signal` (SIGKILL: as if it crashed).
  void Stop(int signal);
  // Holds the daemon where it is (SIGSTOP), as a server on a busy machine
  // that answers nothing for a while, and lets it go on (SIGCONT).
  bool Freeze();
  bool Thaw();

  const std::string& server() const { return server_; }
  const std::map<std::string, std::string>& env() const { return env_; }
  const TempFolder& folder() const { return dir_; }

  bool Pactl(std::vector<std::string> args, std::string* output = nullptr);
  // Loads a module and returns its index ("" on failure).
  std::string LoadModule(const std::string& name, const std::string& args);

 private:
  TempFolder dir_;
  std::vector<std::string> modules_;
  std::string server_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ChildProcess> process_;
};

// A socket where a sound server would listen that hangs up on every client
// at once, so that to a client the server is down, and counts the clients
// that came: each is one attempt to reach the server.
class HangUpSocket {
 public:
  HangUpSocket();
  ~HangUpSocket();
  HangUpSocket(const HangUpSocket&) = delete;
  HangUpSocket& operator=(const HangUpSocket&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  // Its address as a client takes it ("unix:/path").
  const std::string& server() const { return server_; }

  // Waits until `count` clients have come; false if they do not in time.
  bool WaitForClients(uint64_t count);
  // The clients that came before the call, once every one of them has been
  // taken: the socket takes connections in the order they came, so once a
  // marker connection of its own made now is taken, so is every earlier one.
  uint64_t Settled();

 private:
  void Loop();

  TempFolder dir_;
  std::string server_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::mutex mu_;
  std::condition_variable changed_;
  uint64_t clients_ = 0;
  uint64_t markers_sent_ = 0;
  uint64_t markers_taken_ = 0;
  std::thread thread_;
};

}  // namespace vomrex::devices::test
