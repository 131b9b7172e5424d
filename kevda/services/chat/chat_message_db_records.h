// The rows of the local chat database, one record per table, each tied to
// its table by a mardb binding that is built once and kept for the life of
// the process. Column names are the field names; the binding's field list
// is the table's column order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mardb/binding.h"

namespace kevda {

// Table "ChatConversations".
struct ChatConversationDBObject {
  std::string conversation_id;  // primary key

  static const MARDB::Binding& GetBinding();
  static const std::vector<MARDB::Field>& AllFields();
};

// Table "ChatMessages".
struct ChatMessageDBObject {
  std::string message_id;  // primary key
  std::string conversation_id;
  int64_t message_index = 0;
  std::string speaker;
  int32_t status = 0;
  bool sensitive = false;
  int64_t create_time = 0;
  bool hide_conv = false;
  int64_t display_type = 0;
  int64_t tips_type = 0;
  std::string button_attr;

  static const MARDB::Binding& GetBinding();
  static const std::vector<MARDB::Field>& AllFields();
  static void BuildBinding(MARDB::Binding& binding);
};

// Table "ChatMessagesContecnt" (spelt so in stored files).
struct ChatMessageContecntDBObject {
  std::string message_id;
  std::string conversation_id;
  int64_t content_index = 0;
  std::string content_id;  // primary key
  std::string trace_id;
  int64_t suitable = 0;
  std::string security_tips;

  static const MARDB::Binding& GetBinding();
  static const std::vector<MARDB::Field>& AllFields();
  static void BuildBinding(MARDB::Binding& binding);
};

// Table "ChatMessageEntities". The table's columns put conversation_id
// before entity_index.
struct ChatMessageEntityDBObject {
  std::string message_id;
  std::string content_id;
  uint64_t entity_index = 0;
  std::string conversation_id;
  std::string type;
  std::string object_json;
  std::string entity_id;  // primary key

  static const MARDB::Binding& GetBinding();
  static const std::vector<MARDB::Field>& AllFields();
  static void BuildBinding(MARDB::Binding& binding);
};

}  // namespace kevda
