/*
 * Checks the keyed listener table and the signed-in user's record by letting listeners append
 * tagged lines to `heard` and comparing the whole sequence. Comparing everything at once covers
 * order, missing calls and extra calls together. Two of the tests change the table or the record
 * from inside a listener.
 */
#include "kevda/util/named_listeners.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kevda {
namespace {

using TextListener = std::function<void(std::string_view value)>;

TEST(KeyedListenersTest, OnlyTheKeysListenersHearInNameOrderReplacedByName) {
  KeyedListeners<TextListener> listeners;
  std::vector<std::string> heard;
  auto hear = [&heard](std::string tag) {
    // `tag` is captured by value because the returned listener outlives the call to `hear`.
    return [&heard, tag](std::string_view value) {
      heard.push_back(tag + ":" + std::string(value));
    };
  };
  listeners.Add("k", "b", hear("b"));
  listeners.Add("k", "a", hear("a-first"));
  listeners.Add("k", "a", hear("a"));  // replaces the first "a"
  listeners.Add("k", "c", hear("c"));
  listeners.Add("other", "a", hear("other"));
  listeners.Remove("k", "c");
  listeners.Remove("missing", "a");  // nothing to remove: no harm

  listeners.Notify("k", std::string_view("v"));
  // A key without a table: nobody is called, so no line ends in "x".
  listeners.Notify("none", std::string_view("x"));

  EXPECT_EQ(heard, (std::vector<std::string>{"a:v", "b:v"}));
}

// A listener may change the table it is called from; the round that runs
// uses the table as it was when the round began.
TEST(KeyedListenersTest, ListenerMayChangeTheTableDuringItsRound) {
  KeyedListeners<TextListener> listeners;
  std::vector<std::string> heard;
  listeners.Add("k", "a", [&](std::string_view value) {
    heard.push_back("a:" + std::string(value));
    listeners.Remove("k", "a");
    listeners.Remove("k", "b");
    listeners.Add("k", "c", [&](std::string_view later) {
      heard.push_back("c:" + std::string(later));
    });
  });
  listeners.Add("k", "b", [&](std::string_view value) {
    heard.push_back("b:" + std::string(value));
  });

  // The first round calls b from its snapshot although a has just removed it; the second finds c
  // alone.
  listeners.Notify("k", std::string_view("1"));
  listeners.Notify("k", std::string_view("2"));

  EXPECT_EQ(heard, (std::vector<std::string>{"a:1", "b:1", "c:2"}));
}

enum class TestStatus { kLoggedIn = 1, kLoggedOut = 2 };

// A login that arrives while the logout's listeners run keeps its record.
TEST(SignedInUserTest, LoginDuringLogoutListenersKeepsTheNewRecord) {
  SignedInUser<TestStatus> user;
  std::vector<std::string> heard;
  user.Subscribe("l", [&](TestStatus status, std::string_view id) {
    heard.push_back(std::to_string(static_cast<int>(status)) + ":" +
                    std::string(id));
    if (status == TestStatus::kLoggedOut && id == "u1")
      user.Login(R"({"user_id": "u2"})");
  });

  user.Login(R"({"user_id": "u1"})");
  // Logout notes u1 and generation 1; the nested login makes it 2, so the record of u2 is not
  // emptied. The second logout sees no login and empties it.
  user.Logout();
  EXPECT_EQ(user.UserId(), "u2");
  user.Logout();
  EXPECT_EQ(user.UserId(), "");
  EXPECT_TRUE(user.Info().IsNull());

  EXPECT_EQ(heard, (std::vector<std::string>{"1:u1", "2:u1", "1:u2", "2:u2"}));
}

}  // namespace
}  // namespace kevda
