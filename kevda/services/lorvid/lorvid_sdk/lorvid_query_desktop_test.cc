// The binding of the device-identity library and its readiness state machine
// against the library's variants, with the runtime's main looper on its own
// thread.
#include "kevda/services/lorvid/lorvid_sdk/lorvid_query_desktop.h"

#include <atomic>
#include <cctype>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "kevda/services/lorvid/lorvid_sdk/lorvid_binding_peer_for_test.h"
#include "kevda/services/lorvid/lorvid_test_support_for_test.h"

namespace kevda {
namespace lorvid_query_desktop_test {
namespace {

bool IsIdentifier(const std::string& text) {
  if (text.size() != 36)
    return false;
  for (unsigned char ch : text) {
    if (!std::isalnum(ch))
      return false;
  }
  return true;
}

class LorvidQueryTest : public test::LorvidTestBase {
 protected:
  void SetUp() override { StartRuntime(); }

  // The callback's result and the thread it ran on.
  struct Fetched {
    std::optional<LorvidQuery::CallbackResult> result;
    bool on_main = false;
  };

  void FetchAndWait(LorvidQuery& query, Fetched* fetched) {
    std::mutex mutex;
    ASSERT_TRUE(query.Fetch([&](const LorvidQuery::CallbackResult& result) {
      std::lock_guard lock(mutex);
      fetched->on_main = base::threading::LooperThread::IsCurrentLooper(
          base::threading::LooperThread::MainLooper());
      fetched->result = result;
    }));
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(mutex);
      return fetched->result.has_value();
    }));
  }
};

// Every way the library can be unusable leaves the query not ready, with no
// fetch, no callback and no USKey.
TEST_F(LorvidQueryTest, UnusableLibraryLeavesTheQueryNotReady) {
  const struct {
    const char* variant;
    int mode;
    int code;
  } cases[] = {
      {"", 0755, 3},         // no library in the folder
      {"no_init", 0755, 5},  // no start export
      {"refuse", 0755, 6},   // the start export refuses
      {"traced", 0775, 4},   // writable by the group
      {"traced", 0757, 4},   // writable by others
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + " " + std::to_string(c.mode));
    LorvidLibraryTestPeer::Reset();
    const std::string folder = Install(c.variant, c.mode);
    EXPECT_EQ(LorvidLibrary::Instance().Init("key", {}, true, folder.c_str()),
              c.code);
    LorvidLibraryTestPeer::SetDllDir(folder);
    LorvidLibraryTestPeer::Reset();
    LorvidQuery query;
    LorvidQuery::Holder holder;
    EXPECT_FALSE(holder.Init("key", true));
    EXPECT_EQ(holder.state(), LorvidQuery::Holder::kNotReady);
    EXPECT_FALSE(query.Init("key", true));
    EXPECT_FALSE(query.IsReady());
    bool called = false;
    EXPECT_FALSE(query.Fetch(
        [&](const LorvidQuery::CallbackResult&) { called = true; }));
    EXPECT_EQ(query.GetUSKeyInfo("l36", "bus"), "");
    DrainMain();
    EXPECT_FALSE(called);
  }
  // Only the refusing variant got as far as its start (three times); the
  // writable copies of a working library were never loaded.
  EXPECT_EQ(TraceCount("a2"), 3u);
}

TEST_F(LorvidQueryTest, FolderCodesOfTheLoader) {
  const struct {
    const char* folder;
    int code;
  } cases[] = {{"relative/folder", 2}, {nullptr, 7}};
  for (const auto& c : cases) {
    LorvidLibraryTestPeer::Reset();
    int code = -1;
    EXPECT_EQ(LorvidLibrary::Instance().Load(c.folder, &code), nullptr);
    EXPECT_EQ(code, c.code) << (c.folder ? c.folder : "null");
  }
  // A folder that is not a file of liblorvid.so's own.
  LorvidLibraryTestPeer::Reset();
  const std::string folder = Install("");
  std::filesystem::create_directory(folder + "/liblorvid.so");
  int code = -1;
  EXPECT_EQ(LorvidLibrary::Instance().Load(folder.c_str(), &code), nullptr);
  EXPECT_EQ(code, 4);
}

TEST_F(LorvidQueryTest, DefaultFolderIsKevdasOwnWithTheBuiltLibrary) {
  const std::string own = GetLorvidDllDir();
  EXPECT_EQ(own, std::string(TAVELIN_BINARY_DIR) + "/bin");
  LorvidQuery query;
  EXPECT_TRUE(query.Init("any key", true));
  EXPECT_TRUE(query.IsReady());
}

TEST_F(LorvidQueryTest, ImmediateRecordReachesTheCallbackOnTheMainLooper) {
  UseVariant("traced");
  LorvidQuery query;
  ASSERT_TRUE(query.Init("key", true));
  Fetched fetched;
  FetchAndWait(query, &fetched);
  ASSERT_TRUE(*fetched.result);
  EXPECT_TRUE(fetched.on_main);
  EXPECT_EQ((*fetched.result)->lorvid16, "");
  const std::string id = (*fetched.result)->lorvid36;
  EXPECT_TRUE(IsIdentifier(id)) << id;
  EXPECT_EQ(TraceCount("c"), 0u);
  // The identity reaches the log masked only.
  EXPECT_EQ(log_.Text().find(id), std::string::npos);
  EXPECT_GE(log_.Count("receive lorvid result: ***(36)"), 1u);
  // The token "d" gave went back to "z".
  EXPECT_EQ(TraceCount("d"), TraceCount("z"));
}

TEST_F(LorvidQueryTest, RecordFromTheLibrarysThreadEndsOnTheMainLooper) {
  UseVariant("b_fails_twice");
  LorvidQuery query;
  ASSERT_TRUE(query.Init("key", true));
  Fetched fetched;
  FetchAndWait(query, &fetched);
  ASSERT_TRUE(*fetched.result);
  EXPECT_TRUE(fetched.on_main);
  EXPECT_TRUE(IsIdentifier((*fetched.result)->lorvid36));
  EXPECT_EQ(TraceCount("b"), 2u);
  EXPECT_EQ(TraceCount("c"), 1u);
}

TEST_F(LorvidQueryTest, UnusableRecordAnswersNullAndReportsTheTokensLength) {
  UseVariant("bad_record");
  LorvidQuery query;
  ASSERT_TRUE(query.Init("key", true));
  Fetched fetched;
  FetchAndWait(query, &fetched);
  EXPECT_FALSE(*fetched.result);
  EXPECT_GE(log_.Count("lorvid36 is invalid"), 1u);
  auto events = EventsOf("query_lorvid_failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params["MV501"], "");
  // The token stays in the process; the event carries its length.
  const std::string token = LorvidLibrary::Instance().GetToken();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(events[0].params["MV502"], "32");
}

TEST_F(LorvidQueryTest, SecondInitReplacesTheHolderWithoutStartingAgain) {
  UseVariant("traced");
  LorvidQuery query;
  ASSERT_TRUE(query.Init("key", true));
  const size_t destroyed = log_.Count("lorvid: destroy, holder = ");
  ASSERT_TRUE(query.Init("other key", false));
  EXPECT_TRUE(query.IsReady());
  EXPECT_EQ(TraceCount("a2"), 1u);
  EXPECT_EQ(log_.Count("lorvid: destroy, holder = "), destroyed + 1);
  // The new holder is the listener: its fetch is answered.
  Fetched fetched;
  FetchAndWait(query, &fetched);
  EXPECT_TRUE(*fetched.result);
}

TEST_F(LorvidQueryTest, FirstUSKeysFromTwoThreadsPrepareOnceBeforeAnyQuery) {
  UseVariant("traced");
  LorvidQuery query;
  ASSERT_TRUE(query.Init("key", true));
  std::atomic<bool> go{false};
  std::string answers[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      while (!go.load()) {
      }
      answers[i] = query.GetUSKeyInfo("l36", "lorvid=l36&timestamp=1");
    });
  }
  go = true;
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(answers[0].size(), 64u);
  EXPECT_EQ(answers[0], answers[1]);
  std::vector<std::string> calls;
  for (const std::string& call : Trace()) {
    if (call == "m" || call == "n")
      calls.push_back(call);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"m", "n", "n"}));
  EXPECT_EQ(log_.Text().find("lorvid=l36"), std::string::npos);
  // The key of the USKeys is the user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(log_.temp().Path("data/lorvid/uskey.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LorvidQueryTest, EmptyUSKeyAnswerIsGivenBackToTheLibrary) {
  UseVariant("n_empty");
  LorvidQuery query;
  ASSERT_TRUE(query.Init("key", true));
  EXPECT_EQ(query.GetUSKeyInfo("l36", "bus"), "");
  std::vector<std::string> trace = Trace();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), "z");
}

TEST_F(LorvidQueryTest, EmptyAppKeyStartsButSendsNoUSKey) {
  UseVariant("traced");
  LorvidQuery query;
  ASSERT_TRUE(query.Init("", true));
  EXPECT_EQ(query.GetUSKeyInfo("l36", "bus"), "");
  EXPECT_EQ(TraceCount("n"), 0u);
  EXPECT_GE(log_.Count("app_key_ is empty"), 1u);
}

TEST(LorvidParamsJsonTest, EscapesControlCharactersOfValues) {
  EXPECT_EQ(LorvidLibrary::BuildParamsJson({}), "{}");
  EXPECT_EQ(LorvidLibrary::BuildParamsJson(
                {{"b", "q\"\\\b\f\n\r\t\x01x"}, {"a", "plain"}}),
            "{\"a\":\"plain\",\"b\":\"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001x\"}");
}

}  // namespace
}  // namespace lorvid_query_desktop_test
}  // namespace kevda
