// Helpers for the resolver tests: a resolver that answers as the test says,
// and a collector of answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/dns/dns_resolver.h"

namespace base::net::test {

// Bounds each wait in Answers, so a missing answer fails the test instead of hanging it.
constexpr auto kWait = std::chrono::seconds(30);

// The local resolver's pool threads running now, by the name they give
// themselves.
inline int ResolverThreads() {
  int count = 0;
  std::error_code ec;
  // With the error code given, a directory that cannot be opened yields an empty range and a count
  // of 0 instead of an exception.
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread may end between the listing and the read; its file then gives no line and it is not
    // counted. The name has 12 characters, within the 15 that Linux keeps for a thread.
    if (std::getline(comm, name) && name == "dns-resolver")
      ++count;
  }
  return count;
}

inline DnsResult Addresses(std::vector<std::string> ips) {
  DnsResult result;
  // Flag and lifetime are both 0, so these addresses count as having no lifetime from their
  // source.
  for (std::string& ip : ips)
    result.addresses.push_back(InetAddress{std::move(ip), 0, 0});
  return result;
}

inline DnsResult Failure(int error, int detail = 0) {
  DnsResult result;
  result.error_code = error;
  result.detail_error_code = detail;
  return result;
}

// Keeps the order of the answer, so comparing the list also checks which address comes first.
inline std::vector<std::string> Ips(const DnsResult& result) {
  std::vector<std::string> ips;
  for (const InetAddress& address : result.addresses)
    ips.push_back(address.ip);
  return ips;
}

// Answers hosts it has a scripted answer for at once (posted, as resolvers
// do); keeps the other requests until the test answers them.
class ScriptedResolver : public DnsResolver {
 public:
  void Script(const std::string& host, DnsResult result) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces an earlier script for the host and affects later lookups; requests already held
    // stay held.
    script_[host] = std::move(result);
  }

  void DoLookup(std::shared_ptr<threading::Looper> looper,
                std::shared_ptr<DnsRequest> request) override {
    DnsResult answer;
    bool scripted = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++lookups_;
      hosts_.push_back(request->host());
      auto it = script_.find(request->host());
      if (it != script_.end()) {
        // Copied under the lock, since NotifyResponse is called after the lock is released and
        // takes a reference it may change.
        answer = it->second;
        scripted = true;
      } else {
        // The entry stays until AnswerHeld takes it, even when the request has timed out or been
        // cancelled, so held() counts such requests and they are kept alive.
        held_.push_back({looper, request});
      }
    }
    if (scripted)
      NotifyResponse(looper, request, answer);
  }

  // Answers the oldest held request.
  bool AnswerHeld(DnsResult result) {
    Held held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (held_.empty())
        return false;
      held = held_.front();
      held_.erase(held_.begin());
    }
    NotifyResponse(held.looper, held.request, result);
    // True means that a request was held, not that its callback will run: NotifyResponse drops the
    // answer of a request that is already done.
    return true;
  }

  void MarkAddress(const std::string& host,
                   const std::string& address,
                   bool success) override {
    std::lock_guard<std::mutex> lock(mutex_);
    marks_.push_back(host + " " + address + (success ? " ok" : " failed"));
  }
  void Uninit() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++uninits_;
  }

  int lookups() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lookups_;
  }
  std::vector<std::string> hosts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hosts_;
  }
  size_t held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
  }
  std::vector<std::string> marks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return marks_;
  }
  int uninits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return uninits_;
  }

 private:
  struct Held {
    std::shared_ptr<threading::Looper> looper;
    std::shared_ptr<DnsRequest> request;
  };
  std::mutex mutex_;
  std::map<std::string, DnsResult> script_;
  std::vector<Held> held_;
  std::vector<std::string> hosts_;
  std::vector<std::string> marks_;
  int lookups_ = 0;
  int uninits_ = 0;
};

// Collects answers; remembers whether each came on the expected looper.
class Answers {
 public:
  explicit Answers(std::shared_ptr<threading::Looper> looper)
      : looper_(std::move(looper)) {}

  DnsRequest::Callback Callback() {
    // Captures this, so the collector must outlive every request that carries the callback.
    return [this](DnsResult& result) {
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(result);
      // One answer on a wrong thread makes this false for good. It is also true before the first
      // answer, so it tells something only after Wait.
      on_looper_ = on_looper_ && looper_->IsCurrent();
      changed_.notify_all();
    };
  }

  // Waits for the `count`-th answer.
  bool Wait(size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count is the total since construction, not the number of new answers: Wait(3) returns at
    // once when three are already there.
    return changed_.wait_for(lock, kWait,
                             [&] { return results_.size() >= count; });
  }
  DnsResult at(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Throws std::out_of_range for an answer that has not arrived, so wait for it first.
    return results_.at(i);
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_.size();
  }
  bool on_looper() {
    std::lock_guard<std::mutex> lock(mutex_);
    return on_looper_;
  }

 private:
  std::shared_ptr<threading::Looper> looper_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DnsResult> results_;
  bool on_looper_ = true;
};

}  // namespace base::net::test
