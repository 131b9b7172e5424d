// Tests only: the service stand-in as a child process of the test, started
// the way scripts/run.sh starts it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper.h"
#include "base/threading/test_time_factor.h"

namespace kevda::test {

// The stand-in as run.sh starts it, with its folder of documents `dir`: its
// output goes nowhere (it prints a line per port), it goes with this
// process, and its ports are read from the files it writes.
class Standin {
 public:
  Standin(const std::string& dir, const std::string& proto_py) {
    std::vector<std::string> args = {
        "/usr/bin/python3",
        std::string(TAVELIN_SOURCE_DIR) +
            "/tools/service_standin/service_standin.py",
        "--cert",
        dir + "/server.pem",
        "--key",
        dir + "/server.key",
        "--record",
        dir + "/requests.jsonl",
        "--port-file",
        dir + "/port",
        "--proto-py",
        proto_py,
        "--lc-port-file",
        dir + "/lcport",
        "--lc-control-file",
        dir + "/lccontrol",
        "--analytics-key",
        dir + "/analytics_rsa1024.pem",
        "--analytics-port-file",
        dir + "/anport",
        "--parent",
        std::to_string(getpid())};
    const std::string errors = dir + "/standin.err";
    // Made before the fork: the child may not allocate.
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = open("/dev/null", O_RDWR);
      const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(err >= 0 ? err : null, STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Standin() {
    if (pid_ <= 0)
      return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Polls `done` every 20 ms for at most `limit` (stretched by the build's
// test time factor); whether it came true.
template <typename Done>
bool WaitFor(const Done& done,
             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() +
                        base::threading::test::ScaledForBuild(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs `work` on kevda's main looper and answers what it returned.
template <typename F>
auto OnMain(F work) {
  std::packaged_task<decltype(work())()> task(std::move(work));
  auto answer = task.get_future();
  base::threading::LooperThread::MainLooper()->PostTask(
      FROM_HERE, [task = std::move(task)]() mutable { task(); });
  return answer.get();
}

}  // namespace kevda::test
