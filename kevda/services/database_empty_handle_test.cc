// The row helpers of the four history databases, called with an empty
// handle: each refuses, and its line names the handle as "0x" once and then
// a number, the form the log readers search for.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/services/chat/data/database/chat_message_db_sqlite_open_helper.h"
#include "kevda/services/favorite/database/favorite_db_sqlite_open_helper.h"
#include "kevda/services/project/conversation_database/conversation_db_sqlite_open_helper.h"
#include "kevda/services/project/database/project_db_sqlite_open_helper.h"

namespace kevda {
namespace {

TEST(DatabaseEmptyHandleTest, EveryHelperRefusesAndNamesTheHandleOnce) {
  const struct {
    const char* what;
    std::function<bool()> call;
    std::string line;
  } cases[] = {
      {"chat", [] { return ChatMessageDBHelper::DeleteDatabase(nullptr); },
       "Invalid database[0x0]"},
      {"project", [] { return ProjectDBHelper::DeleteDatabase(nullptr); },
       "Invalid database[0x0]"},
      {"favorite", [] { return FavoriteDBHelper::DeleteDatabase(nullptr); },
       "Invalid database[0x0]"},
      {"conversation",
       [] {
         return ConversationDBHelper::DeleteConversationRowById(nullptr, "c1");
       },
       "[ConversationDB] DeleteConversationRowById Invalid database[0x0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCaptureForTest log;
    EXPECT_FALSE(c.call());
    EXPECT_EQ(log.Count(c.line), 1u);
    EXPECT_EQ(log.Count("[0x0x"), 0u);
    EXPECT_EQ(log.Count("(nil)"), 0u);
  }
}

}  // namespace
}  // namespace kevda
