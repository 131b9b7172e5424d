// The head and control bodies against bytes written out by hand, so a change
// of a field number, type or package shows as a wire difference.
#include <gtest/gtest.h>

#include <string>

#include "google/protobuf/stubs/logging.h"
#include "kevda/signal/pb/proto/conn_common.pb.h"

namespace conn_common_test {
namespace {

using namespace vrpc::tavelin::conn_common;

// Takes ints because values above 0x7f, such as 0xff, would be narrowing errors in a list of
// signed char.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b)
    s.push_back(static_cast<char>(c));
  return s;
}

TEST(ConnCommonSchemaTest, APushHeadHasTheWireFormTheServerWrites) {
  Head head;
  head.set_cmd_type(2);
  head.set_cmd("directed");
  head.set_msg_id("0123456789abcdef");
  head.set_need_ack(true);
  head.set_status(-1);
  // Each tag is field number * 8 + wire type: 0x12 is field 2 with a length, 0x30 is field 6 as a
  // varint, 0x50 is field 10. The status of -1 is sign-extended to 64 bits, so it takes ten varint
  // bytes.
  const std::string expected =
      Bytes({0x08, 0x02, 0x12, 0x08}) + "directed" + Bytes({0x22, 0x10}) +
      "0123456789abcdef" + Bytes({0x30, 0x01, 0x50}) +
      Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});
  std::string out;
  ASSERT_TRUE(head.SerializeToString(&out));
  EXPECT_EQ(out, expected);

  Head back;
  ASSERT_TRUE(back.ParseFromString(expected));
  EXPECT_EQ(back.cmd_type(), 2u);
  EXPECT_EQ(back.cmd(), "directed");
  EXPECT_EQ(back.msg_id(), "0123456789abcdef");
  EXPECT_TRUE(back.need_ack());
  EXPECT_EQ(back.status(), -1);
}

TEST(ConnCommonSchemaTest, RequestFieldsAndControlBodiesByNumber) {
  Head head;
  head.set_seq_no(300);
  head.set_module("conn_access");
  std::string out;
  ASSERT_TRUE(head.SerializeToString(&out));
  // 300 is 0x2c + 2 * 128, so its varint is 0xac 0x02: the low seven bits come first, with the
  // continuation bit set.
  EXPECT_EQ(out, Bytes({0x18, 0xac, 0x02, 0x2a, 0x0b}) + "conn_access");

  PingRsp pong;
  ASSERT_TRUE(pong.ParseFromString(Bytes({0x08, 0x64, 0x10, 0x05})));
  EXPECT_EQ(pong.heart_interval(), 100u);
  EXPECT_EQ(pong.timestamp(), 5u);

  AuthBindRsp rsp;
  // The code's varint 0x8f 0xc1 0x02 is 15 + 65 * 128 + 2 * 16384 = 41103.
  ASSERT_TRUE(rsp.ParseFromString(
      Bytes({0x08, 0x8f, 0xc1, 0x02, 0x12, 0x01, 'm', 0x1a, 0x01, 'c', 0x20,
             0x07, 0x2a, 0x02, '1', '2'})));
  EXPECT_EQ(rsp.code(), 41103);
  EXPECT_EQ(rsp.message(), "m");
  EXPECT_EQ(rsp.connect_id(), "c");
  EXPECT_EQ(rsp.timestamp(), 7u);
  EXPECT_EQ(rsp.client_ip(), "12");

  AuthBindReq req;
  req.set_biz_id("b");
  req.mutable_auth_info()->set_token("t");
  req.mutable_device_info()->set_x_device_id("x");
  req.set_env_name("e");
  req.set_force_token("f");
  // Inside device_info the two tag bytes 0xa2 0x01 make 162 = 20 * 8 + 2, so x_device_id is field
  // 20, past the 15 that fit a one-byte tag.
  ASSERT_TRUE(req.SerializeToString(&out));
  EXPECT_EQ(out,
            Bytes({0x0a, 0x01, 'b',  0x12, 0x03, 0x1a, 0x01, 't',  0x1a, 0x04,
                   0xa2, 0x01, 0x01, 'x',  0x2a, 0x01, 'e',  0x3a, 0x01, 'f'}));

  UpdateMetaReq meta;
  auto* m = meta.add_meta_infos();
  m->set_key("k");
  m->set_value("v");
  ASSERT_TRUE(meta.SerializeToString(&out));
  EXPECT_EQ(out, Bytes({0x0a, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, 'v'}));
}

TEST(ConnCommonSchemaTest, EmptyMessagesAreZeroBytes) {
  // Starts non-empty so that the comparison shows SerializeToString replaced the old content.
  std::string out = "x";
  ASSERT_TRUE(PingReq().SerializeToString(&out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(PingReq().ParseFromString(""));
  Head zero;
  // Fields set to their default are left off the wire, so the receiver can't tell an explicit zero
  // from an unset field.
  zero.set_cmd_type(0);
  zero.set_cmd("");
  zero.set_need_ack(false);
  zero.set_status(0);
  ASSERT_TRUE(zero.SerializeToString(&out));
  EXPECT_EQ(out, "");
}

TEST(ConnCommonSchemaTest, AHeadWhoseTextIsNotUtf8DoesNotParse) {
  google::protobuf::LogSilencer quiet;
  for (int field : {0x12, 0x22, 0x2a}) {  // cmd, msg_id, module
    SCOPED_TRACE(field);
    Head head;
    // 0xc3 opens a two-byte character and 0x28 can't continue it; the 0xa9 used below can.
    EXPECT_FALSE(head.ParseFromString(Bytes({field, 0x02, 0xc3, 0x28})));
  }
  Head head;
  EXPECT_TRUE(head.ParseFromString(Bytes({0x12, 0x02, 0xc3, 0xa9})));
}

TEST(ConnCommonSchemaTest, RetCodeTable) {
  EXPECT_EQ(RetCode_descriptor()->value_count(), 24);
  EXPECT_EQ(RetCode_descriptor()->value(0)->number(), 0);
  EXPECT_EQ(AUTH_TOKEN_INVALID, 41103);
  EXPECT_EQ(BACKEND_RETURN_FAIL, 90003);
  // value() goes by place in the enum, not by number: the last of the 24 entries has number 20002,
  // below 90003.
  EXPECT_EQ(RetCode_descriptor()->value(23)->name(), "USER_NOT_EXIST");
  EXPECT_EQ(RetCode_descriptor()->value(23)->number(), 20002);
}

}  // namespace
}  // namespace conn_common_test
