/*
 * Checks the reply codes, reply parsing, request building and the masked log text of a message.
 * The packet tests compare plain fields, while the logging test counts captured lines.
 */
#include "kevda/signal/pb_packet.h"

#include <gtest/gtest.h>

#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/signal/pb/proto/conn_common.pb.h"
#include "kevda/signal/signal_test_peers_for_test.h"

namespace kevda::signal {
namespace {

TEST(PbRspCodeTest, KnownCodesPassAndOthersAreMinusOne) {
  // 207 sits just below a known code and 41103 far outside them. The last input has 32 zero low
  // bits, so narrowing it before the check would wrongly give success.
  const struct {
    int64_t in;
    PbRspCode out;
  } cases[] = {{0, kPbRspSuccess},       {1, kPbRspFailed},
               {2, kPbRspNotParsed},     {208, kPbRspPendingTimeout},
               {209, kPbRsp209},         {210, kPbRspChannelClosed},
               {212, kPbRspNotLoggedIn}, {249, kPbRspSendRefused},
               {400, kPbRsp400},         {600, kPbRsp600},
               {207, kPbRspUnknown},     {-1, kPbRspUnknown},
               {41103, kPbRspUnknown},   {(int64_t{1} << 32), kPbRspUnknown}};
  for (const auto& c : cases) {
    EXPECT_EQ(ToPbRspCode(c.in), c.out) << c.in;
  }
}

TEST(PbRspPacketTest, ParseTakesTheBodyOnlyForStatusZero) {
  // A negative status covers two things at once: the widening to 4294967295 and the failure branch
  // of Parse().
  PbRspPacket failed("cmd", "body", "id", -1);
  EXPECT_EQ(failed.result, kPbRspNotParsed);
  EXPECT_EQ(failed.status, 4294967295u);
  failed.Parse();
  EXPECT_EQ(failed.result, kPbRspFailed);
  EXPECT_EQ(failed.data, "");

  PbRspPacket ok("cmd", "body", "id", 0);
  ok.Parse();
  EXPECT_EQ(ok.result, kPbRspSuccess);
  EXPECT_EQ(ok.data, "body");
  EXPECT_EQ(ok.msg_id, "id");
  EXPECT_EQ(ok.cmd, "cmd");
}

TEST(GeneratePbReqPacketTest, BuildsTheRequestOfTheModule) {
  // The length is given because the body holds a zero byte. Built from the literal alone, the
  // string would end after one byte and a truncated body would go unnoticed.
  const std::string body("\x0a\x00", 2);
  const auto packet =
      GeneratePbReqPacket("update-meta", body, "conn_access", "");
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->cmd, "update-meta");
  EXPECT_EQ(packet->module, "conn_access");
  EXPECT_EQ(packet->body, body);
}

TEST(GeneratePbReqPacketTest, LogsTheDebugTextOnlyWhenThereIsOne) {
  kevda::test::LogCaptureForTest logs;
  // Lines of earlier tests of the process may still reach the capture.
  const std::string line = "[Signal]-------------- Pb Send -------------";
  // Taken as a baseline so that the checks below measure only the lines these two calls add.
  const size_t before = logs.Count(line);
  GeneratePbReqPacket("a", "", "m", "");
  EXPECT_EQ(logs.Count(line), before);
  GeneratePbReqPacket("a", "", "m", "meta_infos { key: \"lang-x9\" }");
  EXPECT_EQ(logs.Count(line), before + 1);
  // This text occurs only in this test's debug string, so an exact count works without a baseline.
  EXPECT_EQ(logs.Count("key: \"lang-x9\""), 1u);
}

TEST(MessageToLogStringTest, DeclaredNamesDefaultsAndNoSecrets) {
  vrpc::tavelin::conn_common::AuthBindReq req;
  // The three values to be masked all contain "secret", so one search covers them, while biz_id
  // and device_id show that other fields remain.
  req.set_biz_id("tavelin");
  req.mutable_auth_info()->set_uid("u1");
  req.mutable_auth_info()->set_token("secret-token");
  req.mutable_device_info()->set_uskey("secret-uskey");
  req.mutable_device_info()->set_bus_params_md5("secret-md5");
  req.mutable_device_info()->set_device_id("dev");
  const std::string text =
      MessageToLogString(req, {"token", "uskey", "bus_params_md5"});
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("\"biz_id\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"device_id\""), std::string::npos) << text;
  // A field at its default is printed too.
  EXPECT_NE(text.find("\"env_name\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"bind_mode\""), std::string::npos) << text;
  // The camel-case form must be absent, since masking depends on the declared names.
  EXPECT_EQ(text.find("bizId"), std::string::npos) << text;
}

}  // namespace
}  // namespace kevda::signal
