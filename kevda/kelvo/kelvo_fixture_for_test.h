// Tests only: a started runtime (its main looper on a thread of its own, as
// in production) with a signed-in account, the object-store peer started
// once per suite, a record of the quality events, and helpers to make files,
// providers and uploads.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/cgi/http_request.h"
#include "kevda/framework/interfaces/process_config.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/kelvo/kelvo_uploader.h"
#include "kevda/kelvo/upload_kelvo_auth_provider.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "kevda/util/kevda_utils.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "tests/peers/object_store/object_store_peer_for_test.h"
#include "util/crypto/digest.h"

namespace kevda::test {

struct KelvoEvent {
  std::string code;
  std::unordered_map<std::string, std::string> params;
};

// What one upload told its caller, in order.
struct UploadRecord {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<kelvo::KelvoUploader::Response> completions;
  std::vector<std::pair<int64_t, int64_t>> progress;
  bool off_main = false;
  bool wrong_owner = false;
};

class KelvoTest : public ::testing::Test {
 protected:
  static constexpr char kToken[] = "login-token-for-kelvo";

  static void SetUpTestSuite() {
    log_ = new LogCaptureForTest(/*start=*/false);
    const std::string dir = log_->temp().Path("peer");
    std::filesystem::create_directories(dir);
    peer_ = peer_script_.empty() ? new ObjectStorePeer(dir, peer_record_secret_)
                                 : new ObjectStorePeer(dir, peer_record_secret_,
                                                       peer_script_.c_str());
    adapters_ = new ScopedNetworkAdapters();
    MutableRuntimeHooks().report_event =
        [](int32_t type, const std::string& code,
           std::unordered_map<std::string, std::string>&& params) {
          if (type != 1)
            return;
          std::lock_guard lock(EventsMutex());
          Events().push_back({code, std::move(params)});
        };
    // The runtime takes its hosts from the settings as it starts: the
    // process's own (ctest's loopback ones), whatever an earlier case set.
    utils::SetNetSettingsForTest(utils::ReadNetSettings());
    StartRuntimeForTest(*log_);
    // The uploader keeps its resume records under the data folders, here
    // the suite's own.
    ProcessConfig()->SetStringConfig("dkey_root_data_dir",
                                     log_->temp().Path("root"));
    base::variant::Variant info(base::variant::kVariantTypeMap);
    info["user_id"] = "kelvo-user";
    info["token"] = kToken;
    PlatformLoginSucceeded(info);
    signed_in_ = base::threading::test::WaitUntil(
        [] { return utils::GetCurrentAccountToken() == kToken; }, 10000);
  }

  static void TearDownTestSuite() {
    // Authorizations never reach the log, whatever the suite did.
    const std::string text = log_->Text();
    for (const std::string& token : peer_->Tokens()) {
      const std::string mac = token.substr(token.find(':') + 1);
      EXPECT_EQ(text.find(mac), std::string::npos)
          << "a token of the store is in the log";
    }
    EXPECT_EQ(text.find(kToken), std::string::npos)
        << "the login token is in the log";
    PlatformLogout();
    Runtime::ShutdownRuntime();
    MutableRuntimeHooks().report_event = nullptr;
    delete adapters_;
    delete peer_;
    delete log_;
  }

  void SetUp() override {
    ASSERT_NE(peer_->port(), 0) << "object_store_peer.py did not start";
    ASSERT_TRUE(peer_->trusted());
    ASSERT_TRUE(signed_in_);
    peer_->Control("{}");
    peer_->ClearRecords();
    std::lock_guard lock(EventsMutex());
    Events().clear();
  }

  static std::shared_ptr<base::threading::Looper> Main() {
    return base::threading::LooperThread::MainLooper();
  }

  // Runs `task` on the main looper and waits for it.
  static void OnMain(const std::function<void()>& task) {
    std::promise<void> done;
    Main()->PostTask(FROM_HERE, [&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Lets everything queued on the main and file loopers run.
  static void Settle() {
    for (int i = 0; i < 3; ++i) {
      OnMain([] {});
      std::promise<void> done;
      base::threading::LooperThread::FileLooper()->PostTask(
          FROM_HERE, [&] { done.set_value(); });
      done.get_future().wait();
    }
  }

  // A file of `size` bytes whose content no other file of the run has: the
  // peer would find it stored already.
  std::string WriteFile(const std::string& name, size_t size) {
    static std::atomic<uint32_t> files{0};
    const std::string path = files_.Path(name);
    std::string data(size, '\0');
    uint32_t x = 2463534242u + 7919u * ++files;
    // Four bytes a step: the cases write files of many megabytes.
    for (size_t at = 0; at < size; at += sizeof(x)) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      std::memcpy(data.data() + at, &x, std::min(sizeof(x), size - at));
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    return path;
  }
  // In one read: the cases read files of many megabytes, which a
  // character-by-character copy takes seconds over in a sanitizer build.
  static std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string whole(in ? static_cast<size_t>(in.tellg()) : 0, '\0');
    in.seekg(0);
    in.read(whole.data(), static_cast<std::streamsize>(whole.size()));
    whole.resize(in ? whole.size() : static_cast<size_t>(in.gcount()));
    return whole;
  }

  // A user-file provider; it lives on the main looper, so it and its scope
  // are released there (Release).
  std::shared_ptr<kelvo::UploadKelvoAuthProviderImpl> MakeProvider(
      const std::string& path,
      const std::string& body = "{}",
      const std::string& url = "") {
    auto scope = std::make_shared<cgi::HttpRequestScope>();
    scopes_.push_back(scope);
    return std::make_shared<kelvo::UploadKelvoAuthProviderImpl>(
        std::make_unique<KelvoAuthConfig>(), scope, path,
        url.empty() ? peer_->CredentialUrl() : url, body,
        std::map<std::string, std::string>{});
  }
  template <typename T>
  static void ReleaseOnMain(std::shared_ptr<T>& held) {
    OnMain([&] { held.reset(); });
  }

  void TearDown() override {
    Settle();
    OnMain([&] { scopes_.clear(); });
  }

  static std::vector<KelvoEvent> EventsOf(const std::string& code) {
    std::lock_guard lock(EventsMutex());
    std::vector<KelvoEvent> found;
    for (const auto& event : Events()) {
      if (event.code == code)
        found.push_back(event);
    }
    return found;
  }
  static std::mutex& EventsMutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<KelvoEvent>& Events() {
    static std::vector<KelvoEvent> events;
    return events;
  }

  static bool WaitCompletion(UploadRecord& record, int ms = 20000) {
    std::unique_lock lock(record.mutex);
    return record.changed.wait_for(lock, std::chrono::milliseconds(ms),
                                   [&] { return !record.completions.empty(); });
  }

  static inline LogCaptureForTest* log_ = nullptr;
  static inline ObjectStorePeer* peer_ = nullptr;
  // A suite that signs record-log requests sets this before the suite starts.
  static inline std::string peer_record_secret_;
  // A suite that runs the store behind another peer script sets this
  // before the suite starts.
  static inline std::string peer_script_;
  static inline ScopedNetworkAdapters* adapters_ = nullptr;
  static inline bool signed_in_ = false;
  util::file::TempDirForTest files_;
  std::vector<std::shared_ptr<cgi::HttpRequestScope>> scopes_;
};

}  // namespace kevda::test
