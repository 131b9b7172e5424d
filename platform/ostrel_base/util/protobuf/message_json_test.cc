/*
 * Tests the JSON printing from three sides: that the text parses back to an equal message, that a
 * refusal leaves no stale text, and that each option yields the exact expected string. The
 * messages are types that ship with Protocol Buffers, so the tests need no .proto file of their
 * own.
 */
#include "util/protobuf/message_json.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/type.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace util {
namespace {

using google::protobuf::util::MessageDifferencer;

// Messages whose JSON must read back as the same message through Protocol
// Buffers' own parser.
TEST(MessageToJsonStringTest, ReadsBackAsTheSameMessage) {
  google::protobuf::FileDescriptorProto file;
  // Quotes, a backslash, a multi-byte UTF-8 character and a control byte all have to survive JSON
  // escaping.
  file.set_name("a \"quoted\" name\\ with \xe7\xbd\x91 and \x01 control");
  file.set_syntax("proto3");
  auto* message = file.add_message_type();
  message->set_name("Event");
  auto* field = message->add_field();
  field->set_name("id");
  // 2^29 - 1, the largest field number Protocol Buffers allows.
  field->set_number(536870911);
  field->set_type(google::protobuf::FieldDescriptorProto::TYPE_INT64);
  field->set_label(google::protobuf::FieldDescriptorProto::LABEL_REPEATED);
  field->set_default_value("");
  message->add_reserved_name("old");
  file.mutable_options()->set_java_package("x");
  file.mutable_source_code_info()->add_location()->add_path(-7);

  // The "big" literal is 2^53 + 1, which a double cannot hold: it is already rounded to
  // 9007199254740992 here, and that value has to come back.
  google::protobuf::Struct values;
  (*values.mutable_fields())["big"].set_number_value(9007199254740993.0);
  (*values.mutable_fields())["list"]
      .mutable_list_value()
      ->add_values()
      ->set_bool_value(true);
  (*values.mutable_fields())["none"].set_null_value(
      google::protobuf::NULL_VALUE);

  const google::protobuf::Message* messages[] = {
      &file, &values,
      &google::protobuf::FileDescriptorProto::default_instance()};
  for (const auto* m : messages) {
    SCOPED_TRACE(m->GetTypeName());
    std::string json;
    ASSERT_TRUE(MessageToJsonString(*m, &json));
    // New() gives an empty message of the same concrete type, so one loop serves different types.
    std::unique_ptr<google::protobuf::Message> back(m->New());
    ASSERT_TRUE(
        google::protobuf::util::JsonStringToMessage(json, back.get()).ok())
        << json;
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *back)) << json;
  }
}

TEST(MessageToJsonStringTest, AMessageThePrinterRefusesGivesFalseAndNoText) {
  google::protobuf::Any any;
  // To print an Any the printer must look up the type its URL names; this one does not exist, so
  // printing fails.
  any.set_type_url("type.googleapis.com/no.such.Type");
  any.set_value("\x08\x01");
  // Starts non-empty to show that a failure also removes text from before the call.
  std::string json = "old";
  EXPECT_FALSE(MessageToJsonString(any, &json));
  EXPECT_EQ(json, "");
}

// The options each change one thing; no options keeps the compact form that
// existing log lines rely on.
TEST(MessageToJsonStringTest, OptionsChangeNamesDefaultsAndSpacing) {
  google::protobuf::Field field;  // proto3: no field has presence of its own
  field.set_type_url("t");
  struct Case {
    const char* name;
    JsonPrintOptions options;
    const char* json;
  };
  // The option values are in declaration order: whitespace, defaults, declared names. With
  // defaults printed, enums at 0 appear by name and an empty repeated field as [].
  const Case cases[] = {
      {"default", {}, R"({"typeUrl":"t"})"},
      {"declared names", {false, false, true}, R"({"type_url":"t"})"},
      {"defaults printed",
       {false, true, true},
       R"({"kind":"TYPE_UNKNOWN","cardinality":"CARDINALITY_UNKNOWN",)"
       R"("number":0,"name":"","type_url":"t","oneof_index":0,)"
       R"("packed":false,"options":[],"json_name":"","default_value":""})"},
      {"whitespace", {true, false, false}, "{\n \"typeUrl\": \"t\"\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string json;
    ASSERT_TRUE(MessageToJsonString(field, &json, c.options));
    EXPECT_EQ(json, c.json);
  }
  // The overload without options must match the first row exactly.
  std::string json;
  ASSERT_TRUE(MessageToJsonString(field, &json));
  EXPECT_EQ(json, cases[0].json);
}

}  // namespace
}  // namespace util
