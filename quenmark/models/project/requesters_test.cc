// The joins of the two requesters: a list around a position from its "last"
// and "next" pages, and a project's information, prompt and templates. Each
// reply is stored as its completion stores it, in either order, then the
// join runs as the completion runs it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/models/project/conversation_list_requester.h"
#include "quenmark/models/project/project_info_requester.h"

namespace tv {
namespace requesters_test {
namespace {

using base::variant::Variant;

struct Answer {
  int calls = 0;
  bool success = false;
  int32_t code = 0;
  std::string msg;
  Variant data;
};

Variant ListPage(const std::vector<const char*>& ids, const char* marker) {
  Variant page(base::variant::kVariantTypeMap);
  Variant list(base::variant::kVariantTypeArray);
  for (const char* id : ids) {
    Variant record(base::variant::kVariantTypeMap);
    record.Set("id", id);
    list.Add(std::move(record));
  }
  page.Set("list", std::move(list));
  page.Set("marker", marker);
  return page;
}

// One reply: success with a page, or failure with a code and message.
struct Side {
  bool success;
  int32_t code;
  std::vector<const char*> ids;
};

std::string Ids(const Variant& list) {
  std::string out;
  if (!list.IsArray())
    return "<none>";
  for (const Variant& record : list.AsArray())
    out += (out.empty() ? "" : ",") + record.GetString("id");
  return out;
}

TEST(ConversationListRequesterTest, JoinsLastThenNextOnceBothAnswered) {
  struct Case {
    const char* name;
    Side last;
    Side next;
    bool next_first;
    bool success;
    int32_t code;
    const char* ids;
  };
  const std::vector<Case> cases = {
      {"both pages, last first",
       {true, 0, {"a", "b"}},
       {true, 0, {"c"}},
       false,
       true,
       0,
       "a,b,c"},
      {"both pages, next first",
       {true, 0, {"a", "b"}},
       {true, 0, {"c"}},
       true,
       true,
       0,
       "a,b,c"},
      {"empty next page", {true, 0, {"a"}}, {true, 0, {}}, false, true, 0, "a"},
      {"empty last page", {true, 0, {}}, {true, 0, {"c"}}, true, true, 0, "c"},
      {"next fails",
       {true, 0, {"a"}},
       {false, 500, {}},
       false,
       false,
       500,
       "<none>"},
      {"last fails",
       {false, 7, {}},
       {true, 0, {"c"}},
       true,
       false,
       7,
       "<none>"},
      {"both fail, the second's code",
       {false, 7, {}},
       {false, 9, {}},
       false,
       false,
       9,
       "<none>"},
      {"a failure with code 0 is still a failure",
       {false, 0, {}},
       {true, 0, {"c"}},
       false,
       false,
       -1,
       "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer;
    ConversationListRequester::Callback callback =
        [&](bool success, int32_t code, const std::string& msg, Variant data) {
          ++answer.calls;
          answer = {answer.calls, success, code, msg, std::move(data)};
        };
    auto result =
        std::make_shared<ConversationListRequester::FetchConversationResult>();
    auto store = [&](bool next, const Side& side) {
      (next ? result->next_ready : result->last_ready) = true;
      if (side.success) {
        result->data.Set(next ? "next" : "last",
                         ListPage(side.ids, next ? "n" : "l"));
      } else {
        result->failed = true;
        result->code = side.code;
        result->message = "m" + std::to_string(side.code);
      }
      ConversationListRequester::HandleConversationWithPositionFinish(callback,
                                                                      result);
    };
    store(c.next_first, c.next_first ? c.next : c.last);
    EXPECT_EQ(answer.calls, 0) << "no answer before both replies";
    store(!c.next_first, c.next_first ? c.last : c.next);
    ASSERT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.success, c.success);
    EXPECT_EQ(answer.code, c.code);
    if (c.success) {
      EXPECT_EQ(Ids(answer.data.Get("list")), c.ids);
      EXPECT_EQ(answer.data.GetString("marker"), "l")
          << "the last page's other keys";
    } else {
      EXPECT_TRUE(answer.data.IsNull());
    }
  }
}

TEST(ProjectInfoRequesterTest, JoinsThreeRepliesAndDecidesOnTemplates) {
  struct Reply {
    bool success;
    int32_t code;
    Variant data;
  };
  auto prompt = [](uint64_t update_time) {
    Variant map(base::variant::kVariantTypeMap);
    map.Set("update_time", Variant(update_time));
    return map;
  };
  auto templates = [](int n) {
    Variant list(base::variant::kVariantTypeArray);
    for (int i = 0; i < n; ++i)
      list.Add(Variant(i));
    return list;
  };
  struct Case {
    const char* name;
    Reply info, prompt, templates;
    std::vector<int> order;  // 0 info, 1 prompt, 2 template
    bool success;
    int32_t code;
    std::optional<bool> show_template;
    std::vector<const char*> keys;
  };
  const Variant info = Variant("info");
  const std::vector<Case> cases = {
      {"no prompt, templates",
       {true, 0, info},
       {true, 0, prompt(0)},
       {true, 0, templates(2)},
       {0, 1, 2},
       true,
       0,
       true,
       {"info", "prompt", "template"}},
      {"a prompt hides templates",
       {true, 0, info},
       {true, 0, prompt(5)},
       {true, 0, templates(2)},
       {2, 1, 0},
       true,
       0,
       false,
       {"info", "prompt", "template"}},
      {"no templates",
       {true, 0, info},
       {true, 0, prompt(0)},
       {true, 0, templates(0)},
       {1, 0, 2},
       true,
       0,
       false,
       {"info", "prompt", "template"}},
      {"templates not an array",
       {true, 0, info},
       {true, 0, prompt(0)},
       {true, 0, Variant("x")},
       {0, 2, 1},
       true,
       0,
       false,
       {"info", "prompt", "template"}},
      {"prompt fails",
       {true, 0, info},
       {false, 3, Variant()},
       {true, 0, templates(1)},
       {0, 1, 2},
       false,
       3,
       std::nullopt,
       {"info", "template"}},
      {"two fail, the last one's code",
       {false, 4, Variant()},
       {true, 0, prompt(0)},
       {false, 8, Variant()},
       {2, 1, 0},
       false,
       4,
       std::nullopt,
       {"prompt"}},
      {"a failure with code 0",
       {true, 0, info},
       {true, 0, prompt(0)},
       {false, 0, Variant()},
       {0, 1, 2},
       false,
       -1,
       std::nullopt,
       {"info", "prompt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer;
    ProjectInfoRequester::Callback callback = [&](bool success, int32_t code,
                                                  const std::string& msg,
                                                  const Variant& data) {
      answer = {answer.calls + 1, success, code, msg, data};
    };
    auto result =
        std::make_shared<ProjectInfoRequester::BatchFetchProjectResult>();
    const Reply* replies[] = {&c.info, &c.prompt, &c.templates};
    const char* keys[] = {"info", "prompt", "template"};
    bool* flags[] = {&result->info_ready, &result->prompt_ready,
                     &result->template_ready};
    for (size_t i = 0; i < c.order.size(); ++i) {
      const int part = c.order[i];
      const Reply& reply = *replies[part];
      if (reply.success) {
        result->data.Set(keys[part], reply.data);
      } else {
        result->failed = true;
        result->code = reply.code;
        result->message = "failed";
      }
      *flags[part] = true;
      ProjectInfoRequester::HandleFetchProjectFinish(callback, result);
      EXPECT_EQ(answer.calls, i + 1 == c.order.size() ? 1 : 0);
    }
    EXPECT_EQ(answer.success, c.success);
    EXPECT_EQ(answer.code, c.code);
    std::vector<const char*> present;
    for (const char* key : keys) {
      if (answer.data.Has(key))
        present.push_back(key);
    }
    EXPECT_EQ(present.size(), c.keys.size());
    EXPECT_EQ(answer.data.Has("show_template"), c.show_template.has_value());
    if (c.show_template) {
      EXPECT_EQ(answer.data.GetBoolean("show_template"), *c.show_template);
    }
  }
}

}  // namespace
}  // namespace requesters_test
}  // namespace tv
