// Tests only: an update delegate that writes each event as a short line
// ("check <version>[ ask]", "progress <type> <progress> <status>",
// "complete <policy> <result>", "before <seconds>", "download <result>"),
// keeps every
// announcement record and the confirmation callback of the last question,
// to answer as the user.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kevda/services/update/update.h"

namespace kevda::test {

class RecordingUpdateDelegate : public UPDATE_CORE::Update::IUpdateDelegate {
 public:
  using Update = UPDATE_CORE::Update;

  void OnCheckComplete(const Update::UpdateInfo& info,
                       std::function<void(bool)>&& callback) override {
    checks.push_back(info);
    Record("check " + info.version + (callback ? " ask" : ""),
           std::move(callback));
  }
  void OnUpdateProgress(Update::ProgressType type,
                        int progress,
                        Update::ProgressStatus status) override {
    calls.push_back("progress " + std::to_string(type) + " " +
                    std::to_string(progress) + " " + std::to_string(status));
  }
  void OnDownloadComplete(int result, const std::string& path) override {
    calls.push_back("download " + std::to_string(result));
    download_path = path;
  }
  void OnUpdateComplete(const Update::UpdatePolicy& policy,
                        const Update::UpdateResult& result,
                        std::function<void(bool)>&& callback) override {
    Record("complete " + std::to_string(policy) + " " + std::to_string(result),
           std::move(callback));
  }
  void OnBeforeAutoRestart(int seconds,
                           std::function<void(bool)>&& callback) override {
    Record("before " + std::to_string(seconds), std::move(callback));
  }
  void OnNewVersionFeature(const Update::NewVersionFeature&) override {}

  // How many calls are `call`.
  size_t Count(const std::string& call) const {
    size_t n = 0;
    for (const std::string& c : calls)
      n += c == call ? 1 : 0;
    return n;
  }
  // Answers the last question as the user would; false when none was asked.
  bool Answer(bool accepted) {
    if (!answer)
      return false;
    answer(accepted);
    return true;
  }

  std::vector<std::string> calls;
  std::vector<Update::UpdateInfo> checks;
  std::function<void(bool)> answer;
  std::string download_path;

 private:
  void Record(std::string line, std::function<void(bool)>&& callback) {
    if (callback)
      answer = std::move(callback);
    calls.push_back(std::move(line));
  }
};

}  // namespace kevda::test
