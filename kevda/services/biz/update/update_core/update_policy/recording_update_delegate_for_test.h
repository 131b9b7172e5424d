// Tests only: an update delegate that writes down what the event manager
// hands it, one line a call: "check <version>[ ask]", "progress <type>
// <value> <status>", "complete <policy> <result>".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kevda/services/biz/update/update.h"

namespace kevda::test {

class EventDelegate : public UPDATE_CORE::Update::IUpdateDelegate {
 public:
  using Update = UPDATE_CORE::Update;
  void OnCheckComplete(const Update::UpdateInfo& info,
                       std::function<void(bool)>&& callback) override {
    calls.push_back("check " + info.version + (callback ? " ask" : ""));
  }
  void OnUpdateProgress(Update::ProgressType type,
                        int progress,
                        Update::ProgressStatus status) override {
    calls.push_back("progress " + std::to_string(type) + " " +
                    std::to_string(progress) + " " + std::to_string(status));
  }
  void OnDownloadComplete(int, const std::string&) override {}
  void OnUpdateComplete(const Update::UpdatePolicy& policy,
                        const Update::UpdateResult& result,
                        std::function<void(bool)>&&) override {
    calls.push_back("complete " + std::to_string(policy) + " " +
                    std::to_string(result));
  }
  void OnBeforeAutoRestart(int, std::function<void(bool)>&&) override {}
  void OnNewVersionFeature(const Update::NewVersionFeature&) override {}
  std::vector<std::string> calls;
};

}  // namespace kevda::test
