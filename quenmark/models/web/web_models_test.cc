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
  std::optional<bool> Check(const std::string& url,
                            const std::string& trace_id,
                            const std::string& agent_id,
                            const std::string& path_suffix) {
    auto answer = std::make_shared<std::optional<bool>>();
    OnMainLooper([&] {
      std::optional<WebBizModelProxy> web = WebBizModelProxy::Create();
      ASSERT_TRUE(web);
      web_scope_ = std::make_unique<kevda::AsyncScope>();
      WebBizModelStub::CheckUrlComplianceArgs args;
      args.url = url;
      args.trace_id = trace_id;
      args.agent_id = agent_id;
      args.path_suffix = path_suffix;
      auto job = web->CheckUrlCompliance(*web_scope_, std::move(args));
      ASSERT_TRUE(job);
      job->OnResult(
          [answer](const WebBizModelStub::CheckUrlComplianceResult& r) {
            answer->emplace(r.is_compliant);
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

// Only a check the server answered with a safe verdict is compliant: an
// unchecked address is never passed as one.
TEST_F(WebModelsTest, OnlyASuccessfulSafeCheckIsCompliant) {
  const struct {
    const char* name;
    const char* reply;  // of the check path; null: not scripted
    const char* path_suffix;
    const char* trace_id;
    bool compliant;
    size_t requests;
  } cases[] = {
      {"safe", R"({"body": {"is_safe": true}})", "chat", "t1", true, 1},
      {"unsafe", R"({"body": {"is_safe": false}})", "chat", "t1", false, 1},
      {"server error", R"({"status": 500, "body": {"is_safe": true}})", "chat",
       "t1", false, 1},
      {"stalled past the service's time-out",
       R"({"delay_ms": 3000, "body": {"is_safe": true}})", "chat", "t1", false,
       1},
      {"empty path suffix", R"({"body": {"is_safe": true}})", "", "t1", false,
       0},
      {"empty trace id", R"({"body": {"is_safe": true}})", "chat", "", false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->peer.ClearRequests();
    api_->peer.Script(std::string(R"({"/api/url/check/chat": )") + c.reply +
                      "}");
    // An empty agent id is no reason not to ask.
    std::optional<bool> answer =
        Check("https://page.test/", c.trace_id, "", c.path_suffix);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.compliant);
    EXPECT_EQ(Checks(), c.requests);
  }
}

TEST_F(WebModelsTest, SignedOutChecksAreNotCompliant) {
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
  api_->peer.Script(R"({"/api/url/check/chat": {"body": {"is_safe": true}}})");
  std::optional<bool> answer = Check("https://page.test/", "t1", "a", "chat");
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(*answer);
  EXPECT_EQ(Checks(), 0u);
}

// Without the web service no address is trusted or compliant, and the
// missing service is said once per check.
TEST_F(WebModelsTest, WithoutTheWebServiceNothingIsTrustedOrCompliant) {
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
  EXPECT_FALSE(*answer);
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
