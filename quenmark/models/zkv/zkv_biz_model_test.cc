#include "quenmark/models/zkv/zkv_biz_model.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "quenmark/models/biz_model_env_for_test.h"

namespace tv {
namespace {

using kevda::Variant;

class ZkvBizModelTest : public ::testing::Test {
 protected:
  ZkvBizModelTest() { model_ = env_.Make<ZkvBizModel>("kZkv"); }

  uint64_t Open(const std::string& path) {
    Variant result;
    if (!test::BizModelEnvForTest::Call(
            *model_, 1, R"({"path":")" + path + R"("})", &result))
      return 0;
    return result.GetUint64("value");
  }
  // A store of the pages' own folder, which unmarked calls reach.
  std::string Db(const std::string& name) const {
    return env_.root() + "/Global/WebStores/" + name;
  }

  test::BizModelEnvForTest env_;
  std::shared_ptr<ZkvBizModel> model_;
};

TEST_F(ZkvBizModelTest, ArgumentsAreCheckedInOrderAndRefusalsWriteNothing) {
  const uint64_t handle = Open(Db("args"));
  ASSERT_NE(handle, 0u);
  const std::string z = std::to_string(handle);
  const struct {
    int method;
    std::string args;
    const char* logged;
  } cases[] = {
      {1, R"({"path":7})", "params error:"},
      {1, R"({"path":""})", "path is empty:"},
      {1, "", "params error:"},
      {2, R"({"value":"v","zkv":)" + z + "}", "params error:"},
      {2, R"({"key":"k","value":3,"zkv":)" + z + "}", "params error:"},
      {4, R"({"key":"k","value":"3","zkv":)" + z + "}", "params error:"},
      {6, R"({"key":"k","value":"x","zkv":)" + z + "}", "params error:"},
      {8, R"({"key":"k","value":1,"zkv":)" + z + "}", "params error:"},
      {3, R"({"key":5,"zkv":)" + z + "}", "params error:"},
      {5, R"({"key":"k","zkv":0})", "zkv is nullptr:"},
      {9, R"({"key":"k","zkv":")" + z + "\"}", "zkv is nullptr:"},
      {10, R"({"key":"k"})", "zkv is nullptr:"},
      {12, R"({"zkv":0})", "zkv is nullptr:"},
      {0, "{}", nullptr},
      {13, R"({"zkv":)" + z + "}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.method) + " " + c.args);
    const size_t before = c.logged ? env_.log().Count(c.logged) : 0;
    Variant result;
    EXPECT_FALSE(
        test::BizModelEnvForTest::Call(*model_, c.method, c.args, &result));
    EXPECT_TRUE(result.IsNull());
    if (c.logged) {
      EXPECT_EQ(env_.log().Count(c.logged), before + 1);
    }
  }
  Variant has;
  ASSERT_TRUE(test::BizModelEnvForTest::Call(
      *model_, 10, R"({"key":"k","zkv":)" + z + "}", &has));
  EXPECT_FALSE(has.GetBoolean("value"));
}

TEST_F(ZkvBizModelTest, ValuesRoundTripAndAClosedHandleAnswersDefaults) {
  const uint64_t handle = Open(Db("values"));
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(Open(Db("values")), handle);
  const std::string z = std::to_string(handle);
  auto call = [&](int method, const std::string& fields, Variant* result) {
    return test::BizModelEnvForTest::Call(
        *model_, method, "{" + fields + R"(,"zkv":)" + z + "}", result);
  };
  Variant r;
  ASSERT_TRUE(call(2, R"("key":"s","value":"text")", nullptr));
  // A signed value is stored as it is; an unsigned one as the same bits.
  ASSERT_TRUE(call(4, R"("key":"n","value":-5)", nullptr));
  ASSERT_TRUE(call(4, R"("key":"i","value":18446744073709551615)", nullptr));
  ASSERT_TRUE(call(6, R"("key":"d","value":2.5)", nullptr));
  ASSERT_TRUE(call(8, R"("key":"b","value":true)", nullptr));
  ASSERT_TRUE(call(3, R"("key":"s")", &r));
  EXPECT_EQ(r.GetString("value"), "text");
  ASSERT_TRUE(call(5, R"("key":"i")", &r));
  EXPECT_EQ(r.GetUint64("value"), 18446744073709551615ull);
  ASSERT_TRUE(call(5, R"("key":"n")", &r));
  EXPECT_EQ(static_cast<int64_t>(r.GetUint64("value")), -5);
  ASSERT_TRUE(call(7, R"("key":"d")", &r));
  EXPECT_EQ(r.GetDouble("value"), 2.5);
  ASSERT_TRUE(call(9, R"("key":"b")", &r));
  EXPECT_TRUE(r.GetBoolean("value"));
  EXPECT_TRUE(call(11, R"("key":"s")", nullptr));

  // Closed twice: both answer true; the handle then names no store.
  EXPECT_TRUE(call(12, R"("x":0)", nullptr));
  EXPECT_TRUE(call(12, R"("x":0)", nullptr));
  ASSERT_TRUE(call(3, R"("key":"i","default":"dflt")", &r));
  EXPECT_EQ(r.GetString("value"), "dflt");
  ASSERT_TRUE(call(5, R"("key":"i")", &r));
  EXPECT_EQ(r.GetUint64("value"), 0u);
  EXPECT_FALSE(call(11, R"("key":"i")", nullptr));
  EXPECT_NE(Open(Db("values")), handle);
}

// A page chooses the path: only stores inside the data root open, and the
// values it stores never reach the log.
TEST_F(ZkvBizModelTest, PagesCannotOpenStoresOutsideTheDataRoot) {
  const struct {
    std::string path;
    bool opened;
  } cases[] = {
      {Db("inside"), true},
      {"bare_name", false},
      {env_.root() + "/../escaped", false},
      {"/tmp/tavelin_zkv_escape_probe", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Open(c.path) != 0, c.opened) << c.path;
  EXPECT_FALSE(std::filesystem::exists("/tmp/tavelin_zkv_escape_probe"));
  EXPECT_FALSE(std::filesystem::exists("bare_name"));

  const uint64_t handle = Open(Db("inside"));
  ASSERT_TRUE(test::BizModelEnvForTest::Call(
      *model_, 2,
      R"({"key":"auth","value":"secret-token-0815","zkv":)" +
          std::to_string(handle) + "}"));
  EXPECT_EQ(env_.log().Text().find("secret-token-0815"), std::string::npos);
}

TEST_F(ZkvBizModelTest, AsynchronousCallsAreRefused) {
  bool called = false;
  Variant args;
  EXPECT_FALSE(CallOnMainLooper<bool>(
      FROM_HERE,
      [&] {
        return model_->AsyncCall(
            1, &args, [&](Variant&&) { called = true; }, nullptr);
      },
      true));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

TEST(ZkvBizModelWithoutServiceTest, EveryMethodIsRefusedAndSaysWhy) {
  kevda::test::LogCaptureForTest log;
  auto model = std::make_shared<ZkvBizModel>();
  model->SetType("kZkv");
  const char* args[] = {
      R"({"path":"/x"})",
      R"({"key":"k","value":"v","zkv":1})",
      R"({"key":"k","default":"d","zkv":1})",
      R"({"key":"k","value":4,"zkv":1})",
      R"({"key":"k","zkv":1})",
      R"({"key":"k","value":1.5,"zkv":1})",
      R"({"key":"k","zkv":1})",
      R"({"key":"k","value":true,"zkv":1})",
      R"({"key":"k","zkv":1})",
      R"({"key":"k","zkv":1})",
      R"({"key":"k","zkv":1})",
      R"({"zkv":1})",
  };
  for (int method = 1; method <= 12; ++method) {
    kevda::Variant in = base::json::JsonStrToVariant(args[method - 1]);
    kevda::Variant result;
    EXPECT_FALSE(model->Call(method, &in, &result)) << method;
    EXPECT_TRUE(result.IsNull());
  }
  EXPECT_EQ(log.Count("zkv service not exists,maybe service not init:"), 12u);
  EXPECT_EQ(log.Count("set key:k,value:(1)"), 1u);
}

}  // namespace
}  // namespace tv
