// Tests only: the started runtime of the API client fixture (API peer,
// remote configuration set by the test, quality events recorded), the
// update service with a recording core, and the update folders in the
// temporary tree.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/services/update/update_biz_service_impl.h"
#include "kevda/services/update/update_core/update_core.h"
#include "kevda/services/update/update_impl.h"
#include "kevda/services/update/update_peer_for_test.h"

namespace kevda::test {

// Records what the entry object hands to its core.
class RecordingUpdateCore : public UPDATE_CORE::UpdateCore {
 public:
  void CheckUpdate(UPDATE_CORE::Update::CheckUpdateFrom from) override {
    calls.push_back("check " + std::to_string(from));
  }
  void StopUpdate() override { calls.push_back("stop"); }
  std::vector<std::string> calls;
};

class RecordingUpdateListener : public IUpdateListener {
 public:
  void OnAbilityChange(const std::string& key, int ability) override {
    heard.push_back(key + "=" + std::to_string(ability));
  }
  std::vector<std::string> heard;
};

// The entry object belongs to the main looper: it is set up and torn down
// there, wherever that looper runs (see ApiClientTest).
class UpdateTest : public ApiClientTest {
 protected:
  void SetUp() override {
    ApiClientTest::SetUp();
    kevda::UpdateBizServiceTestPeer::SetDelayCheckMs(0);
    core_ = std::make_shared<RecordingUpdateCore>();
    OnMain([&] { UPDATE_CORE::UpdateImplTestPeer::SetCore(*Entry(), core_); });
    std::filesystem::create_directories(DataPath());
  }
  void TearDown() override {
    OnMain([] {
      Entry()->Uninit();
      UPDATE_CORE::UpdateImplTestPeer::SetCore(*Entry(), nullptr);
    });
    kevda::UpdateBizServiceTestPeer::SetDelayCheckMs(5000);
    ApiClientTest::TearDown();
  }

  static UPDATE_CORE::UpdateImpl* Entry() {
    return static_cast<UPDATE_CORE::UpdateImpl*>(
        UPDATE_CORE::Update::GetInstance());
  }
  std::string DataPath() const { return log_.temp().Path("xdg/data/update"); }
  std::string TempPath() const { return log_.temp().Path("xdg/tmp/update"); }
  std::string PackageDir() const {
    return TempPath() + "/" + UPDATE_CORE::kPackageFolderName;
  }
  UPDATE_CORE::Update::UpdateConfig Config(
      UPDATE_CORE::Update::IUpdateDelegate* delegate = nullptr) const {
    UPDATE_CORE::Update::UpdateConfig config;
    config.cgi_url = "https://a.test:" + std::to_string(peer_.port());
    config.data_path = DataPath();
    config.temp_path = TempPath();
    config.app_version = "2.0.0";
    config.update_delegate = delegate;
    return config;
  }

  std::shared_ptr<RecordingUpdateCore> core_;
};

}  // namespace kevda::test
