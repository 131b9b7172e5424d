// "kOpenUrl": which calls are taken. Only the answer is looked at here; the
// system opener itself (and that it starts no handler for a refused address)
// is tested with the base library.
#include "quenmark/models/open_url/open_url_biz_model.h"

#include <string>

#include <gtest/gtest.h>

#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/history_conversation/async_answer_for_test.h"

namespace tv {
namespace {

using Env = test::BizModelEnvForTest;

TEST(OpenUrlBizModelTest, AnswersTrueOnlyForAnAddressTheSystemOpens) {
  Env env;
  auto model = env.Make<OpenUrlBizModel>("kOpenUrl");
  const struct {
    int method;
    const char* args;
    bool taken;
  } cases[] = {
      {1, "", false},
      {1, "{}", false},
      {1, R"({"url": ""})", false},
      {1, R"({"url": 7})", false},
      // Addresses the system opener refuses: a true would tell the page it
      // was opened.
      {1, R"({"url": "file:///etc/passwd"})", false},
      {1, R"x({"url": "javascript:alert(1)"})x", false},
      {1, R"({"url": "x-custom:run"})", false},
      {1, R"({"url": "/usr/bin/xterm"})", false},
      {1, R"({"url": "https://"})", false},
      {2, R"({"url": "https://example.test/"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Env::Call(*model, c.method, c.args), c.taken);
  }
  // No asynchronous method: refused, never a true that is never answered.
  auto call = test::CallAsync(*model, 1, R"({"url": "https://example.test/"})");
  EXPECT_FALSE(call.accepted);
  EXPECT_EQ(call.answer->Peek(), "released");
  EXPECT_EQ(env.log().Count("OnAsyncCall is not implemented"), 1u);
}

}  // namespace
}  // namespace tv
