/*
 * Drives the remote-configuration client's request manager against a scripted peer, with the real
 * store, transport and ciphers in between. A test scripts the peer, calls Start() to build the
 * client, pulls, and then waits on a recording listener, because answers come on another thread.
 * What went out is read from the requests the peer recorded. To show that something was not sent,
 * a test sends a request of its own over the same transport and counts what arrived. The tests at
 * the end leave the manager out and check the transport, the ciphers and the key generator alone.
 */
#include "kestrand/core/internal/net/request_manager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kestrand/core/internal/net/envelope.h"
#include "kestrand/core/internal/util/kestrand_log.h"
#include "kevda/services/dynamic_resource/dynamic_config_fixture_for_test.h"
#include "kevda/services/dynamic_resource/quarne_crypto_impl.h"
#include "kevda/services/dynamic_resource/quarne_network_impl.h"
#include "kevda/services/dynamic_resource/quarne_zkv_storage_impl.h"
#include "tests/peers/kestrand/config_peer_for_test.h"

namespace kevda::dynamic_resource {
namespace {

using namespace std::chrono_literals;
using kestrand::KestrandSetting;
using kestrand::KestrandSettingParam;
using kevda::test::ConfigPeer;

// The value is JSON text inside JSON: it decodes to {"config_value":"x"}. The single entry serves
// more than one pull, as the first test below gets "ok 1" three times from it.
constexpr char kAnswerA[] =
    R"([{"answer": {"configs": [{"key": "a", "op": 1,
        "value": "{\"config_value\":\"x\"}"}], "context": "c1"}}])";

// Records the results of every pull it listens to.
class Results : public kestrand::IRequestFullResultListener,
                public kestrand::IRequestBatchResultListener,
                public kestrand::IRequestSingleResultListener {
 public:
  // Records the number of items, so an answer with one configuration becomes "ok 1". The kind of
  // pull is not recorded; tests that mix kinds tell them apart by what the peer saw.
  void OnSuccess(int32_t, const kestrand::DataList& data) override {
    Add("ok " + std::to_string(data.size()));
  }
  void OnFail(int32_t code) override { Add("fail " + std::to_string(code)); }

  // Waits (at most 10 s) for `count` results.
  std::vector<std::string> Wait(size_t count) {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so a result that came before the call is not
    // missed. After a timeout the list is shorter than `count`; callers compare the whole list or
    // check its size before they index it.
    cv_.wait_for(lock, 10s, [&] { return results_.size() >= count; });
    return results_;
  }
  // Does not wait. It serves to show that no further result has come since an earlier Wait().
  std::vector<std::string> Now() {
    std::lock_guard lock(mutex_);
    return results_;
  }

 private:
  void Add(std::string result) {
    std::lock_guard lock(mutex_);
    results_.push_back(std::move(result));
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> results_;
};

// Every line the client logs, at every level.
class CapturedLog : public kestrand::ILog {
 public:
  // Asks for trace level, so that the checks that a text is not logged cover the detailed lines as
  // well.
  int GetLogLevel() override { return kestrand::kLogTrace; }
  // Lines that come this way are not kept; Says() and Contains() search only what LogDetail()
  // received.
  void LogLine(const std::string&) override {}
  void LogLevelLine(int, const std::string&) override {}
  void LogDetail(int,
                 const std::string&,
                 int,
                 const std::string&,
                 const std::string& message) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(message);
  }
  // A line whose message is exactly `text`.
  bool Says(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const std::string& line : lines_) {
      // The client's prefix is added here, so callers pass the bare text. A line with anything
      // more after the text does not match; Contains() is for that.
      if (line == "[Kestrand]->" + text)
        return true;
    }
    return false;
  }
  bool Contains(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos)
        return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The platform's RSA with its result cut or grown to `length` bytes.
class OddLengthRsa : public kestrand::IRSA {
 public:
  explicit OddLengthRsa(int32_t length) : length_(length) {}
  unsigned char* Encrypt(const char* data,
                         int32_t* out_length,
                         const char* pem_key) override {
    int32_t real = 0;
    unsigned char* cipher = real_.Encrypt(data, &real, pem_key);
    // A failure of the real cipher is passed on as null, with `out_length` left alone.
    if (!cipher)
      return nullptr;
    // Zeroed memory makes the result defined when it grows: from 128 bytes, a length of 129 adds
    // one zero byte, while 127 drops the last one. The caller owns the buffer and releases it with
    // free, hence calloc and not new.
    auto* out = static_cast<unsigned char*>(std::calloc(length_ + 1, 1));
    // The smaller of the two lengths bounds the copy, so it neither reads past the cipher nor
    // writes past the buffer.
    std::memcpy(out, cipher, std::min(real, length_));
    std::free(cipher);
    *out_length = length_;
    return out;
  }
  unsigned char* Decrypt(const char*, const char*) override { return nullptr; }

 private:
  int32_t length_;
  QuarneKSRSAImpl real_;
};

// A network callback that records what it hears.
class NetworkResults : public kestrand::INetworkCallback {
 public:
  void OnSuccess(std::string body, std::string key) override {
    // The last figure tells whether a body came: "ok k1 1" is a non-empty answer to the request
    // with key "k1", and 0 would mean an empty one.
    results.Add("ok " + key + " " + std::to_string(!body.empty()));
  }
  void OnFail(kestrand::ErrorInfo error) override {
    results.Add("fail " + std::to_string(error.code));
  }
  struct {
    void Add(std::string text) {
      std::lock_guard lock(mutex);
      list.push_back(std::move(text));
      cv.notify_all();
    }
    std::vector<std::string> Wait(size_t count) {
      std::unique_lock lock(mutex);
      // As in Results, after 10 s the list is returned as it is and may be shorter than asked.
      cv.wait_for(lock, 10s, [&] { return list.size() >= count; });
      return list;
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> list;
  } results;
};

// Gives each test its own loopers, peer, folders and transport. The client itself is built only by
// Start(), because tests differ in the settings, the RSA and whether the stored values are loaded.
// A test may call Start() more than once, and should destroy the previous manager first.
class RequestManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers come on the IO looper, as in the application.
    base::threading::LooperOptions options;
    options.create_main = false;
    options.create_file = false;
    options.create_worker = false;
    options.create_compute = false;
    base::threading::LooperThread::InitializeLoopers("kestrand", options);
    // Installed before any client object exists, so that their first lines are captured too.
    kestrand::SetKestrandLog(log_);
    // A fatal failure in SetUp() skips the test body but not TearDown(), which therefore has to
    // cope with members that were not set yet.
    ASSERT_GT(peer_.port(), 0);
    ASSERT_TRUE(peer_.trusted());
    // The peer stands in all three places, so a pull reaches it whichever environment is chosen.
    network_ = std::make_shared<QuarneNetworkImpl>(
        ConfigHosts{peer_.Origin(), peer_.Origin(), peer_.Origin()});
  }
  void TearDown() override {
    // Null when a test did not call Start() or gave the manager away. Destroy() answers the pulls
    // still waiting while their listeners and the loopers exist.
    if (manager_)
      manager_->Destroy();
    manager_.reset();
    data_.reset();
    network_.reset();
    // Comes after the client objects are let go, since their answers are delivered on a looper.
    base::threading::LooperThread::UnInitializeLoopers();
    // The log was set through a free function and not on an object, so it is taken off here to
    // keep later tests from writing into this one's.
    kestrand::SetKestrandLog(nullptr);
  }

  // A complete setting that can be sent; tests for refused pulls clear one field of it. The user
  // id is an unusual text so that a search of the log for it cannot match by chance.
  KestrandSettingParam Param() {
    KestrandSettingParam param;
    param.app_key = ConfigPeer::kAppKey;
    param.sign_text = ConfigPeer::kSignText;
    param.service_public_key = ConfigPeer::PublicKey();
    param.app_id = "app";
    param.user_id = "user-secret-42";
    param.logic_environment = "e1";
    return param;
  }
  // A request manager over a fresh store; the stored values are loaded
  // only when `load` is true.
  void Start(KestrandSettingParam param,
             bool load = true,
             std::shared_ptr<kestrand::IRSA> rsa = nullptr) {
    setting_ = std::make_shared<KestrandSetting>(std::move(param));
    // The path is the same on every call, so a second Start() within one test opens the same file
    // again.
    store_ = std::make_shared<QuarneZKVStorageImpl>(dir_.path() + "/store");
    data_ = std::make_shared<kestrand::DataManager>(setting_, store_);
    // Registered before the load, so that the changes the load itself may report are heard too.
    data_->AddDataChangeListener(&changes_);
    manager_ = std::make_shared<kestrand::RequestManager>(
        setting_, data_, network_,
        rsa ? rsa : std::make_shared<QuarneKSRSAImpl>(),
        std::make_shared<QuarneKSAESImpl>());
    // The manager is ready before the values are loaded. Pulls made in between wait in its queue,
    // and with `load` false the test decides when data_->Init() lets them go.
    manager_->Init();
    if (load)
      data_->Init();
  }
  void Full() { manager_->RequestFullRemoteData(4, {}, results_); }
  // Sends a request of the test's own (an empty envelope) through the
  // client's transport and returns what the transport told it. The
  // transport carries one call at a time and refuses a second while one is
  // in flight: a pull sent before either made this one fail or was
  // recorded first.
  std::string Sentinel() {
    // Held here until the answer comes: the transport takes the callback weakly and sends nothing
    // for one that is gone.
    auto heard = std::make_shared<NetworkResults>();
    network_->Request(0, 1, {}, {}, "{}", "sentinel", heard);
    const auto results = heard->results.Wait(1);
    // "nothing" means that no answer came within the 10 s of Wait().
    return results.empty() ? "nothing" : results[0];
  }
  static bool IsSentinel(const base::json::JsonValue& request) {
    // The peer lists the names it found in the envelope. The test's own "{}" has none and gives
    // "[]", while a pull has three.
    return request["envelope"].ToCompactString() == "[]";
  }

  test::TempConfigDir dir_;
  test::TempConfigDir peer_dir_;
  // Built from peer_dir_, which must stay declared above it: members are initialized in the order
  // of their declaration.
  ConfigPeer peer_{peer_dir_.base()};
  std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>();
  std::shared_ptr<QuarneNetworkImpl> network_;
  std::shared_ptr<KestrandSetting> setting_;
  std::shared_ptr<QuarneZKVStorageImpl> store_;
  std::shared_ptr<kestrand::DataManager> data_;
  std::shared_ptr<kestrand::RequestManager> manager_;
  std::shared_ptr<Results> results_ = std::make_shared<Results>();
  // data_ is given its address, so it has to live longer than data_. TearDown() lets data_ go
  // while the members still exist.
  test::RecordingListener changes_;
};

// Three pulls of different kinds are made before the stored values are loaded. They have to wait,
// then go out one after the other, each with what the previous answer left behind.
TEST_F(RequestManagerTest, PullsQueuedBeforeTheLoadGoOutInOrder) {
  peer_.Script(kAnswerA);
  Start(Param(), false);
  Full();
  manager_->RequestBatchRemoteData({5}, {}, results_);
  manager_->RequestRemoteDataByKeys({"a", "b"}, {}, results_);
  // Nothing of the three went out: the peer saw the sentinel alone.
  EXPECT_EQ(Sentinel(), "ok sentinel 1");
  {
    const auto seen = peer_.Requests();
    ASSERT_EQ(seen.size(), 1u);
    // If a pull had gone out early, it would be listed here or would have made the sentinel fail.
    EXPECT_TRUE(IsSentinel(seen[0]));
  }
  // The load is what releases the queue.
  data_->Init();
  EXPECT_EQ(results_->Wait(3),
            std::vector<std::string>({"ok 1", "ok 1", "ok 1"}));
  auto requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  requests.erase(requests.begin());  // the sentinel
  std::vector<int64_t> types;
  for (const auto& request : requests) {
    types.push_back(request["body"]["pullType"].AsInteger());
    EXPECT_TRUE(request["sign_ok"].AsBoolean()) << request.ToCompactString();
    EXPECT_EQ(request["envelope"].ToCompactString(),
              R"(["pull_key","cipher_text","public_key_version"])");
    EXPECT_EQ(request["public_key_version"].AsInteger(), 1);
  }
  // The full pull, the batch and the pull by keys, in the order they were made.
  EXPECT_EQ(types, std::vector<int64_t>({4, 2, 3}));
  // The context of the first answer goes with the next pulls.
  EXPECT_EQ(requests[1]["body"]["context"].AsString(), "c1");
  EXPECT_NE(store_->getString("a").find("config_value"), std::string::npos);
  // A full pull's answer ends with "all data updated"; the others do not.
  const auto events = changes_.Events();
  // Three pulls were answered, yet the event came once.
  EXPECT_EQ(std::count(events.begin(), events.end(), "all"), 1);
  // Neither the user id of the body nor the decrypted answer is logged.
  EXPECT_FALSE(log_->Contains("user-secret-42"));
  EXPECT_FALSE(log_->Contains("config_value"));
}

// A pull belongs to the user it was made for. The first waits in the queue when the user changes
// and the second is made after that, so only the first is turned down once the queue moves.
TEST_F(RequestManagerTest, UserSwitchBeforeSendingFailsWithoutARequest) {
  peer_.Script(kAnswerA);
  Start(Param(), false);
  Full();
  setting_->SetUserId("other");
  Full();
  data_->Init();
  EXPECT_EQ(results_->Wait(2), std::vector<std::string>({"fail 103", "ok 1"}));
  // The one request is that of the second pull; the first was refused before it reached the
  // transport.
  EXPECT_EQ(peer_.Requests().size(), 1u);
}

TEST_F(RequestManagerTest, EnvironmentSwitchInFlightLeavesTheStore) {
  peer_.Script(R"([{"delay_ms": 500, "answer": {"configs": [{"key": "a",
      "op": 1, "value": "{}"}], "context": "c1"}}])");
  Start(Param());
  Full();
  // Makes sure the pull has left, so that the switch falls into the 500 ms before its answer.
  ASSERT_TRUE(peer_.WaitForRequests(1));
  setting_->SetEnvironment("e2");
  EXPECT_EQ(results_->Wait(1), std::vector<std::string>({"fail 102"}));
  // The answer was sound but belongs to "e1". Neither the store nor the values in memory may take
  // it up under "e2".
  EXPECT_FALSE(store_->containsKey("a"));
  EXPECT_TRUE(data_->GetAllDataMap().empty());
}

TEST_F(RequestManagerTest, AnswersThatDoNotApply) {
  struct Case {
    const char* script;
    const char* result;
  };
  // The first case carries a complete answer, so only its return code can make it fail. A refusal
  // by the server, by return code or HTTP status, ends as 200; an answer that cannot be decoded or
  // has the wrong shape ends as 202.
  const std::vector<Case> cases = {
      {R"([{"ret_code": 1, "answer": {"configs": [{"key": "a", "op": 1,
          "value": "{}"}], "context": "c"}}])",
       "fail 200"},
      {R"([{"ret_code": 5, "answer": {}}])", "fail 200"},
      {R"([{"mode": "bad_base64"}])", "fail 202"},
      {R"([{"mode": "number_cipher"}])", "fail 202"},
      {R"([{"mode": "truncated", "answer": {"configs": [{"key": "a", "op": 1,
          "value": "{}"}], "context": "c"}}])",
       "fail 202"},
      {R"([{"mode": "garbage"}])", "fail 202"},
      {R"([{"mode": "status_404"}])", "fail 200"},
      {R"([{"answer": {"msg": 5}}])", "fail 202"},
  };
  Start(Param());
  size_t count = 0;
  for (const Case& c : cases) {
    peer_.Script(c.script);
    Full();
    // Results pile up over the cases, so each round waits for one more and looks at the last.
    // Going on earlier would also pull while the transport is still busy.
    const auto results = results_->Wait(++count);
    ASSERT_EQ(results.size(), count) << c.script;
    EXPECT_EQ(results.back(), c.result) << c.script;
  }
  // Some of the cases named "a" in their answer, and none of them may have stored it.
  EXPECT_FALSE(store_->containsKey("a"));
  // The counterpart: the same item in a sound answer, here zlib-framed, does get stored. It shows
  // that the client still works after eight failures and that the check above could have failed.
  peer_.Script(R"([{"framing": "zlib", "answer": {"configs": [{"key": "a",
      "op": 1, "value": "{}"}], "context": "c"}}])");
  Full();
  EXPECT_EQ(results_->Wait(++count).back(), "ok 1");
  EXPECT_TRUE(store_->containsKey("a"));
}

TEST_F(RequestManagerTest, DestroyFailsTheOneInFlightAndTheQueued) {
  peer_.Script(R"([{"delay_ms": 800, "answer": {"context": "c"}}])");
  Start(Param());
  Full();
  // Now the first pull is in flight, so the two made next can only queue.
  ASSERT_TRUE(peer_.WaitForRequests(1));
  Full();
  Full();
  manager_->Destroy();
  EXPECT_EQ(results_->Wait(3),
            std::vector<std::string>({"fail 500", "fail 500", "fail 500"}));
  // The sentinel goes out after the pull in flight and is answered as late:
  // once it is, the first pull's late answer has come and gone, and a
  // queued pull sent meanwhile would have made it fail or come before it.
  EXPECT_EQ(Sentinel(), "ok sentinel 1");
  const auto requests = peer_.Requests();
  // The first pull and the sentinel; the two queued pulls were not sent.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(IsSentinel(requests[1]));
  // Still three: the late answer did not tell the first listener a second time.
  EXPECT_EQ(results_->Now().size(), 3u);
  // An answer that still comes is only logged.
  manager_->OnSuccess("{}", "key");
  EXPECT_TRUE(log_->Contains("RequestManager already destroyed"));
  EXPECT_EQ(results_->Now().size(), 3u);
}

TEST_F(RequestManagerTest, DestroyNamesAThrowingListenerAndTellsTheRest) {
  class Throwing : public kestrand::IRequestFullResultListener {
   public:
    void OnSuccess(int32_t, const kestrand::DataList&) override {}
    void OnFail(int32_t) override { throw std::runtime_error("boom"); }
  };
  auto throwing = std::make_shared<Throwing>();
  // Not loaded: both pulls wait in the queue until Destroy.
  Start(Param(), /*load=*/false);
  // Queued first on purpose: the result of the second pull then shows that the exception did not
  // end the round of notifications.
  manager_->RequestFullRemoteData(4, {}, throwing);
  Full();
  manager_->Destroy();
  EXPECT_EQ(results_->Wait(1), std::vector<std::string>({"fail 500"}));
  EXPECT_TRUE(log_->Says("Exception while notifying queued request failure"));
  // The log says that a listener threw, but not the text of its exception.
  EXPECT_FALSE(log_->Contains("boom"));
}

TEST_F(RequestManagerTest, ListenerGoneBeforeTheAnswerStillStores) {
  peer_.Script(R"([{"delay_ms": 300, "answer": {"configs": [{"key": "a",
      "op": 1, "value": "{}"}], "context": "c1"}}])");
  Start(Param());
  auto gone = std::make_shared<Results>();
  manager_->RequestFullRemoteData(4, {}, gone);
  // The pull has left before its listener goes, so the answer finds nobody to tell.
  ASSERT_TRUE(peer_.WaitForRequests(1));
  std::weak_ptr<Results> watch = gone;
  gone.reset();
  // The manager must not keep a listener alive: with the test's own reference gone, no other may
  // remain.
  EXPECT_TRUE(watch.expired());
  // The next pull is answered after the first, so its result means the
  // first answer was handled.
  Full();
  EXPECT_EQ(results_->Wait(1), std::vector<std::string>({"ok 1"}));
  EXPECT_TRUE(store_->containsKey("a"));
}

// A listener may let go of the last owner of the client while it hears its
// answer (a hub released as its pull comes back): the manager that told it
// must not run on after it is gone.
TEST_F(RequestManagerTest, AListenerMayReleaseTheManagerItHears) {
  class Releasing : public kestrand::IRequestFullResultListener {
   public:
    void OnSuccess(int32_t, const kestrand::DataList&) override { Drop(); }
    void OnFail(int32_t) override { Drop(); }
    void Drop() {
      std::lock_guard lock(mutex);
      // Runs inside the manager's own call to the listener and may drop the last outside reference
      // to it. Something on the calling side has to keep the manager alive until that call has
      // returned.
      owner.reset();
      told = true;
      cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool told = false;
    std::shared_ptr<kestrand::RequestManager> owner;
  };
  peer_.Script(kAnswerA);
  Start(Param());
  auto listener = std::make_shared<Releasing>();
  std::weak_ptr<kestrand::RequestManager> watch = manager_;
  // Kept as a plain pointer because the next line moves the owner away. It stays valid for the
  // call below, as the listener owns the manager until it is told.
  kestrand::RequestManager* manager = manager_.get();
  // Leaves manager_ null, which TearDown() allows for.
  listener->owner = std::move(manager_);
  manager->RequestFullRemoteData(4, {}, listener);
  {
    std::unique_lock lock(listener->mutex);
    ASSERT_TRUE(
        listener->cv.wait_for(lock, 10s, [&] { return listener->told; }));
  }
  // The manager may be held a little longer than the listener's call takes, so its end is polled
  // for and not expected at once.
  EXPECT_TRUE(
      base::threading::test::WaitUntil([&] { return watch.expired(); }, 5000));
}

// The reason a cancelled pull reports depends on the state at that moment: 500 when nothing else
// changed, 103 when the user was switched while it was in flight.
TEST_F(RequestManagerTest, CancelledRequestStillHearsHowItEnded) {
  peer_.Script(R"([{"delay_ms": 800, "answer": {"context": "c"}}])");
  Start(Param());
  Full();
  ASSERT_TRUE(peer_.WaitForRequests(1));
  manager_->CancelRequest();
  EXPECT_EQ(results_->Wait(1), std::vector<std::string>({"fail 500"}));
  Full();
  // Counts from the start of the test, so 2 means that the second pull has reached the peer.
  ASSERT_TRUE(peer_.WaitForRequests(2));
  setting_->SetUserId("switched");
  manager_->CancelRequest();
  const auto results = results_->Wait(2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1], "fail 103");
}

// A listener that throws while it hears a cancelled pull is named in the
// log, whatever it throws.
TEST_F(RequestManagerTest, AThrowingListenerOfACancelledPullIsNamed) {
  // Throws either a standard exception, whose text can be logged, or an int, which only a
  // catch-all handler can take.
  class Throwing : public kestrand::IRequestFullResultListener {
   public:
    explicit Throwing(bool standard) : standard_(standard) {}
    void OnSuccess(int32_t, const kestrand::DataList&) override {}
    void OnFail(int32_t) override {
      // Set before throwing, so the test can tell a listener that threw from one that was not
      // called.
      told = true;
      if (standard_)
        throw std::runtime_error("listener fault");
      throw 42;
    }
    std::atomic<bool> told{false};

   private:
    bool standard_;
  };
  struct Case {
    bool standard;
    const char* line;
  };
  const Case cases[] = {
      {true, "Exception in CancelRequest: listener fault"},
      {false, "Unknown exception in CancelRequest"},
  };
  Start(Param());
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    peer_.Script(R"([{"delay_ms": 800, "answer": {"context": "c"}}])");
    auto throwing = std::make_shared<Throwing>(c.standard);
    manager_->RequestFullRemoteData(4, {}, throwing);
    ASSERT_TRUE(peer_.WaitForRequests(++sent));
    manager_->CancelRequest();
    // Checked without waiting: the listener has been told by the time CancelRequest() returns, and
    // its exception did not come out of that call.
    EXPECT_TRUE(throwing->told);
    EXPECT_TRUE(log_->Says(c.line));
  }
}

// A pull that lacks a key, a sign text or an encodable body, or whose wrapped key has an
// unexpected length, must fail in the client and not reach the peer.
TEST_F(RequestManagerTest, PullsThatCannotBeSealedAreNotSent) {
  struct Case {
    const char* name;
    KestrandSettingParam param;
    std::shared_ptr<kestrand::IRSA> rsa;
    const char* result;
  };
  auto no_key = Param();
  no_key.app_key.clear();
  auto no_sign_text = Param();
  no_sign_text.sign_text.clear();
  auto no_public_key = Param();
  no_public_key.service_public_key.clear();
  auto no_app_id = Param();
  no_app_id.app_id.clear();
  // The first four cases clear one setting each and end as 501. The last two have sound settings
  // and RSA results one byte under and one byte over 128, and end as 400.
  const std::vector<Case> cases = {
      {"no app key", no_key, nullptr, "fail 501"},
      {"no sign text", no_sign_text, nullptr, "fail 501"},
      {"no public key", no_public_key, nullptr, "fail 501"},
      {"body cannot be encoded", no_app_id, nullptr, "fail 501"},
      {"RSA gives 127 bytes", Param(), std::make_shared<OddLengthRsa>(127),
       "fail 400"},
      {"RSA gives 129 bytes", Param(), std::make_shared<OddLengthRsa>(129),
       "fail 400"},
  };
  for (const Case& c : cases) {
    // A new recorder for each case, so that Wait(1) cannot be met by the result of the case
    // before.
    results_ = std::make_shared<Results>();
    Start(c.param, true, c.rsa);
    Full();
    EXPECT_EQ(results_->Wait(1), std::vector<std::string>({c.result}))
        << c.name;
    manager_->Destroy();
  }
  // A sound pull over the same transport goes out after any the cases had
  // sent: once it is answered, the peer has seen them, and it saw only it.
  results_ = std::make_shared<Results>();
  Start(Param());
  Full();
  ASSERT_EQ(results_->Wait(1).size(), 1u);
  const auto requests = peer_.Requests();
  // Six cases came before and the peer saw a single request, so none of the six was sent.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0]["sign_ok"].AsBoolean());
}

TEST_F(RequestManagerTest, NetworkRefusesASecondRequestAlone) {
  peer_.Script(R"([{"delay_ms": 300, "answer": {}}])");
  auto first = std::make_shared<NetworkResults>();
  auto second = std::make_shared<NetworkResults>();
  // The peer holds its answer for 300 ms, so the next call finds the transport busy. It is refused
  // with 100, and the first still gets its answer.
  network_->Request(0, 1, {}, {}, "{}", "k1", first);
  network_->Request(0, 1, {}, {}, "{}", "k2", second);
  EXPECT_EQ(second->results.Wait(1), std::vector<std::string>({"fail 100"}));
  EXPECT_EQ(first->results.Wait(1), std::vector<std::string>({"ok k1 1"}));
  EXPECT_EQ(peer_.Requests().size(), 1u);

  // A request whose caller is gone sends nothing and touches nobody.
  network_->Request(0, 1, {}, {}, "{}", "k3",
                    std::weak_ptr<kestrand::INetworkCallback>());
  peer_.Script(R"([{"mode": "status_404"}])");
  network_->Request(0, 1, {}, {}, "{}", "k4", first);
  // The callback has heard "ok k1 1" before, so the new result is the second and last. It also
  // shows that the transport takes requests again after the refusal and the skipped call.
  EXPECT_EQ(first->results.Wait(2).back(), "fail 200");
  // Only "k1" and "k4" reached the peer.
  EXPECT_EQ(peer_.Requests().size(), 2u);
}

TEST(QuarneNetworkTest, HostsPerEnvironment) {
  QuarneNetworkImpl network(ConfigHosts{"https://r", "https://d", "https://p"});
  // Environments 1 and 2 have hosts of their own; 0 and values outside the range, such as 3 and
  // -1, get the first host.
  const std::vector<std::pair<int32_t, std::string>> cases = {{0, "https://r"},
                                                              {3, "https://r"},
                                                              {-1, "https://r"},
                                                              {1, "https://d"},
                                                              {2, "https://p"}};
  for (const auto& [environment, host] : cases)
    EXPECT_EQ(network.GetHost(environment), host) << environment;
}

// This test starts no looper, so the failure has to reach the callback without one.
TEST(QuarneNetworkTest, NoHostFailsWith501Unsent) {
  QuarneNetworkImpl network(ConfigHosts{});
  auto callback = std::make_shared<NetworkResults>();
  network.Request(0, 1, {}, {}, "{}", "k", callback);
  EXPECT_EQ(callback->results.Wait(1), std::vector<std::string>({"fail 501"}));
}

TEST(QuarneCipherTest, AesRoundTripAndRsaLengths) {
  QuarneKSAESImpl aes;
  // 43 bytes, two AES blocks of 16 and 11 more, so a cipher that pads would give a longer result
  // than the text.
  const std::string text = "a body of some length, not a block multiple";
  const unsigned char key[] = "0123456789abcdef";
  const unsigned char counter[16] = {};
  // Both buffers have exactly the size of the text, so neither direction may write more than it
  // reads.
  std::vector<unsigned char> cipher(text.size());
  std::vector<unsigned char> plain(text.size());
  ASSERT_EQ(aes.Encrypt(reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int32_t>(text.size()), key, counter,
                        cipher.data()),
            static_cast<int32_t>(text.size()));
  // Has to use the key and the starting counter of the encryption, or the text does not come back.
  ASSERT_EQ(aes.Decrypt(cipher.data(), static_cast<int32_t>(cipher.size()), key,
                        counter, plain.data()),
            static_cast<int32_t>(text.size()));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), text);

  test::TempConfigDir dir;
  // Needs the openssl tool. The two steps are joined by &&, so a failure of either one gives a
  // non-zero result and stops the test.
  ASSERT_EQ(
      std::system(("openssl genrsa -out " + dir.path() +
                   "/k.pem 1024 2>/dev/null && openssl rsa -in " + dir.path() +
                   "/k.pem -pubout -out " + dir.path() + "/k.pub 2>/dev/null")
                      .c_str()),
      0);
  std::ifstream in(dir.path() + "/k.pub");
  // The extra parentheses around the first iterator keep this from being read as the declaration
  // of a function.
  const std::string pem((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
  QuarneKSRSAImpl rsa;
  // Starts at a value that cannot be a length, so it shows whether Encrypt() wrote to it.
  int32_t length = -1;
  unsigned char* wrapped =
      rsa.Encrypt("0123456789abcdef", &length, pem.c_str());
  ASSERT_NE(wrapped, nullptr);
  // An RSA result is as long as the modulus: 1024 / 8 = 128 bytes.
  EXPECT_EQ(length, 128);
  // The buffer belongs to the caller and comes from the malloc family.
  std::free(wrapped);
  length = -1;
  EXPECT_EQ(rsa.Encrypt("0123456789abcdef", &length, nullptr), nullptr);
  // Without a key there is no result, and the length stays as it was.
  EXPECT_EQ(length, -1);
}

TEST(KestrandEnvelopeTest, KeysAreFreshAndFromTheAlphabet) {
  const std::string first = kestrand::GenerateRandomAesKey();
  const std::string second = kestrand::GenerateRandomAesKey();
  // Two draws of 16 characters that come out equal would mean a fixed key and not chance.
  EXPECT_NE(first, second);
  for (const std::string& key : {first, second}) {
    // One character per byte: 16 of them are a whole AES-128 key.
    ASSERT_EQ(key.size(), 16u);
    for (char c : key)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << key;
  }
}

}  // namespace
}  // namespace kevda::dynamic_resource
