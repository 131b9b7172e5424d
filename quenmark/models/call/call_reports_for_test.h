// Tests only: the quality events the call code hands to the process's event
// reporter, caught by a recording sink in the reporter's slot for as long as
// the sink lives.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kevda/framework/runtime/runtime_hooks.h"

namespace tv::test {

struct CallReport {
  int32_t type;  // 1: a quality event
  std::string code;
  std::unordered_map<std::string, std::string> params;

  std::set<std::string> Keys() const {
    std::set<std::string> keys;
    for (const auto& [key, value] : params)
      keys.insert(key);
    return keys;
  }
  // The value of `key`; "<absent>" when the report has no such key.
  std::string operator[](const std::string& key) const {
    auto it = params.find(key);
    return it == params.end() ? "<absent>" : it->second;
  }
};

// The slot is the process's, so the journal is too: one sink at a time.
class CallReportSinkForTest {
 public:
  CallReportSinkForTest() {
    Clear();
    saved_ = kevda::MutableRuntimeHooks().report_event;
    kevda::MutableRuntimeHooks().report_event = &Capture;
  }
  ~CallReportSinkForTest() {
    kevda::MutableRuntimeHooks().report_event = saved_;
  }
  CallReportSinkForTest(const CallReportSinkForTest&) = delete;
  CallReportSinkForTest& operator=(const CallReportSinkForTest&) = delete;

  // Every report of the call code so far (the "call_" events), in order.
  std::vector<CallReport> All() const {
    std::lock_guard<std::mutex> lock(Mutex());
    std::vector<CallReport> out;
    for (const CallReport& report : Journal()) {
      if (report.code.rfind("call_", 0) == 0)
        out.push_back(report);
    }
    return out;
  }
  // The reports of `code`, in order.
  std::vector<CallReport> Of(const std::string& code) const {
    std::vector<CallReport> out;
    for (CallReport& report : All()) {
      if (report.code == code)
        out.push_back(std::move(report));
    }
    return out;
  }
  std::vector<std::string> Codes() const {
    std::vector<std::string> codes;
    for (const CallReport& report : All())
      codes.push_back(report.code);
    return codes;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Journal().clear();
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<CallReport>& Journal() {
    static std::vector<CallReport> journal;
    return journal;
  }
  static void Capture(int32_t type,
                      const std::string& code,
                      std::unordered_map<std::string, std::string>&& params) {
    std::lock_guard<std::mutex> lock(Mutex());
    Journal().push_back({type, code, std::move(params)});
  }

  decltype(kevda::RuntimeHooks::report_event) saved_ = nullptr;
};

}  // namespace tv::test
