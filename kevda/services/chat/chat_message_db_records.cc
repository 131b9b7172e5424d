/*
 * Tells mardb how the four row structs map to columns: each registerField call ties a member to a
 * column name, and one column per struct is marked as the primary key. A binding is filled on the
 * first GetBinding call of its struct, and later calls return the same object. AllFields goes
 * through GetBinding, so it may be the first call made. The order of the registerField calls
 * matters, because the field list is used as the column order.
 */
#include "kevda/services/chat/chat_message_db_records.h"

namespace kevda {

namespace {

using MARDB::StringView;

// Built on first use, under the static's once-guard, and never freed: the
// rows may be read by any thread until the process ends.
template <typename Build>
const MARDB::Binding& Once(Build build) {
  // Each call allocates a new binding; that it happens once per record is up to the static at the
  // call site. The reference is returned only after build has run, so no caller sees a half-filled
  // binding.
  auto* binding = new MARDB::Binding;
  build(*binding);
  return *binding;
}

}  // namespace

const MARDB::Binding& ChatConversationDBObject::GetBinding() {
  // A second thread that arrives during the first call waits until the static is initialised. The
  // static is only a reference, so nothing is destroyed at exit.
  static const MARDB::Binding& binding = Once([](MARDB::Binding& b) {
    b.registerField(&ChatConversationDBObject::conversation_id,
                    StringView::makeConstant("conversation_id"));
    b.getColumnDef("conversation_id").constraint.primaryKey();
  });
  return binding;
}

const std::vector<MARDB::Field>& ChatConversationDBObject::AllFields() {
  return GetBinding().allFields();
}

// A new struct member gets no column until it is registered here, and the place of its line
// decides the column's position. Meant to run once on an empty binding, through GetBinding.
void ChatMessageDBObject::BuildBinding(MARDB::Binding& b) {
  using R = ChatMessageDBObject;
  b.registerField(&R::message_id, StringView::makeConstant("message_id"));
  b.registerField(&R::conversation_id,
                  StringView::makeConstant("conversation_id"));
  b.registerField(&R::message_index, StringView::makeConstant("message_index"));
  b.registerField(&R::speaker, StringView::makeConstant("speaker"));
  b.registerField(&R::status, StringView::makeConstant("status"));
  b.registerField(&R::sensitive, StringView::makeConstant("sensitive"));
  b.registerField(&R::create_time, StringView::makeConstant("create_time"));
  b.registerField(&R::hide_conv, StringView::makeConstant("hide_conv"));
  b.registerField(&R::display_type, StringView::makeConstant("display_type"));
  b.registerField(&R::tips_type, StringView::makeConstant("tips_type"));
  b.registerField(&R::button_attr, StringView::makeConstant("button_attr"));
  b.getColumnDef("message_id").constraint.primaryKey();
}

const MARDB::Binding& ChatMessageDBObject::GetBinding() {
  // The static has to sit in each GetBinding and not in Once: the BuildBinding functions share one
  // pointer type, so they share one instantiation of Once and would share a single static inside
  // it.
  static const MARDB::Binding& binding = Once(&BuildBinding);
  return binding;
}

const std::vector<MARDB::Field>& ChatMessageDBObject::AllFields() {
  return GetBinding().allFields();
}

void ChatMessageContecntDBObject::BuildBinding(MARDB::Binding& b) {
  using R = ChatMessageContecntDBObject;
  b.registerField(&R::message_id, StringView::makeConstant("message_id"));
  b.registerField(&R::conversation_id,
                  StringView::makeConstant("conversation_id"));
  b.registerField(&R::content_index, StringView::makeConstant("content_index"));
  b.registerField(&R::content_id, StringView::makeConstant("content_id"));
  b.registerField(&R::trace_id, StringView::makeConstant("trace_id"));
  b.registerField(&R::suitable, StringView::makeConstant("suitable"));
  b.registerField(&R::security_tips, StringView::makeConstant("security_tips"));
  // The key is the fourth column, not the first. message_id may repeat, since a message can have
  // several contents, but two rows can't share a content_id even when their messages differ.
  b.getColumnDef("content_id").constraint.primaryKey();
}

const MARDB::Binding& ChatMessageContecntDBObject::GetBinding() {
  static const MARDB::Binding& binding = Once(&BuildBinding);
  return binding;
}

const std::vector<MARDB::Field>& ChatMessageContecntDBObject::AllFields() {
  return GetBinding().allFields();
}

void ChatMessageEntityDBObject::BuildBinding(MARDB::Binding& b) {
  using R = ChatMessageEntityDBObject;
  b.registerField(&R::message_id, StringView::makeConstant("message_id"));
  b.registerField(&R::content_id, StringView::makeConstant("content_id"));
  b.registerField(&R::conversation_id,
                  StringView::makeConstant("conversation_id"));
  // Fourth here although the struct declares it third. Member order has no effect, as each call
  // names its member by pointer; swapping these calls would change the column order.
  b.registerField(&R::entity_index, StringView::makeConstant("entity_index"));
  b.registerField(&R::type, StringView::makeConstant("type"));
  b.registerField(&R::object_json, StringView::makeConstant("object_json"));
  b.registerField(&R::entity_id, StringView::makeConstant("entity_id"));
  b.getColumnDef("entity_id").constraint.primaryKey();
}

const MARDB::Binding& ChatMessageEntityDBObject::GetBinding() {
  static const MARDB::Binding& binding = Once(&BuildBinding);
  return binding;
}

const std::vector<MARDB::Field>& ChatMessageEntityDBObject::AllFields() {
  return GetBinding().allFields();
}

}  // namespace kevda
