// The geolocation against python-dbusmock's location service on a private
// bus, with main and worker loopers on threads of their own and their
// delayed tasks (the time-out) on a clock the test moves.
#include "kevda/services/lbs/location.h"

#include <chrono>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/services/lbs/lbs_biz_service.h"
#include "kevda/services/lbs/location_peer_for_test.h"
#include "kevda/services/lbs/wgs_to_gcj.h"
#include "tests/peers/dbus/private_bus_for_test.h"

namespace kevda {
namespace {

using base::threading::LooperThread;
using base::threading::test::WaitUntil;
using std::chrono::milliseconds;

constexpr char kService[] = "org.freedesktop.GeoClue2";
constexpr char kManager[] = "/org/freedesktop/GeoClue2/Manager";
constexpr char kMock[] = "org.freedesktop.DBus.Mock";

struct Answer {
  int callback;
  double latitude;
  double longitude;
  bool on_main;
};

class LocationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.ok()); }
  void TearDown() override {
    location_.reset();
    worker_->Quit();
    main_->Quit();
  }

  void StartService(const std::string& mode) {
    ASSERT_TRUE(bus_.StartMock(TAVELIN_SOURCE_DIR
                               "/tests/peers/dbus/geoclue2_template.py",
                               kService, "{\"mode\": \"" + mode + "\"}"));
  }
  void MockCall(const char* method, GVariant* params) {
    GVariant* reply = bus_.Call(kService, kManager, kMock, method, params);
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
  }

  LocationImpl& Make(uint64_t timeout_ms) {
    desktop::GeoClueOptions geoclue;
    geoclue.bus_address = bus_.address();
    location_ = std::make_shared<LocationImpl>(
        Location::Options{main_, worker_, timeout_ms}, geoclue);
    return *location_;
  }

  Location::PositionCallback Recorder(int callback) {
    return [this, callback](double latitude, double longitude) {
      std::lock_guard lock(mutex_);
      answers_.push_back({callback, latitude, longitude,
                          LooperThread::IsCurrentLooper(main_)});
    };
  }
  std::vector<Answer> Answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  bool WaitForAnswers(size_t count, int ms) {
    return WaitUntil([&] { return Answers().size() >= count; }, ms);
  }

  // Before the loopers, gone after them.
  base::threading::test::ManualClock clock_;
  tavelin::test::PrivateBusForTest bus_;
  std::shared_ptr<base::threading::Looper> main_ =
      LooperThread::Create("lbs-main");
  std::shared_ptr<base::threading::Looper> worker_ =
      LooperThread::Create("lbs-worker");
  std::shared_ptr<LocationImpl> location_;
  std::mutex mutex_;
  std::vector<Answer> answers_;
};

TEST_F(LocationTest, AllowedPositionIsAnsweredAsGcjOnTheMainLooper) {
  StartService("allow");
  MockCall("SetPosition", g_variant_new("(dd)", 39.9, 116.4));
  LocationImpl& location = Make(3000);
  location.GetGeolocation(Recorder(1), 1);
  ASSERT_TRUE(WaitForAnswers(1, 10000));
  EXPECT_FALSE(LocationTestPeer::has_pending_time_out(location));
  // Past the time-out, which stays silent.
  clock_.Advance(milliseconds(3500));
  std::vector<Answer> answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NEAR(answers[0].latitude, 39.901404, 1e-6);
  EXPECT_NEAR(answers[0].longitude, 116.406243, 1e-6);
  EXPECT_TRUE(answers[0].on_main);
}

TEST_F(LocationTest, DenialIsAnsweredOnceAtTheTimeOutAndEndsTheWatch) {
  StartService("deny");
  LocationImpl& location = Make(1500);
  location.GetGeolocation(Recorder(1), 1);
  ASSERT_TRUE(
      WaitUntil([&] { return LocationTestPeer::status_watched(location); }));
  clock_.Advance(milliseconds(1499));
  EXPECT_TRUE(Answers().empty()) << "answered before the time-out";
  clock_.Advance(milliseconds(1));
  ASSERT_TRUE(WaitForAnswers(1, 10000));
  clock_.Advance(milliseconds(500));
  std::vector<Answer> answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].latitude, 0.0);
  EXPECT_EQ(answers[0].longitude, 0.0);
  EXPECT_TRUE(answers[0].on_main);
  EXPECT_FALSE(LocationTestPeer::status_watched(location));
}

TEST_F(LocationTest, AccessGrantedAfterADenialAnswersThePosition) {
  StartService("deny");
  MockCall("SetPosition", g_variant_new("(dd)", 39.9, 116.4));
  LocationImpl& location = Make(20000);
  location.GetGeolocation(Recorder(1), 1);
  ASSERT_TRUE(
      WaitUntil([&] { return LocationTestPeer::status_watched(location); }));
  MockCall("SetMode", g_variant_new("(s)", "allow"));
  MockCall("SetAvailableAccuracyLevel", g_variant_new("(u)", 0));
  MockCall("SetAvailableAccuracyLevel", g_variant_new("(u)", 8));
  ASSERT_TRUE(WaitForAnswers(1, 10000));
  std::vector<Answer> answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NEAR(answers[0].latitude, 39.901404, 1e-6);
  EXPECT_FALSE(LocationTestPeer::has_pending_time_out(location));
}

TEST_F(LocationTest, SecondRequestReplacesTheFirstsCallbackAndTimeOut) {
  StartService("deny");
  LocationImpl& location = Make(2000);
  location.GetGeolocation(Recorder(1), 1);
  clock_.Advance(milliseconds(1000));
  location.GetGeolocation(Recorder(2), 1);
  // The first request's time-out would be due now: the second replaced it.
  clock_.Advance(milliseconds(1000));
  EXPECT_TRUE(Answers().empty());
  clock_.Advance(milliseconds(1000));
  ASSERT_TRUE(WaitForAnswers(1, 10000));
  clock_.Advance(milliseconds(2500));
  std::vector<Answer> answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].callback, 2);
}

// A position request that fails is answered at once, not never.
TEST_F(LocationTest, FailedPositionRequestAnswersZeroAtOnce) {
  StartService("badfix");
  LocationImpl& location = Make(20000);
  location.GetGeolocation(Recorder(1), 1);
  ASSERT_TRUE(WaitForAnswers(1, 10000));
  std::vector<Answer> answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].latitude, 0.0);
  EXPECT_EQ(answers[0].longitude, 0.0);
  EXPECT_TRUE(answers[0].on_main);
  EXPECT_FALSE(LocationTestPeer::has_pending_time_out(location));
}

TEST_F(LocationTest, AccessStatusAsTheServiceAnswersTheStart) {
  const struct {
    const char* mode;
    int32_t status;
  } cases[] = {{"allow", 1}, {"deny", 2}, {"error", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    tavelin::test::PrivateBusForTest bus;
    ASSERT_TRUE(bus.StartMock(
        TAVELIN_SOURCE_DIR "/tests/peers/dbus/geoclue2_template.py", kService,
        std::string("{\"mode\": \"") + c.mode + "\"}"));
    desktop::GeoClueOptions geoclue;
    geoclue.bus_address = bus.address();
    auto location = std::make_shared<LocationImpl>(
        Location::Options{main_, worker_, 20000}, geoclue);
    std::mutex mutex;
    std::vector<std::pair<int32_t, bool>> seen;
    location->QueryLocationAccess([&](int32_t status) {
      std::lock_guard lock(mutex);
      seen.push_back({status, LooperThread::IsCurrentLooper(main_)});
    });
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(mutex);
      return !seen.empty();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen[0].first, c.status);
    EXPECT_TRUE(seen[0].second);
  }
}

TEST(LbsBizServiceTest, RegisteredServiceLivesUntilShutDown) {
  test::LogCaptureForTest log(/*start=*/false);
  test::StartRuntimeForTest(log);
  LbsBizService* service = QueryLbsBizService();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(QueryLbsBizService(), service);
  Runtime::ShutdownRuntime();
  EXPECT_EQ(QueryLbsBizService(), nullptr);
}

}  // namespace
}  // namespace kevda
