/*
 * Runs LocationImpl against a mocked location service on a private bus, where a mode chooses
 * whether the service allows, denies, fails or finds no position. The callback stores its answers
 * in a mutex-guarded global list, and the cases poll the size of that list before they read it.
 * The fixture makes a fresh bus and two looper threads per case; a case starts the service first,
 * then builds the location on the bus address and sends the request. The last case goes through
 * the exported function and the process-wide loopers instead.
 */
#include "quenmark/platform/desktop/location_impl_linux.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "quenmark/platform/desktop/earlier_log_lines_for_test.h"
#include "tests/peers/dbus/private_bus_for_test.h"

namespace location_impl_linux_test {
namespace {

using base::threading::LooperThread;
using base::threading::test::RunLooperUntilIdle;
using base::threading::test::WaitUntil;

// Equality is exact, doubles included, so a position must come through unrounded. In the cases
// below access 1 is a start the service allowed, 2 a denial or a time-out and 0 a request that
// failed otherwise; type 1 marks the answer to a request the case made, type 2 a time-out or a
// request the location made by itself.
struct Answer {
  uint64_t access;
  double latitude;
  double longitude;
  uint64_t type;
  bool operator==(const Answer&) const = default;
};

// Lets gtest print the fields of both answers when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << "(" << a.access << ", " << a.latitude << ", " << a.longitude
             << ", " << a.type << ")";
}

// The callback is a plain function without a context argument, so its answers go to globals, which
// looper threads write while the test thread polls.
std::mutex g_mutex;
std::vector<Answer> g_answers;

void Record(uint64_t access, double lat, double lon, uint64_t type) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_answers.push_back({access, lat, lon, type});
}
// Returns a copy, so callers can index it after the lock is released.
std::vector<Answer> Answers() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_answers;
}

constexpr char kService[] = "org.freedesktop.GeoClue2";
constexpr char kManager[] = "/org/freedesktop/GeoClue2/Manager";
constexpr char kMock[] = "org.freedesktop.DBus.Mock";

class TestLocation : public LocationImpl {
 public:
  using Location::HasPendingTimeOut;
  using Location::IsStatusWatched;
  using LocationImpl::LocationImpl;
};

// The location service mock on a private bus.
class LocationImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_answers.clear();
    }
    // Earlier cases' request failures must not count in this case's
    // captures.
    tv::test::EarlierLogLinesDropped();
    ASSERT_TRUE(bus_.ok());
  }
  void TearDown() override {
    // The location is dropped while both loopers still run; they are told to quit only afterwards.
    location_.reset();
    worker_->Quit();
    main_->Quit();
  }

  // The mode is pasted into the JSON unescaped, so it must hold no quote or backslash: deny
  // becomes {"mode": "deny"}. A failed ASSERT leaves this helper but does not end the calling
  // case.
  void StartService(const std::string& mode) {
    ASSERT_TRUE(bus_.StartMock(TAVELIN_SOURCE_DIR
                               "/tests/peers/dbus/geoclue2_template.py",
                               kService, "{\"mode\": \"" + mode + "\"}"));
  }

  // Replaces the fixture's location, so a reference from an earlier call must not be used after
  // the next Make or after location_ is reset.
  TestLocation& Make(uint64_t timeout_ms, const std::string& address) {
    LocationImpl::BusOptions bus;
    bus.bus_address = address;
    location_ = std::make_shared<TestLocation>(
        Location::Options{main_, worker_, timeout_ms}, bus);
    return *location_;
  }

  void MockCall(const char* method, GVariant* params) {
    GVariant* reply = bus_.Call(kService, kManager, kMock, method, params);
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
  }

  // A failed call reads as 0 too, so a check is only meaningful against a count above zero.
  uint32_t Starts() {
    GVariant* reply = bus_.Call(kService, kManager, kMock, "Starts", nullptr);
    if (reply == nullptr)
      return 0;
    guint32 starts = 0;
    g_variant_get(reply, "(u)", &starts);
    g_variant_unref(reply);
    return starts;
  }

  // Declared first and so destroyed last, after the loopers and the location that use the bus.
  tavelin::test::PrivateBusForTest bus_;
  std::shared_ptr<base::threading::Looper> main_ =
      LooperThread::Create("loc-main");
  std::shared_ptr<base::threading::Looper> worker_ =
      LooperThread::Create("loc-worker");
  std::shared_ptr<TestLocation> location_;
};

TEST_F(LocationImplTest, AllowedRequestAnswersThePositionAsReported) {
  StartService("allow");
  TestLocation& location = Make(20000, bus_.address());
  location.GetGeolocation(&Record, Location::kRequested);
  ASSERT_TRUE(WaitUntil([] { return Answers().size() == 1; }, 20000));
  EXPECT_EQ(Answers()[0], (Answer{1, 48.858222, 2.2945, 1}));
  EXPECT_FALSE(location.IsStatusWatched());
}

TEST_F(LocationImplTest, StartFailuresAnswerLikeADenialAndWatchTheStatus) {
  struct Case {
    const char* mode;
    uint64_t access;
  };
  for (const Case& c : {Case{"deny", 2}, Case{"error", 0}}) {
    SCOPED_TRACE(c.mode);
    tavelin::test::PrivateBusForTest bus;
    ASSERT_TRUE(bus.StartMock(
        TAVELIN_SOURCE_DIR "/tests/peers/dbus/geoclue2_template.py", kService,
        std::string("{\"mode\": \"") + c.mode + "\"}"));
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_answers.clear();
    }
    TestLocation& location = Make(20000, bus.address());
    location.GetGeolocation(&Record, Location::kRequested);
    ASSERT_TRUE(WaitUntil([] { return Answers().size() == 1; }, 20000));
    EXPECT_EQ(Answers()[0], (Answer{c.access, 0.0, 0.0, 1}));
    EXPECT_TRUE(location.IsStatusWatched());
    // The location and the worker's pending tasks must be gone before this round's bus is
    // destroyed at the end of the loop body.
    location_.reset();
    ASSERT_TRUE(RunLooperUntilIdle(worker_));
  }
}

TEST_F(LocationImplTest, ReadyStatusAfterADenialStartsOneRequestOfItsOwn) {
  kevda::test::LogCaptureForTest log;
  StartService("deny");
  TestLocation& location = Make(30000, bus_.address());
  // Two denials in a row keep one status watch.
  location.GetGeolocation(&Record, Location::kRequested);
  ASSERT_TRUE(WaitUntil([] { return Answers().size() == 1; }, 20000));
  location.GetGeolocation(&Record, Location::kRequested);
  ASSERT_TRUE(WaitUntil([] { return Answers().size() == 2; }, 20000));

  // Location switched off: nothing starts.
  MockCall("SetAvailableAccuracyLevel", g_variant_new("(u)", 0u));
  // The log line proves that level 0 was handled as not ready before the next change is sent.
  ASSERT_TRUE(WaitUntil([&] { return log.Count("PositionStatus::other") == 1; },
                        20000));
  // Switched on and allowed: exactly one request of its own, however many
  // denials came before.
  MockCall("SetMode", g_variant_new("(s)", "allow"));
  // Set before the level is raised, because that change triggers the request. The coordinates are
  // not the ones the first case expects, so the third answer shows that this position was used.
  MockCall("SetPosition", g_variant_new("(dd)", -33.8568, 151.2153));
  MockCall("SetAvailableAccuracyLevel", g_variant_new("(u)", 8u));
  ASSERT_TRUE(WaitUntil([] { return Answers().size() == 3; }, 20000));
  EXPECT_EQ(Answers()[2], (Answer{1, -33.8568, 151.2153, 2}));
  EXPECT_FALSE(location.IsStatusWatched());

  // The watch ended with that answer: a further change starts nothing.
  MockCall("SetAvailableAccuracyLevel", g_variant_new("(u)", 4u));
  // The worker is drained before main, since worker tasks may still post to main.
  ASSERT_TRUE(RunLooperUntilIdle(worker_));
  ASSERT_TRUE(RunLooperUntilIdle(main_));
  // Two denied requests plus the location's own one; the change to level 4 added none.
  EXPECT_EQ(Starts(), 3u);
  EXPECT_EQ(Answers().size(), 3u);
  EXPECT_EQ(log.Count("PositionStatus::Ready"), 1u);
}

TEST_F(LocationImplTest, NoPositionInTimeAnswersTheTimeOutThenTheLateFailure) {
  StartService("nofix");
  TestLocation& location = Make(300, bus_.address());
  location.GetGeolocation(&Record, Location::kRequested);
  ASSERT_TRUE(WaitUntil([] { return Answers().size() == 2; }, 20000));
  // Which comes first depends on two clocks of equal length; both come.
  auto answers = Answers();
  EXPECT_NE(std::find(answers.begin(), answers.end(), Answer{2, 0.0, 0.0, 2}),
            answers.end());
  // The service allowed the start, hence access 1, but no position followed, hence the zeros.
  EXPECT_NE(std::find(answers.begin(), answers.end(), Answer{1, 0.0, 0.0, 1}),
            answers.end());
  EXPECT_FALSE(location.IsStatusWatched());
}

TEST_F(LocationImplTest, WithoutTheServiceOrABusTheRequestFailsQuietly) {
  util::file::TempDirForTest dir;
  // The first address is a running bus on which the service was not started, the second a socket
  // path where no bus listens.
  for (const std::string& address :
       {bus_.address(), "unix:path=" + dir.Path("no-bus")}) {
    SCOPED_TRACE(address);
    kevda::test::LogCaptureForTest log;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_answers.clear();
    }
    TestLocation& location = Make(20000, address);
    location.GetGeolocation(&Record, Location::kRequested);
    ASSERT_TRUE(WaitUntil([] { return Answers().size() == 1; }, 20000));
    EXPECT_EQ(Answers()[0], (Answer{0, 0.0, 0.0, 1}));
    EXPECT_EQ(log.Count("request access exception: "), 1u);
    location_.reset();
    ASSERT_TRUE(RunLooperUntilIdle(worker_));
  }
}

}  // namespace

namespace {

// The exported function and the process-wide instance, with the system bus of
// this process pointed at the private bus.
TEST_F(LocationImplTest, GetLocationAnswersThroughTheProcessLoopers) {
  StartService("allow");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
  LooperThread::InitializeLoopers("quenmark",
                                  {true, false, false, true, false, false, 1});
  // Runs on the process loopers made just above, not on main_ and worker_.
  GetLocation(&Record);
  ASSERT_TRUE(WaitUntil([] { return Answers().size() == 1; }, 20000));
  EXPECT_EQ(Answers()[0], (Answer{1, 48.858222, 2.2945, 1}));
  LooperThread::UnInitializeLoopers();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace location_impl_linux_test
