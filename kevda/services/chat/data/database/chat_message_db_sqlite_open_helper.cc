#include "kevda/services/chat/data/database/chat_message_db_sqlite_open_helper.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "base/log/log_writer.h"
#include "mardb/database.h"

namespace kevda {

namespace {

using base::variant::Variant;
using DB = ChatMessageDBHelper::DB;

constexpr int64_t kDefaultLimit = 20;

bool CheckDatabase(const DB& db) {
  if (db)
    return true;
  char address[32];
  // "%p" writes its own "0x" (and "(nil)" for an empty handle) here: the
  // digits go alone, so that the line reads "0x" once and then a number.
  std::snprintf(address, sizeof(address), "0x%" PRIxPTR,
                reinterpret_cast<uintptr_t>(db.get()));
  KLOG(1) << "Invalid database[" << address << "]";
  return false;
}

template <typename Row>
bool InsertRow(const DB& db,
               const char* table,
               const Row& row,
               const char* name) {
  if (!CheckDatabase(db))
    return false;
  const bool ok = db->insertOrReplaceObject(row, table, Row::GetBinding());
  KLOG(6) << "database " << name << ", " << (ok ? "success!" : "failed!");
  return ok;
}

template <typename Row>
bool Select(const DB& db,
            const char* table,
            const MARDB::Expression& where,
            const MARDB::OrderingTerms& orders,
            std::optional<int64_t> limit,
            std::vector<Row>& out,
            const char* name) {
  auto rows =
      db->getAllObjects<Row>(table, Row::GetBinding(), where, orders, limit);
  if (rows) {
    if (out.empty()) {
      out = std::move(*rows);
    } else {
      out.reserve(out.size() + rows->size());
      for (Row& r : *rows)
        out.push_back(std::move(r));
    }
  }
  KLOG(6) << "database " << name << " size:" << out.size();
  return rows.has_value();
}

bool Delete(const DB& db,
            const char* table,
            const MARDB::Expression& where,
            const char* name) {
  const bool ok = db->deleteObjects(table, where);
  KLOG(6) << "database " << name << ", " << (ok ? "success!" : "failed!");
  return ok;
}

template <typename Row>
const MARDB::Field& F(const char* column) {
  return Row::GetBinding().field(column);
}

bool CheckConversationId(const std::string& conversation_id) {
  if (!conversation_id.empty())
    return true;
  KLOG(1) << "Invalid conversation_id";
  return false;
}

}  // namespace

ChatMessageDBHelper::ChatMessageDBHelper(std::string db_dir_path)
    : db_dir_path_(std::move(db_dir_path)) {}

std::string ChatMessageDBHelper::FilePath(const std::string& db_dir_path) {
  return db_dir_path + "chat_message" + ".db";
}

bool ChatMessageDBHelper::OpenOrCreateDB(
    database::SqliteMARDBDelegate* delegate) {
  return OpenOrCreate(FilePath(db_dir_path_), "", delegate);
}

void ChatMessageDBHelper::OnCreateOrUpgrade(
    std::shared_ptr<MARDB::Database> db) {
  bool ok = db->createTable(kConversationsTable,
                            ChatConversationDBObject::GetBinding());
  ok = db->createTable(kMessagesTable, ChatMessageDBObject::GetBinding()) && ok;
  ok = db->createTable(kContentsTable,
                       ChatMessageContecntDBObject::GetBinding()) &&
       ok;
  ok = db->createTable(kEntitiesTable,
                       ChatMessageEntityDBObject::GetBinding()) &&
       ok;
  KLOG(6) << "OnCreateOrUpgrade = " << (ok ? 1 : 0);
  // The file holds the four tables and their keys only: no index, so that
  // the stored schema stays the one every reader of the file expects.
}

bool ChatMessageDBHelper::InsertChatConversationsRow(
    const DB& db,
    const ChatConversationDBObject& row) {
  return InsertRow(db, kConversationsTable, row, "InsertChatConversationsRow");
}

bool ChatMessageDBHelper::InsertChatMessagesRow(
    const DB& db,
    const ChatMessageDBObject& row) {
  return InsertRow(db, kMessagesTable, row, "InsertChatMessagesRow");
}

bool ChatMessageDBHelper::InsertChatMessagesContentRow(
    const DB& db,
    const ChatMessageContecntDBObject& row) {
  return InsertRow(db, kContentsTable, row, "InsertChatMessagesContentRow");
}

bool ChatMessageDBHelper::InsertChatMessageEntitiesRow(
    const DB& db,
    const ChatMessageEntityDBObject& row) {
  return InsertRow(db, kEntitiesTable, row, "InsertChatMessageEntitiesRow");
}

bool ChatMessageDBHelper::QueryChatMessagesListRow(
    const DB& db,
    const Variant& request,
    std::vector<ChatMessageDBObject>& out) {
  if (!CheckDatabase(db))
    return false;
  const std::string& conversation_id = request["conversation_id"].AsStr();
  if (conversation_id.empty()) {
    KLOG(1) << "Invalid: conversation_id";
    return false;
  }
  const int64_t offset =
      request.Has("offset") ? request["offset"].AsInteger() : 0;
  const int64_t limit =
      request.Has("limit") ? request["limit"].AsInteger() : kDefaultLimit;
  using R = ChatMessageDBObject;
  MARDB::Expression where = F<R>("conversation_id") == conversation_id;
  if (offset != 0)
    where = where && F<R>("message_index") < offset;
  return Select(db, kMessagesTable, where, {F<R>("message_index").desc()},
                limit, out, "QueryChatMessagesListRow");
}

bool ChatMessageDBHelper::QueryChatMessagesContentListRow(
    const DB& db,
    const ChatMessageDBObject& message,
    std::vector<ChatMessageContecntDBObject>& out) {
  if (!CheckDatabase(db))
    return false;
  if (message.conversation_id.empty() || message.message_id.empty()) {
    KLOG(1) << "Invalid: conversation_id or message_id";
    return false;
  }
  using R = ChatMessageContecntDBObject;
  return Select(db, kContentsTable,
                F<R>("conversation_id") == message.conversation_id &&
                    F<R>("message_id") == message.message_id,
                {F<R>("content_index").asc()}, std::nullopt, out,
                "QueryChatMessagesContentListRow");
}

bool ChatMessageDBHelper::QueryChatMessageEntitiesListRow(
    const DB& db,
    const ChatMessageContecntDBObject& content,
    std::vector<ChatMessageEntityDBObject>& out) {
  if (!CheckDatabase(db))
    return false;
  using R = ChatMessageEntityDBObject;
  return Select(db, kEntitiesTable,
                F<R>("conversation_id") == content.conversation_id &&
                    F<R>("message_id") == content.message_id &&
                    F<R>("content_id") == content.content_id,
                {F<R>("entity_index").asc()}, std::nullopt, out,
                "QueryChatMessageEntitiesListRow");
}

bool ChatMessageDBHelper::RemoveChatConversationsRow(
    const DB& db,
    const std::string& conversation_id) {
  if (!CheckDatabase(db) || !CheckConversationId(conversation_id))
    return false;
  return Delete(
      db, kConversationsTable,
      F<ChatConversationDBObject>("conversation_id") == conversation_id,
      "RemoveChatConversationsRow");
}

bool ChatMessageDBHelper::RemoveChatMessagesByCid(
    const DB& db,
    const std::string& conversation_id) {
  if (!CheckDatabase(db) || !CheckConversationId(conversation_id))
    return false;
  return Delete(db, kMessagesTable,
                F<ChatMessageDBObject>("conversation_id") == conversation_id,
                "RemoveChatMessagesByCid");
}

bool ChatMessageDBHelper::RemoveChatMessagesContentByCid(
    const DB& db,
    const std::string& conversation_id) {
  if (!CheckDatabase(db) || !CheckConversationId(conversation_id))
    return false;
  return Delete(
      db, kContentsTable,
      F<ChatMessageContecntDBObject>("conversation_id") == conversation_id,
      "RemoveChatMessagesContentByCid");
}

bool ChatMessageDBHelper::RemoveChatMessageEntitiesByCid(
    const DB& db,
    const std::string& conversation_id) {
  if (!CheckDatabase(db) || !CheckConversationId(conversation_id))
    return false;
  return Delete(
      db, kEntitiesTable,
      F<ChatMessageEntityDBObject>("conversation_id") == conversation_id,
      "RemoveChatMessageEntitiesByCid");
}

bool ChatMessageDBHelper::RemoveChatMessagesRow(
    const DB& db,
    const std::string& conversation_id,
    const std::string& message_id) {
  if (!CheckDatabase(db) || !CheckConversationId(conversation_id))
    return false;
  using R = ChatMessageDBObject;
  return Delete(db, kMessagesTable,
                F<R>("message_id") == message_id &&
                    F<R>("conversation_id") == conversation_id,
                "RemoveChatMessagesRow");
}

bool ChatMessageDBHelper::RemoveChatMessagesContentRow(
    const DB& db,
    const std::string& conversation_id,
    const std::string& message_id) {
  if (!CheckDatabase(db) || !CheckConversationId(conversation_id))
    return false;
  using R = ChatMessageContecntDBObject;
  return Delete(db, kContentsTable,
                F<R>("message_id") == message_id &&
                    F<R>("conversation_id") == conversation_id,
                "RemoveChatMessagesContentRow");
}

bool ChatMessageDBHelper::RemoveChatMessageEntitiesRow(
    const DB& db,
    const std::string& conversation_id,
    const std::string& message_id) {
  if (!CheckDatabase(db) || !CheckConversationId(conversation_id))
    return false;
  using R = ChatMessageEntityDBObject;
  return Delete(db, kEntitiesTable,
                F<R>("message_id") == message_id &&
                    F<R>("conversation_id") == conversation_id,
                "RemoveChatMessageEntitiesRow");
}

bool ChatMessageDBHelper::DeleteDatabase(const DB& db) {
  if (!CheckDatabase(db))
    return false;
  db->close();
  KLOG(6) << "Database is opened = " << (db->isOpened() ? 1 : 0);
  return db->removeFiles();
}

}  // namespace kevda
