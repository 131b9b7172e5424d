// Test helpers: a logger that keeps the hub's lines, and a center set up
// with it and real stores. Only for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pallox/core/mediator/thread/pallox_thread_mediator.h"
#include "pallox/core/pallox_center.h"
#include "pallox/core/pallox_file_impl.h"
#include "pallox/core/pallox_logger_impl.h"
#include "pallox/core/zkv_store_for_test.h"

namespace pallox::testing {

// Returns once every task that one of the hub's queues took before has
// ended. Each queue has four workers (pallox_thread_mediator.h): four tasks
// that wait for one another hold all of them at once, and a worker takes a
// task only after ending the one before. False when the four did not meet.
inline bool FlushHubQueue(const std::function<void(PalloxTask)>& post) {
  constexpr int kWorkers = 4;
  struct Meeting {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    int met = 0;
    int left = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  for (int i = 0; i < kWorkers; ++i) {
    post([meeting] {
      std::unique_lock<std::mutex> lock(meeting->mutex);
      ++meeting->arrived;
      meeting->changed.notify_all();
      if (meeting->changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return meeting->arrived == kWorkers;
          })) {
        ++meeting->met;
      }
      ++meeting->left;
      meeting->changed.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(meeting->mutex);
  return meeting->changed.wait_for(lock, std::chrono::seconds(20), [&] {
    return meeting->left == kWorkers;
  }) && meeting->met == kWorkers;
}

// The hub's queues flushed in the order a load's steps go (utility, IO,
// simple), twice, so that what one posts to another has run as well.
inline bool FlushHubQueues(
    const std::shared_ptr<PalloxThreadMediator>& threads) {
  if (!threads) {
    return false;
  }
  for (int round = 0; round < 2; ++round) {
    if (!FlushHubQueue([&](PalloxTask task) {
          threads->runInUtilityQueue(std::move(task));
        }) ||
        !FlushHubQueue(
            [&](PalloxTask task) { threads->runInIOQueue(std::move(task)); }) ||
        !FlushHubQueue([&](PalloxTask task) {
          threads->runInSimpleQueue(std::move(task));
        })) {
      return false;
    }
  }
  return true;
}

// Keeps every line of the hub (through the real logger's formatting).
class LineSink {
 public:
  LineSink() {
    PalloxLoggerImpl::GetInstance()->setLogCallback(
        [this](int32_t, const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(line);
        });
  }
  ~LineSink() { PalloxLoggerImpl::GetInstance()->setLogCallback(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Lines holding `part`.
  size_t Count(const std::string& part) {
    size_t n = 0;
    for (const auto& line : Lines()) {
      n += line.find(part) != std::string::npos;
    }
    return n;
  }
  // Lines "<level> | [Pallox] | <function> | <line> | <message>" whose
  // message starts with `message`.
  size_t CountLine(const std::string& level,
                   const std::string& function,
                   const std::string& message) {
    const std::string head = level + " | [Pallox] | " + function + " | ";
    size_t n = 0;
    for (const auto& line : Lines()) {
      if (line.rfind(head, 0) != 0) {
        continue;
      }
      size_t at = head.size();
      while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
        ++at;
      }
      n += line.compare(at, 3 + message.size(), " | " + message) == 0;
    }
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class NoDownload : public MORVDownloadProtocol {
 public:
  int32_t downloadLimit() override { return 4; }
  std::shared_ptr<MORVDownloadTaskProtocol> download(
      const std::string&,
      const std::string&,
      int32_t,
      PalloxDownloadProgress,
      PalloxDownloadCompletion) override {
    return nullptr;
  }
};

// A record with the four services the application injects that these tests
// need, the stores on real store files.
inline std::shared_ptr<PalloxParam> MakeParam(const std::string& root) {
  auto param = std::make_shared<PalloxParam>();
  param->appVersion = "1.2.0";
  param->lorvid = "device-1";
  param->deviceType = "linux";
  param->systemVersion = "12";
  param->downloadDir = root + "/DynamicResource";
  param->storageDir = root + "/DynamicConfig";
  // The desktop makes its data folders at start.
  std::filesystem::create_directories(param->storageDir);
  param->protocols.kvStorageFactory =
      std::make_shared<ZkvStoreFactoryForTest>();
  param->protocols.file = PalloxFileImpl::GetInstance();
  param->protocols.download = std::make_shared<NoDownload>();
  param->protocols.log = PalloxLoggerImpl::GetInstance();
  return param;
}

// Initialises the process's center for one test and leaves it empty after.
class ScopedCenter {
 public:
  explicit ScopedCenter(std::shared_ptr<PalloxParam> param) {
    PalloxCenter::GetInstance()->initWithParam(std::move(param));
  }
  ~ScopedCenter() { PalloxCenter::GetInstance()->initWithParam(nullptr); }
};

// The output of a shell command (its status in `status`).
inline std::string RunCommand(const std::string& command,
                              int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    return out;
  }
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    out.append(buffer, got);
  }
  const int rc = ::pclose(pipe);
  if (status) {
    *status = rc;
  }
  return out;
}

inline std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace pallox::testing
