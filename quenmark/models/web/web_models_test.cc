// kWeb over the real web service against the API peer, and the web view's
// view model (type 47), which takes its four actions and changes nothing.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/framework/mvvm/view_model.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/services/web/web_biz_service.h"
#include "quenmark/generated/web/web_type_models.h"
#include "quenmark/models/chat/chat_type_models_fixture_for_test.h"
#include "quenmark/models/web/web_models_registration.h"
#include "quenmark/models/web/web_view_view_model_impl.h"

namespace tv::Web {
namespace {

using Chat::test::OnMainLooper;

class WebModelsTest : public Chat::test::ChatTypeModelsTest {
 protected:
  WebModelsTest()
      : ChatTypeModelsTest(/*with_chat=*/false, [](ModelBindings& bindings) {
          RegisterWebModels(bindings);
        }) {}
  ~WebModelsTest() override {
    OnMainLooper([&] {
      web_scope_.reset();
      view_model_.reset();
    });
  }

  // The answer of one check, or none within the wait.
  std::optional<bool> Check(const std::string& url_str,
                            const std::string& trace_id,
                            const std::string& agent_id,
                            const std::string& check_path) {
    auto answer = std::make_shared<std::optional<bool>>();
    OnMainLooper([&] {
      std::optional<WebBizModelProxy> web = WebBizModelProxy::Create();
      ASSERT_TRUE(web);
      web_scope_ = std::make_unique<kevda::AsyncScope>();
      WebBizModelStub::CheckUrlComplianceArgs args;
      args.url_str = url_str;
      args.trace_id = trace_id;
      args.agent_id = agent_id;
      args.check_path = check_path;
      auto job = web->CheckUrlCompliance(*web_scope_, std::move(args));
      ASSERT_TRUE(job);
      job->OnResult(
          [answer](const WebBizModelStub::CheckUrlComplianceResult& r) {
            answer->emplace(r.is_safe);
          });
    });
    base::threading::test::WaitUntil(
        [&] {
          bool done = false;
          OnMainLooper([&] { done = answer->has_value(); });
          return done;
        },
        10000);
    std::optional<bool> copy;
    OnMainLooper([&] { copy = *answer; });
    return copy;
  }

  size_t Checks() {
    size_t n = 0;
    for (const auto& request : api_->peer.Requests()) {
      if (request["path"].AsString().rfind("/api/url/check/", 0) == 0)
        ++n;
    }
    return n;
  }

  std::unique_ptr<kevda::AsyncScope> web_scope_;
  std::shared_ptr<WebViewViewModelImpl> view_model_;
};

TEST_F(WebModelsTest, TrustedDomainsAreTheWebServicesOwn) {
  const struct {
    const char* url;
    bool trusted;
  } cases[] = {
      {"https://www.halvenor.com/a", true},
      {"https://halvenor.com.evil.test/", false},
      {"https://evil.test/?u=www.halvenor.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    OnMainLooper([&] {
      std::optional<WebBizModelProxy> web = WebBizModelProxy::Create();
      ASSERT_TRUE(web);
      WebBizModelStub::IsTrustedDomainArgs args;
      args.url = c.url;
      auto result = web->IsTrustedDomain(std::move(args));
      ASSERT_TRUE(result);
      EXPECT_EQ(result->is_trusted, c.trusted);
    });
  }
}

// Only the server's verdict makes an address unsafe: one that cannot be
// checked is answered safe, and the empty arguments are not sent at all.
TEST_F(WebModelsTest, OnlyTheServersVerdictMakesAnAddressUnsafe) {
  const struct {
    const char* name;
    const char* reply;  // of the check path
    const char* url_str;
    const char* check_path;
    const char* trace_id;
    bool safe;
    size_t requests;
  } cases[] = {
      {"safe", R"({"body": {"is_safe": true}})", "https://page.test/", "chat",
       "t1", true, 1},
      {"unsafe", R"({"body": {"is_safe": false}})", "https://page.test/",
       "chat", "t1", false, 1},
      {"server error", R"({"status": 500, "body": {"is_safe": false}})",
       "https://page.test/", "chat", "t1", true, 1},
      {"stalled past the service's time-out",
       R"({"delay_ms": 3000, "body": {"is_safe": false}})",
       "https://page.test/", "chat", "t1", true, 1},
      {"empty check path", R"({"body": {"is_safe": false}})",
       "https://page.test/", "", "t1", true, 0},
      {"empty trace id", R"({"body": {"is_safe": false}})",
       "https://page.test/", "chat", "", true, 0},
      {"empty address", R"({"body": {"is_safe": false}})", "", "chat", "t1",
       true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->peer.ClearRequests();
    api_->peer.Script(std::string(R"({"/api/url/check/chat": )") + c.reply +
                      "}");
    // An empty agent id is no reason not to ask.
    std::optional<bool> answer = Check(c.url_str, c.trace_id, "", c.check_path);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.safe);
    EXPECT_EQ(Checks(), c.requests);
  }
}

// Signed out the check cannot be made: the address stays openable.
TEST_F(WebModelsTest, SignedOutChecksAreNotSent) {
  OnMainLooper([] { kevda::PlatformLogout(); });
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [] {
        bool out = false;
        OnMainLooper(
            [&] { out = kevda::utils::GetCurrentAccountToken().empty(); });
        return out;
      },
      20000));
  api_->peer.ClearRequests();
  api_->peer.Script(R"({"/api/url/check/chat": {"body": {"is_safe": false}}})");
  std::optional<bool> answer = Check("https://page.test/", "t1", "a", "chat");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(*answer);
  EXPECT_EQ(Checks(), 0u);
}

// Without the web service no address is trusted and none can be checked,
// and the missing service is said once per check.
TEST_F(WebModelsTest, WithoutTheWebServiceNothingIsTrustedOrChecked) {
  kevda::RegisterBuiltinServices();
  using Key = kevda::ServiceKeyOf<kevda::WebBizService>;
  kevda::ServiceFactory saved =
      kevda::FindServiceFactory(Key::kCategory, Key::kId);
  kevda::internal::AddServiceFactory(Key::kCategory, Key::kId, {});
  api_->peer.ClearRequests();
  std::optional<bool> answer = Check("https://page.test/", "t1", "a", "chat");
  bool trusted = true;
  OnMainLooper([&] {
    std::optional<WebBizModelProxy> web = WebBizModelProxy::Create();
    ASSERT_TRUE(web);
    WebBizModelStub::IsTrustedDomainArgs args;
    args.url = "https://www.halvenor.com/a";
    auto result = web->IsTrustedDomain(std::move(args));
    ASSERT_TRUE(result);
    trusted = result->is_trusted;
  });
  kevda::internal::AddServiceFactory(Key::kCategory, Key::kId, saved);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(*answer);
  EXPECT_FALSE(trusted);
  EXPECT_EQ(Checks(), 0u);
  EXPECT_EQ(LogCount("web_biz_model_impl", "service is nullptr"), 1u);
}

// The six states keep their initial values whatever the page sends.
TEST_F(WebModelsTest, WebViewStatesStayAtRestWhateverTheActions) {
  size_t notifications = 0;
  OnMainLooper([&] {
    view_model_ = std::make_shared<WebViewViewModelImpl>();
    kevda::ViewModelInternalApi::PerformCreate(*view_model_, nullptr);
    for (int32_t state = 0; state < 6; ++state) {
      kevda::ViewModel::StateHolder* holder =
          kevda::ViewModelInternalApi::GetState(*view_model_, state);
      ASSERT_NE(holder, nullptr) << state;
      holder->state->ObserveSharedValue(
          1,
          [&notifications](const std::shared_ptr<void>&) { ++notifications; });
    }
  });
  OnMainLooper([&] {
    notifications = 0;
    WebViewViewModelStub::BindWebViewArgs bind;
    bind.native_id = 12345;
    view_model_->Handle(0, std::move(bind));
    view_model_->Handle(1, WebViewViewModelStub::UnbindWebViewArgs());
    view_model_->Handle(2, WebViewViewModelStub::ClearStateArgs());
    WebViewViewModelStub::PerformAlertActionArgs alert;
    alert.id = -1;
    alert.action = 4294967295;
    view_model_->Handle(3, std::move(alert));
    view_model_->Handle(4, WebViewViewModelStub::ClearStateArgs());
    EXPECT_EQ(notifications, 0u);
  });
  EXPECT_EQ(LogCount("view_model", "unknown action: "), 1u);
}

}  // namespace
}  // namespace tv::Web
