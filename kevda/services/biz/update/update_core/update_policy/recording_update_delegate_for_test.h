// Tests only: an update delegate that writes down every event it hears, as
// one short text each, on the looper that delivers them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kevda/services/biz/update/update.h"

namespace kevda::test {

// Keeps the events in arrival order, so a test can compare the whole list or count single texts.
class RecordingUpdateDelegate : public UPDATE_CORE::Update::IUpdateDelegate {
 public:
  using Update = UPDATE_CORE::Update;

  void OnCheckComplete(const Update::UpdateInfo& info,
                       std::function<void(bool)>&& callback) override {
    // Ends in " ask" when the event brought a callback, as in "check 2.1.0 ask". The callback is
    // never run, so the question stays unanswered.
    calls.push_back("check " + info.version + (callback ? " ask" : ""));
  }
  void OnUpdateProgress(Update::ProgressType type,
                        int progress,
                        Update::ProgressStatus status) override {
    // The type and status appear as their enum numbers, with the progress between them: "progress
    // 1 50 2".
    calls.push_back("progress " + std::to_string(type) + " " +
                    std::to_string(progress) + " " + std::to_string(status));
  }
  void OnDownloadComplete(int result, const std::string& path) override {
    calls.push_back("download " + std::to_string(result));
    // Kept apart so that the recorded text does not depend on the path.
    download_path = path;
  }
  void OnUpdateComplete(const Update::UpdatePolicy& policy,
                        const Update::UpdateResult& result,
                        std::function<void(bool)>&&) override {
    calls.push_back("complete " + std::to_string(policy) + " " +
                    std::to_string(result));
  }
  // These two events add nothing to calls, so Count cannot see them.
  void OnBeforeAutoRestart(int, std::function<void(bool)>&&) override {}
  void OnNewVersionFeature(const Update::NewVersionFeature&) override {}

  // How many calls are `call`.
  size_t Count(const std::string& call) const {
    // Whole texts must match: "check 2.1.0" does not count "check 2.1.0 ask".
    size_t n = 0;
    for (const std::string& c : calls)
      n += c == call ? 1 : 0;
    return n;
  }

  std::vector<std::string> calls;
  std::string download_path;
};

}  // namespace kevda::test
