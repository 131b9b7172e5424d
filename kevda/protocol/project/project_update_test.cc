// The project update push against bytes written out by hand.
#include <gtest/gtest.h>

#include <string>

#include "google/protobuf/stubs/logging.h"
#include "kevda/protocol/project/project_update.pb.h"

namespace {

using namespace vrpc::tavelin_conn::push;

// Takes ints so that values above 0x7f can be listed without a narrowing error; zero bytes are
// kept as well.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b)
    s.push_back(static_cast<char>(c));
  return s;
}

TEST(ProjectUpdateSchemaTest, AKnowledgeBaseUpdateKeepsAnUnknownField) {
  // type 6, knowledge_base { project_id "p", library_parse_status -1,
  // field 13 = 9, status 2 }
  const std::string inner =
      Bytes({0x0a, 0x01, 'p', 0x30}) +
      Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}) +
      Bytes({0x68, 0x09, 0x70, 0x02});
  // A tag is the field number times 8 plus the wire type: 0x22 is field 4, length-delimited. The
  // inner message is 4 + 10 + 4 = 18 bytes; a single length byte holds up to 127.
  const std::string body =
      Bytes({0x08, 0x06, 0x22, static_cast<int>(inner.size())}) + inner;
  ProjectUpdatePush push;
  ASSERT_TRUE(push.ParseFromString(body));
  EXPECT_EQ(push.type(), 6u);
  ASSERT_EQ(push.data_case(), ProjectUpdatePush::kKnowledgeBase);
  // The case value equals the member's field number on the wire.
  EXPECT_EQ(static_cast<int>(push.data_case()), 4);
  const KnowledgeBaseItem& kb = push.knowledge_base();
  EXPECT_EQ(kb.project_id(), "p");
  // A negative int32 travels sign-extended to 64 bits, hence the ten-byte varint above.
  EXPECT_EQ(kb.library_parse_status(), -1);
  EXPECT_EQ(kb.status(), 2u);
  // Field 13 is kept and written back after the known fields.
  std::string out;
  ASSERT_TRUE(kb.SerializeToString(&out));
  EXPECT_EQ(out, Bytes({0x0a, 0x01, 'p', 0x30}) +
                     Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                            0xff, 0x01}) +
                     Bytes({0x70, 0x02, 0x68, 0x09}));
}

TEST(ProjectUpdateSchemaTest, TheLastDataMemberWinsAndEmptyIsKindZero) {
  ProjectUpdatePush push;
  // Empty input is a valid message with every field at its default, so the parse succeeds.
  ASSERT_TRUE(push.ParseFromString(""));
  EXPECT_EQ(push.type(), 0u);
  EXPECT_EQ(push.data_case(), ProjectUpdatePush::DATA_NOT_SET);

  // project { project_id "a" } then conversation { conversation_id "c",
  // operation_type 9, project_id "a", title "t" }
  const std::string body =
      Bytes({0x08, 0x01, 0x12, 0x05, 0x0a, 0x01, 'a',  0x10, 0x03, 0x1a, 0x0b,
             0x0a, 0x01, 'c',  0x10, 0x09, 0x1a, 0x01, 'a',  0x22, 0x01, 't'});
  // Parsing clears the message first. Field 2 (0x12, 5 bytes) sets the project, then field 3
  // (0x1a, 11 bytes) replaces it, because members of a oneof share one slot.
  ASSERT_TRUE(push.ParseFromString(body));
  ASSERT_EQ(push.data_case(), ProjectUpdatePush::kConversation);
  EXPECT_EQ(push.conversation().conversation_id(), "c");
  EXPECT_EQ(push.conversation().operation_type(), 9u);
  EXPECT_EQ(push.conversation().title(), "t");
  // Reading a member that is not set returns its default instance, so this is empty although "a"
  // was on the wire.
  EXPECT_EQ(push.project().project_id(), "");
}

TEST(ProjectUpdateSchemaTest, ATitleThatIsNotUtf8FailsTheWholeParse) {
  // Keeps protobuf's error about the bad text out of the test log.
  google::protobuf::LogSilencer quiet;
  ProjectUpdatePush push;
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte (0x80 to 0xbf).
  EXPECT_FALSE(push.ParseFromString(
      Bytes({0x08, 0x01, 0x12, 0x04, 0x1a, 0x02, 0xc3, 0x28})));
}

}  // namespace
