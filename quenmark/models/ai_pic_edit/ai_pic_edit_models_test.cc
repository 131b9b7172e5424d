// kAiPicEditList over the real picture-edit list service against the API
// peer, and the picture-edit entry (type 46) that follows its two events.
#include <functional>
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
#include "kevda/services/ai_pic_edit/ai_pic_edit_list_biz_service.h"
#include "quenmark/models/ai_pic_edit/ai_pic_edit_models_registration.h"
#include "quenmark/models/ai_pic_edit/chat_ai_pic_edit_outside_view_model_impl.h"
#include "quenmark/models/chat/chat_type_models_fixture_for_test.h"

namespace tv::AiPicEdit {
namespace ai_pic_edit_models_test {
namespace {

using Chat::test::OnMainLooper;
using Stub = AiPicEditListBizModelStub;

constexpr char kListPath[] = "/api/image/edit/prompt/list";

// The entry view model with its state written down after the observation.
struct Entry : ChatAiPicEditOutsideViewModelImpl {
  void Watch() {
    edit_state_->Observe(1, [this](const Chat::AiPicEditOutsideVMData& v) {
      seen.push_back(std::string(v.is_editing ? "on " : "off ") + v.url + " " +
                     std::to_string(v.width) + "x" + std::to_string(v.height) +
                     " #" + std::to_string(v.index));
    });
    seen.clear();
  }
  std::vector<std::string> seen;
};

class AiPicEditModelsTest : public Chat::test::ChatTypeModelsTest {
 protected:
  AiPicEditModelsTest()
      : ChatTypeModelsTest(/*with_chat=*/false, [](ModelBindings& bindings) {
          RegisterAiPicEditModels(bindings);
        }) {
    OnMainLooper([&] {
      entry_ = std::make_shared<Entry>();
      kevda::ViewModelInternalApi::PerformCreate(*entry_, nullptr);
      entry_->Watch();
      std::optional<AiPicEditListBizModelProxy> model =
          AiPicEditListBizModelProxy::Create();
      ASSERT_TRUE(model);
      events_scope_ = std::make_unique<kevda::AsyncScope>();
      model->SubscribeEnterAIEditModeEvent(
          *events_scope_, [this](const Stub::EnterAIEditModeEvent& e) {
            events_.push_back("enter " + e.url);
          });
      model->SubscribeExitAIEditModeEvent(
          *events_scope_, [this](const Stub::ExitAIEditModeEvent&) {
            events_.push_back("exit");
          });
    });
  }
  ~AiPicEditModelsTest() override {
    OnMainLooper([&] {
      events_scope_.reset();
      list_scope_.reset();
      entry_.reset();
    });
  }

  AiPicEditListBizModelProxy Model() {
    return Client<AiPicEditListBizModelProxy>();
  }
  void Enter(const std::string& url) {
    OnMainLooper([&] {
      Stub::EnterAIEditModeArgs args;
      args.url = url;
      args.width = 1080;
      args.height = 720;
      args.index = 2;
      Model().EnterAIEditMode(std::move(args));
    });
  }
  void Exit() {
    OnMainLooper([&] { Model().ExitAIEditMode({}); });
  }
  bool Mode() {
    bool mode = false;
    OnMainLooper([&] {
      auto result = Model().GetAIEditMode({});
      ASSERT_TRUE(result);
      mode = result->is_editing;
    });
    return mode;
  }
  // The answer of one list request, or none within the wait.
  std::optional<Stub::GetAiPicEditListInPageResult> List() {
    auto answer =
        std::make_shared<std::optional<Stub::GetAiPicEditListInPageResult>>();
    OnMainLooper([&] {
      list_scope_ = std::make_unique<kevda::AsyncScope>();
      auto job = Model().GetAiPicEditListInPage(*list_scope_, {});
      ASSERT_TRUE(job);
      job->OnResult([answer](const Stub::GetAiPicEditListInPageResult& r) {
        answer->emplace(r);
      });
    });
    base::threading::test::WaitUntil(
        [&] {
          bool done = false;
          OnMainLooper([&] { done = answer->has_value(); });
          return done;
        },
        10000);
    std::optional<Stub::GetAiPicEditListInPageResult> copy;
    OnMainLooper([&] { copy = *answer; });
    return copy;
  }

  std::shared_ptr<Entry> entry_;
  std::unique_ptr<kevda::AsyncScope> events_scope_;
  std::unique_ptr<kevda::AsyncScope> list_scope_;
  std::vector<std::string> events_;
};

// An empty url switches the mode on without announcing it; only a picture
// is told to the subscribers and the page's edit state.
TEST_F(AiPicEditModelsTest, ModeFollowsEnterAndExitAndAnnouncesOnlyPictures) {
  struct Step {
    const char* name;
    std::function<void()> act;
    bool mode;
    std::vector<std::string> events;  // fired by the step
    std::vector<std::string> states;  // published by the step
  };
  const std::string url = "https://img.test/p.png?sig=abc";
  const std::vector<Step> steps = {
      {"an empty url switches the mode on unannounced",
       [&] { Enter(""); },
       true,
       {},
       {}},
      {"left", [&] { Exit(); }, false, {"exit"}, {"off  0x0 #0"}},
      {"entered with a picture",
       [&] { Enter(url); },
       true,
       {"enter " + url},
       {"on " + url + " 1080x720 #2"}},
      {"a later empty url leaves the mode on",
       [&] { Enter(""); },
       true,
       {},
       {}},
      {"left", [&] { Exit(); }, false, {"exit"}, {"off  0x0 #0"}},
      {"left again", [&] { Exit(); }, false, {"exit"}, {"off  0x0 #0"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    OnMainLooper([&] {
      events_.clear();
      entry_->seen.clear();
    });
    step.act();
    EXPECT_EQ(Mode(), step.mode);
    OnMainLooper([&] {
      EXPECT_EQ(events_, step.events);
      EXPECT_EQ(entry_->seen, step.states);
    });
  }
  EXPECT_EQ(LogCount("ai_pic_edit_biz_model_impl", "params error"), 2u);
  // The signed address's query stays out of the log.
  EXPECT_EQ(LogCount("chat_ai_pic_edit_outside_view_model_impl", "sig=abc"),
            0u);
  EXPECT_EQ(LogCount("chat_ai_pic_edit_outside_view_model_impl",
                     "enter ai edit mode https://img.test/p.png?***(7)"),
            1u);
}

TEST_F(AiPicEditModelsTest, TemplatesComeInTheServicesOrderWithItsFlag) {
  // A failed fetch says so; the lists are what the service falls back on.
  api_->peer.Script(std::string(R"({")") + kListPath +
                    R"(": {"status": 500, "body": {}}})");
  std::optional<Stub::GetAiPicEditListInPageResult> result = List();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->code, 0);

  api_->peer.Script(std::string(R"({")") + kListPath + R"(": {"body":
      {"code": 0, "message": "ok", "data": {
        "imageTemplate": [
          {"templateDesc": "B", "templateID": "b", "templateType": 1,
           "templateAction": 2,
           "templateInfo": {"prompt": "pb", "imageUrl": "https://p/b.png"}},
          {"templateDesc": "A", "templateID": "a", "templateType": 3,
           "templateAction": 4, "templateInfo": {"prompt": "pa"}}],
        "textTemplate": [{"templateDesc": "T", "templateID": "t",
                          "templateType": 0, "templateInfo": {"prompt": "pt"}}]}}}})");
  result = List();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->code, 0);
  std::vector<std::string> images;
  for (const AiPicEditTemplate& t : result->data.imageTemplate) {
    images.push_back(t.templateID + " " + t.templateDesc + " " +
                     std::to_string(t.templateType) + " " +
                     std::to_string(t.templateAction) + " " +
                     t.templateInfo.prompt + " " + t.templateInfo.imageUrl);
  }
  EXPECT_EQ(images, (std::vector<std::string>{"b B 1 2 pb https://p/b.png",
                                              "a A 3 4 pa "}));
  ASSERT_EQ(result->data.textTemplate.size(), 1u);
  EXPECT_EQ(result->data.textTemplate[0].templateInfo.prompt, "pt");
}

// Without the picture-edit list service the caller is answered at once
// rather than left waiting for its scope to end.
TEST_F(AiPicEditModelsTest, WithoutTheServiceTheListIsAnsweredAtOnce) {
  kevda::RegisterBuiltinServices();
  using Key = kevda::ServiceKeyOf<kevda::AiPicEditListBizService>;
  kevda::ServiceFactory saved =
      kevda::FindServiceFactory(Key::kCategory, Key::kId);
  kevda::internal::AddServiceFactory(Key::kCategory, Key::kId, {});
  std::optional<Stub::GetAiPicEditListInPageResult> result = List();
  kevda::internal::AddServiceFactory(Key::kCategory, Key::kId, saved);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->code, -1);
  EXPECT_TRUE(result->data.imageTemplate.empty());
}

}  // namespace
}  // namespace ai_pic_edit_models_test
}  // namespace tv::AiPicEdit
