// The windows' model grants through the real model commands: a page in each
// window reaches exactly what its window's row grants, by every command of
// the family and by view_model_create, and is refused the rest of every
// view model, type model, business model, method and event the pages could
// name. The library is not bound here: what passes the grant fails with the
// binding's error instead.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "commands_mod/commands.h"
#include "tavelin/generated/model_grants.h"
#include "util/core_test_support.h"
#include "webshell/app.h"

namespace tavelin::commands_mod {
namespace model_grants_test {
namespace {

using base::json::JsonValue;
using model_grants::MethodKind;

struct Page {
  std::string window;
  bool local = true;
  std::optional<int> row;  // the row it should get; none for no grant
};

// A page of every row (a label of a "-*" row made up from its start), and
// pages that get none: a window with no row, a label that is only the start
// of a "-*" row, and a page served from outside in the main window.
std::vector<Page> EveryPage() {
  std::vector<Page> pages;
  for (const model_grants::Window& window : model_grants::kWindows) {
    std::string label(window.label);
    if (window.prefix)
      label += "2";
    pages.push_back({label, true, window.row});
  }
  pages.push_back({"chatlite", true, std::nullopt});
  pages.push_back({"fullscreen-", true, std::nullopt});
  pages.push_back({"main", false, std::nullopt});
  return pages;
}

bool RowHoldsType(std::optional<int> row, int32_t type) {
  for (const model_grants::ViewModel& vm : model_grants::kViewModels) {
    if (row && vm.row == *row && vm.type == type)
      return true;
  }
  return false;
}

bool RowHolds(std::optional<int> row,
              std::string_view model,
              MethodKind kind,
              int32_t number) {
  if (!row)
    return false;
  for (const model_grants::Model& whole : model_grants::kModels) {
    if (whole.row == *row && whole.name == model)
      return true;
  }
  for (const model_grants::Method& method : model_grants::kMethods) {
    if (method.row == *row && method.model == model && method.kind == kind &&
        method.number == number) {
      return true;
    }
  }
  return false;
}

struct Outcome {
  bool refused = false;  // by the grant
  std::string text;
};

class Door {
 public:
  Door() { register_model_commands(table_); }

  Outcome Invoke(const Page& page,
                 const std::string& command,
                 const JsonValue& args) {
    const webshell::CommandHandler* handler = table_.Find(command);
    EXPECT_TRUE(handler) << command;
    std::optional<webshell::InvokeResult> answer;
    webshell::Invocation call;
    call.command = command;
    call.window_label = page.window;
    call.webview_label = page.window;
    call.local = page.local;
    call.args = args;
    if (handler) {
      (*handler)(call, webshell::CommandResponder(
                           [&answer](webshell::InvokeResult result) {
                             answer = std::move(result);
                           }));
    }
    if (!answer)
      return {false, "no answer"};
    const std::string text =
        answer->ok() ? answer->value().ToCompactString() : answer->error();
    return {text.find("Unsupport") != std::string::npos, text};
  }

  Outcome Create(const Page& page, int32_t type) {
    JsonValue args(base::json::kJsonObject);
    args.SetJsonObject("type", JsonValue(static_cast<int64_t>(type)));
    return Invoke(page, "view_model_create", args);
  }

  // Every command that reaches `number` of `kind`: a method by its call,
  // an event by subscribing and unsubscribing.
  std::vector<Outcome> Reach(const Page& page,
                             std::string_view model,
                             MethodKind kind,
                             int32_t number) {
    JsonValue args(base::json::kJsonObject);
    args.SetJsonObject("model", JsonValue(std::string(model)));
    args.SetJsonObject("params", JsonValue(base::json::kJsonObject));
    const JsonValue n(static_cast<int64_t>(number));
    switch (kind) {
      case MethodKind::kSync:
        args.SetJsonObject("method", n);
        return {Invoke(page, "biz_model_call", args)};
      case MethodKind::kAsync:
        args.SetJsonObject("method", n);
        args.SetJsonObject("callback", JsonValue(static_cast<int64_t>(3)));
        return {Invoke(page, "biz_model_async_call", args)};
      case MethodKind::kEvent: {
        args.SetJsonObject("event", n);
        args.SetJsonObject("token", JsonValue(static_cast<int64_t>(1)));
        Outcome unsubscribed = Invoke(page, "biz_model_unsubscribe", args);
        args.SetJsonObject("callback", JsonValue(static_cast<int64_t>(3)));
        return {Invoke(page, "biz_model_subscribe", args), unsubscribed};
      }
    }
    return {};
  }

 private:
  webshell::CommandRegistry table_;
};

// Past the grant: the unbound library's failure, or (unsubscribing) the
// token the window never held; never a refusal of the page's own filters.
void ExpectPassed(const Outcome& outcome) {
  EXPECT_FALSE(outcome.refused) << outcome.text;
  EXPECT_TRUE(outcome.text.find("Get T function") != std::string::npos ||
              outcome.text.find("token") != std::string::npos)
      << outcome.text;
}

TEST(ModelGrantsTest, EveryWindowReachesExactlyWhatItsRowGrants) {
  ASSERT_GT(model_grants::kRowCount, 1);
  Door door;
  testing::LogLines log;
  size_t refusals = 0;
  for (const Page& page : EveryPage()) {
    SCOPED_TRACE(page.window + (page.local ? "" : " (remote)"));
    for (int32_t type : model_grants::kEveryViewModelType) {
      SCOPED_TRACE("view model type " + std::to_string(type));
      const Outcome made = door.Create(page, type);
      if (RowHoldsType(page.row, type)) {
        ExpectPassed(made);
      } else {
        ++refusals;
        EXPECT_EQ(made.text,
                  "Unsupport view model type " + std::to_string(type));
      }
    }
    // Every method and event of every business model, and a method and an
    // event of every other model the pages could name (type models are
    // granted whole).
    std::vector<model_grants::Method> reaches(
        model_grants::kEveryMethod.begin(), model_grants::kEveryMethod.end());
    for (std::string_view model : model_grants::kEveryModel) {
      bool listed = false;
      for (const model_grants::Method& method : model_grants::kEveryMethod)
        listed = listed || method.model == model;
      if (!listed) {
        reaches.push_back({-1, model, MethodKind::kSync, 0});
        reaches.push_back({-1, model, MethodKind::kAsync, 0});
        reaches.push_back({-1, model, MethodKind::kEvent, 0});
      }
    }
    for (const model_grants::Method& method : reaches) {
      SCOPED_TRACE(std::string(method.model) + " kind " +
                   std::to_string(static_cast<int>(method.kind)) + " " +
                   std::to_string(method.number));
      const bool granted =
          RowHolds(page.row, method.model, method.kind, method.number);
      for (const Outcome& outcome :
           door.Reach(page, method.model, method.kind, method.number)) {
        if (granted) {
          ExpectPassed(outcome);
        } else {
          ++refusals;
          EXPECT_TRUE(outcome.refused) << outcome.text;
          EXPECT_EQ(
              outcome.text.find("Unsupport model " + std::string(method.model)),
              0u)
              << outcome.text;
        }
      }
    }
  }
  // Refusals are logged, but not one line each: repeats are counted and
  // the distinct lines of a period have a budget.
  EXPECT_FALSE(log.With("page call refused").empty());
  EXPECT_LT(log.With("page call refused").size(), refusals);
}

// What the pages of each window need, and what a page elsewhere must not
// get (the call page's view models and kCall take the microphone and speak
// to the call's server), by the refusal text the page reads.
TEST(ModelGrantsTest, ThePagesOwnWindowsReachWhatTheyUseAndNoOtherDoes) {
  Door door;
  testing::LogLines log;
  const std::string kPassed;  // stands for "past the grant"
  struct Case {
    const char* window;
    const char* model;  // nullptr: view_model_create of `number`
    MethodKind kind;
    int32_t number;
    std::string answer;  // the refusal's text, or kPassed
  } cases[] = {
      {"main", nullptr, MethodKind::kSync, 19, kPassed},
      {"main", nullptr, MethodKind::kSync, 22, kPassed},
      {"main", "kCall", MethodKind::kSync, 3, kPassed},
      {"main", "kCall", MethodKind::kEvent, 2, kPassed},
      {"main", "kChat", MethodKind::kAsync, 0, kPassed},
      {"main", "kProject", MethodKind::kEvent, 1, kPassed},
      {"sysmenu", nullptr, MethodKind::kSync, 19,
       "Unsupport view model type 19"},
      {"sysmenu", nullptr, MethodKind::kSync, 22,
       "Unsupport view model type 22"},
      {"sysmenu", "kCall", MethodKind::kSync, 3, "Unsupport model kCall"},
      {"sysmenu", "kCall", MethodKind::kEvent, 2, "Unsupport model kCall"},
      {"sysmenu", "kChat", MethodKind::kAsync, 0, "Unsupport model kChat"},
      {"sysmenu", "kPerformance", MethodKind::kSync, 3, kPassed},
      {"sysmenu", "kPerformance", MethodKind::kSync, 2,
       "Unsupport model kPerformance method 2"},
      {"select-text-note", nullptr, MethodKind::kSync, 4, kPassed},
      {"select-text-note", nullptr, MethodKind::kSync, 19,
       "Unsupport view model type 19"},
      {"select-text-note", "kConversationSupport", MethodKind::kAsync, 2,
       kPassed},
      {"select-text-note", "kConversationSupport", MethodKind::kAsync, 1,
       "Unsupport model kConversationSupport method 1"},
      {"select-text-note", "kCall", MethodKind::kSync, 3,
       "Unsupport model kCall"},
      {"fullscreen-0", "kPerformance", MethodKind::kSync, 3, kPassed},
      {"fullscreen-0", "kPerformance", MethodKind::kEvent, 3,
       "Unsupport model kPerformance event 3"},
      {"tray-menu", "kPerformance", MethodKind::kSync, 3,
       "Unsupport model kPerformance"},
      {"launchbox", "kProject", MethodKind::kAsync, 1,
       "Unsupport model kProject"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + (c.model ? c.model : "type") +
                 " " + std::to_string(c.number));
    const Page page{c.window, true, std::nullopt};
    const std::vector<Outcome> outcomes =
        c.model ? door.Reach(page, c.model, c.kind, c.number)
                : std::vector<Outcome>{door.Create(page, c.number)};
    for (const Outcome& outcome : outcomes) {
      if (c.answer.empty())
        ExpectPassed(outcome);
      else
        EXPECT_EQ(outcome.text, c.answer);
    }
  }
  EXPECT_EQ(log.With("page call refused, no grant of view model type 19 to "
                     "window sysmenu")
                .size(),
            1u);
  EXPECT_EQ(
      log.With("page call refused, no grant of kCall to window sysmenu").size(),
      1u);
}

}  // namespace
}  // namespace model_grants_test
}  // namespace tavelin::commands_mod
