// The chat database of one user: the file "<database dir>chat_message.db"
// with its four tables (ChatConversations, ChatMessages,
// ChatMessagesContecnt, ChatMessageEntities), and the row operations that
// the request handlers run on its shared handle, each on its caller's
// thread. Every operation answers false for an empty handle.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/variant/variant.h"
#include "kevda/services/chat/chat_message_db_records.h"
#include "kevda/util/database/sqlite_mardb_helper.h"

namespace kevda {

class ChatMessageDBHelper : public database::SQLiteMARDBHelper {
 public:
  using DB = std::shared_ptr<MARDB::Database>;

  static constexpr const char kConversationsTable[] = "ChatConversations";
  static constexpr const char kMessagesTable[] = "ChatMessages";
  static constexpr const char kContentsTable[] = "ChatMessagesContecnt";
  static constexpr const char kEntitiesTable[] = "ChatMessageEntities";

  explicit ChatMessageDBHelper(std::string db_dir_path);

  // The database file of a directory (given with its trailing separator).
  static std::string FilePath(const std::string& db_dir_path);

  bool OpenOrCreateDB(database::SqliteMARDBDelegate* delegate);

  // Insert or replace one row.
  static bool InsertChatConversationsRow(const DB& db,
                                         const ChatConversationDBObject& row);
  static bool InsertChatMessagesRow(const DB& db,
                                    const ChatMessageDBObject& row);
  static bool InsertChatMessagesContentRow(
      const DB& db,
      const ChatMessageContecntDBObject& row);
  static bool InsertChatMessageEntitiesRow(
      const DB& db,
      const ChatMessageEntityDBObject& row);

  // One page of a conversation, highest message_index first: request
  // "conversation_id" (required), "offset" (exclusive upper bound of
  // message_index; 0 for none) and "limit" (20 when absent). Rows are
  // appended; false when the request is bad or the select failed.
  static bool QueryChatMessagesListRow(const DB& db,
                                       const base::variant::Variant& request,
                                       std::vector<ChatMessageDBObject>& out);
  // A message's contents by content_index, a content's entities by
  // entity_index; appended, false when the select failed.
  static bool QueryChatMessagesContentListRow(
      const DB& db,
      const ChatMessageDBObject& message,
      std::vector<ChatMessageContecntDBObject>& out);
  static bool QueryChatMessageEntitiesListRow(
      const DB& db,
      const ChatMessageContecntDBObject& content,
      std::vector<ChatMessageEntityDBObject>& out);

  // Deletes by conversation id (required, else false without a statement).
  static bool RemoveChatConversationsRow(const DB& db,
                                         const std::string& conversation_id);
  static bool RemoveChatMessagesByCid(const DB& db,
                                      const std::string& conversation_id);
  static bool RemoveChatMessagesContentByCid(
      const DB& db,
      const std::string& conversation_id);
  static bool RemoveChatMessageEntitiesByCid(
      const DB& db,
      const std::string& conversation_id);
  // Deletes one message's rows of the table.
  static bool RemoveChatMessagesRow(const DB& db,
                                    const std::string& conversation_id,
                                    const std::string& message_id);
  static bool RemoveChatMessagesContentRow(const DB& db,
                                           const std::string& conversation_id,
                                           const std::string& message_id);
  static bool RemoveChatMessageEntitiesRow(const DB& db,
                                           const std::string& conversation_id,
                                           const std::string& message_id);

  // Closes the database and removes its files.
  static bool DeleteDatabase(const DB& db);

 protected:
  void OnCreateOrUpgrade(std::shared_ptr<MARDB::Database> db) override;

 private:
  std::string db_dir_path_;
};

}  // namespace kevda
