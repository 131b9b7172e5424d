// The control leg's sessions against the test voice service: joining,
// refusals, the server's reconnect request, lost sessions, certificate
// checks, servers that misbehave and the ways a channel ends.
#include "transport/voice_transport_fixture_for_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vomrex::testing::voice_transport {
namespace {

TEST_F(VoiceTransportTest, JoinsWithTheRightSignatureAndLeaves) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  const std::string auth = test::VoicePeer::AuthBuffer(kIdentifier);
  // "voice.test" has no DNS answer: the anycast addresses are the way in,
  // in order, past one where nothing listens, while the certificate is
  // still checked for "voice.test".
  Var parameters = JoinParameters(*peer, auth, "voice.test", "https",
                                  "127.0.0.2, 127.0.0.1");
  ASSERT_EQ(vomrex_join_channel(kChannel, parameters.get()), VOMREX_OK);
  ASSERT_TRUE(Saw(Channel(2, 2)));

  // The join as the peer read it: every member the document lists, the
  // identifier as a decimal text, the auth buffer and a 30-byte key (the
  // record keeps only their lengths).
  ASSERT_TRUE(PeerGot(*peer, "join"));
  const JsonValue join = peer->Received("join")[0]["message"];
  EXPECT_EQ(join["version"].AsInteger(), 1);
  EXPECT_EQ(join["channel"].AsString(), kChannel);
  EXPECT_EQ(join["role"].AsString(), "user");
  EXPECT_EQ(join["appid"].AsInteger(), 7);
  EXPECT_TRUE(join["identifier"].IsString());
  EXPECT_EQ(join["identifier"].AsString(), std::to_string(kIdentifier));
  EXPECT_EQ(join["relation_id"].AsInteger(), 5);
  EXPECT_EQ(join["auth"]["type"].AsInteger(), 1);
  EXPECT_EQ(join["auth"]["bits"].AsInteger(), -1);
  EXPECT_EQ(join["auth"]["buffer_len"].AsUInt64(),
            internal::transport::Base64Encode(auth).size());
  EXPECT_EQ(join["product_id"].AsString(), "tavelin-test");
  EXPECT_EQ(join["srtp"]["suite"].AsString(), "AES_CM_128_HMAC_SHA1_80");
  EXPECT_EQ(join["srtp"]["key_len"].AsInteger(), 30);
  EXPECT_GT(join["ssrc"].AsUInt64(), 0u);
  ASSERT_EQ(peer->Entries("auth").size(), 1u);
  EXPECT_TRUE(peer->Entries("auth")[0]["ok"].AsBoolean());
  ASSERT_EQ(peer->Entries("upgrade").size(), 1u);
  EXPECT_EQ(peer->Entries("upgrade")[0]["path"].AsString(), "/v");

  // What the media leg gets: the session's port and both keys.
  std::optional<internal::transport::MediaLeg> leg = MediaLegOf(kChannel);
  ASSERT_TRUE(leg.has_value());
  const JsonValue session = peer->Entries("session")[0];
  EXPECT_EQ(leg->session, session["session"].AsString());
  EXPECT_EQ(leg->host, "127.0.0.1");
  EXPECT_EQ(leg->port, session["media_port"].AsInteger());
  EXPECT_EQ(leg->server_ssrc_base, session["ssrc_base"].AsUInt64());
  EXPECT_EQ(leg->server_key.size(), 30u);
  EXPECT_EQ(leg->client_key.size(), 30u);
  EXPECT_NE(leg->server_key, leg->client_key);
  EXPECT_EQ(leg->client_ssrc, join["ssrc"].AsUInt64());

  // Keep-alive pings reach the server.
  EXPECT_TRUE(WaitUntil([&] { return !peer->Entries("ping").empty(); }));

  ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
  ASSERT_TRUE(Saw(Channel(3, 0)));
  EXPECT_TRUE(PeerGot(*peer, "leave"));
  EXPECT_TRUE(WaitUntil([&] {
    for (const JsonValue& close : peer->Entries("ws_close")) {
      if (close["by"].AsString() == "client" &&
          close["code"].AsInteger() == 1000)
        return true;
    }
    return false;
  }));
  EXPECT_FALSE(MediaLegOf(kChannel).has_value());
}

// Without anycast addresses the URL's host is the way in; an address as the
// host is checked against the certificate's address.
TEST_F(VoiceTransportTest, AnAddressAsTheHostIsCheckedAsAnAddress) {
  auto peer = StartPeer("voiceip");
  ASSERT_GT(peer->port(), 0);
  Var parameters =
      JoinParameters(*peer, test::VoicePeer::AuthBuffer(kIdentifier),
                     "127.0.0.1", "https", "");
  ASSERT_EQ(vomrex_join_channel(kChannel, parameters.get()), VOMREX_OK);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  EXPECT_EQ(peer->Entries("upgrade").size(), 1u);
}

TEST_F(VoiceTransportTest, AWrongSignatureIsRefusedAndNotRetried) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  Join(*peer, test::VoicePeer::AuthBuffer(kIdentifier, "another key"));
  ASSERT_TRUE(Saw(Fatal(401)));
  EXPECT_TRUE(Saw(Channel(2, 0)));
  EXPECT_EQ(Count(Channel(2, 2)), 0u);
  // The close that follows the refusal (4401) is the same failure, not a
  // second one.
  ASSERT_TRUE(
      WaitUntil([&] { return !peer->Entries("connection_end").empty(); }));
  EXPECT_EQ(vomrex_test_flush_events(), VOMREX_OK);
  EXPECT_EQ(Count(Fatal(4401)), 0u);
  // Refused is final: no further connection within many back-off periods.
  EXPECT_FALSE(
      WaitUntil([&] { return peer->Entries("auth").size() > 1; }, 500));
  EXPECT_FALSE(MediaLegOf(kChannel).has_value());
}

TEST_F(VoiceTransportTest, TheServersReconnectRequestIsAnsweredWithARejoin) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  const std::string first_key = MediaLegOf(kChannel)->client_key;

  ASSERT_TRUE(peer->Ok(R"({"cmd": "reconnect", "reason": "stale"})"));
  ASSERT_TRUE(Saw(Reconnect()));
  // The caller fetches fresh authentication and asks for the reconnect.
  Set("preference.net.auth-info",
      D({{"auth_bits", I32(3)},
         {"auth_buffer", Buf(test::VoicePeer::AuthBuffer(kIdentifier))},
         {"auth_type", I32(7)}}));
  Set(std::string("channel.") + kChannel + ".session.reconnect", B(true));
  ASSERT_TRUE(PeerGot(*peer, "rejoin"));
  const JsonValue rejoin = peer->Received("rejoin")[0]["message"];
  EXPECT_EQ(rejoin["auth"]["type"].AsInteger(), 7);
  EXPECT_EQ(rejoin["auth"]["bits"].AsInteger(), 3);
  EXPECT_EQ(rejoin["srtp"]["key_len"].AsInteger(), 30);
  ASSERT_TRUE(Saw(Channel(2, 2), 2));

  // One session throughout, on one connection; the rejoin brought a fresh
  // client key.
  EXPECT_EQ(Sessions(*peer).size(), 1u);
  EXPECT_EQ(peer->Entries("upgrade").size(), 1u);
  EXPECT_EQ(peer->Entries("auth").size(), 2u);
  EXPECT_EQ(MediaLegOf(kChannel)->session, Sessions(*peer)[0]);
  EXPECT_NE(MediaLegOf(kChannel)->client_key, first_key);
  EXPECT_EQ(Count(Reconnect()), 1u);
  EXPECT_EQ(Count(NetworkState(true)), 0u);
}

TEST_F(VoiceTransportTest, ALostSessionIsReportedAndRestored) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  AddExternalDevice("send-dev");
  AddRawStream("up", "send-dev", /*up_only=*/true);
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  // The data stream runs as soon as the server knows it.
  ASSERT_TRUE(Saw(StreamUpdate("up", 2, /*own=*/true)));
  const std::vector<std::string> first = Sessions(*peer);
  ASSERT_EQ(first.size(), 1u);

  ASSERT_TRUE(peer->Ok(R"({"cmd": "drop"})"));
  ASSERT_TRUE(Saw(NetworkState(true)));
  ASSERT_TRUE(Saw(NetworkState(false)));
  EXPECT_TRUE(SawInOrder(NetworkState(true), NetworkState(false)));
  EXPECT_TRUE(Saw(Channel(2, 1)));
  ASSERT_TRUE(Saw(Channel(2, 2), 2));
  const std::vector<std::string> sessions = Sessions(*peer);
  ASSERT_EQ(sessions.size(), 2u);
  // The stream is announced again in the new session, with its settings.
  ASSERT_TRUE(WaitUntil([&] {
    for (const JsonValue& add : peer->Received("stream.add")) {
      if (add["session"].AsString() == sessions[1] &&
          add["message"]["id"].AsString() == "up")
        return true;
    }
    return false;
  }));
  for (const JsonValue& add : peer->Received("stream.add")) {
    if (add["session"].AsString() == sessions[1]) {
      EXPECT_EQ(add["message"]["type"].AsInteger(), 3);
      EXPECT_TRUE(add["message"]["reliable"].AsBoolean());
      EXPECT_EQ(add["message"]["fourcc"].AsInteger(), 544694642);
      EXPECT_TRUE(add["message"]["up_only"].AsBoolean());
    }
  }
  EXPECT_TRUE(Saw(StreamUpdate("up", 2, /*own=*/true), 2));
  EXPECT_EQ(MediaLegOf(kChannel)->session, sessions[1]);
  EXPECT_EQ(Count(NetworkState(true)), 1u);
  EXPECT_EQ(Count(NetworkState(false)), 1u);
}

TEST_F(VoiceTransportTest, UntrustedServersAndOtherSchemesAreRefusedUnspoken) {
  struct Case {
    const char* what;
    const char* cert;
    const char* url_host;
    const char* scheme;
    uint32_t fatal;
    bool reaches_tls;
  } cases[] = {
      {"a CA nobody trusts", "stranger", "voice.test", "https", 1002, true},
      {"a certificate of another host", "voice", "other.test", "https", 1002,
       true},
      {"plain http", "voice", "voice.test", "http", 1001, false},
      {"wss itself", "voice", "voice.test", "wss", 1001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = StartPeer(c.cert);
    ASSERT_GT(peer->port(), 0);
    ClearSeen();
    Var parameters = JoinParameters(
        *peer, test::VoicePeer::AuthBuffer(kIdentifier), c.url_host, c.scheme);
    ASSERT_EQ(vomrex_join_channel(kChannel, parameters.get()), VOMREX_OK);
    ASSERT_TRUE(Saw(Fatal(c.fatal)));
    if (c.reaches_tls) {
      ASSERT_TRUE(
          WaitUntil([&] { return !peer->Entries("tls_failed").empty(); }));
    }
    // Nothing went over the connection, and nothing more is tried.
    EXPECT_FALSE(
        WaitUntil([&] { return peer->Entries("tls_failed").size() > 1; }, 300));
    EXPECT_TRUE(peer->Entries("upgrade").empty());
    EXPECT_TRUE(peer->Entries("message").empty());
    EXPECT_EQ(Count(Channel(2, 2)), 0u);
    ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
  }
}

TEST_F(VoiceTransportTest, MisbehavingServersAreLeftAndTheSessionRestored) {
  struct Case {
    const char* what;
    std::string command;
    int client_close;  // the close code the client sends; 0: none
  } cases[] = {
      {"a text over 64 KiB",
       R"({"cmd": "send", "text": ")" + std::string(70000, 'x') + R"("})",
       1009},
      {"a text that is not a JSON object",
       R"({"cmd": "send", "text": "[\"joined\"]"})", 1007},
      {"a data frame payload over 1 MiB",
       R"({"cmd": "data", "stream": "up-recv", "size": 1048577})", 1009},
      {"a joined without its keys",
       R"({"cmd": "send", "message": {"op": "joined", "session": "x"}})", 1007},
      // Nothing at all, not even pongs: the silence bound.
      {"a silent server", R"({"cmd": "mute", "on": true})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = StartPeer();
    ASSERT_GT(peer->port(), 0);
    ClearSeen();
    Join(*peer);
    ASSERT_TRUE(Saw(Channel(2, 2)));
    ASSERT_TRUE(peer->Ok(c.command));
    ASSERT_TRUE(Saw(NetworkState(true)));
    ASSERT_TRUE(Saw(NetworkState(false)));
    EXPECT_EQ(Sessions(*peer).size(), 2u);
    if (c.client_close != 0) {
      bool closed = false;
      for (const JsonValue& close : peer->Entries("ws_close")) {
        closed |= close["by"].AsString() == "client" &&
                  close["code"].AsInteger() == c.client_close;
      }
      EXPECT_TRUE(closed);
    }
    ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
    ASSERT_TRUE(Saw(Channel(3, 0)));
  }
}

// A long message in small fragments takes the server longer than the
// silence bound to send: each fragment is a sign of life, so the client
// waits for it, and closes on the text's limit, not on silence.
TEST_F(VoiceTransportTest, FragmentsOfAMessageCountAsHeard) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  // 70 fragments 20 ms apart, 1.4 s against the bound of 0.8 s, and no
  // pong between them: only the fragments speak.
  ASSERT_TRUE(peer->Ok(R"({"cmd": "fragment", "size": 1000, "pace_ms": 20})"));
  ASSERT_TRUE(peer->Ok(R"({"cmd": "send", "text": ")" +
                       std::string(70000, 'x') + R"("})"));
  ASSERT_TRUE(Saw(NetworkState(true)));
  bool closed_on_size = false;
  ASSERT_TRUE(WaitUntil([&] {
    for (const JsonValue& close : peer->Entries("ws_close")) {
      closed_on_size |= close["by"].AsString() == "client" &&
                        close["code"].AsInteger() == 1009;
    }
    return closed_on_size;
  }));
  ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
}

TEST_F(VoiceTransportTest, FatalCloseCodesStopTheChannel) {
  for (int code : {4400, 4429}) {
    SCOPED_TRACE(code);
    auto peer = StartPeer();
    ASSERT_GT(peer->port(), 0);
    ClearSeen();
    Join(*peer);
    ASSERT_TRUE(Saw(Channel(2, 2)));
    ASSERT_TRUE(
        peer->Ok(R"({"cmd": "close", "code": )" + std::to_string(code) + "}"));
    ASSERT_TRUE(Saw(Fatal(static_cast<uint32_t>(code))));
    EXPECT_FALSE(WaitUntil([&] { return Sessions(*peer).size() > 1; }, 300));
    ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
  }
  // A close that is not fatal is a lost connection.
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  ClearSeen();
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  ASSERT_TRUE(peer->Ok(R"({"cmd": "close", "code": 1011})"));
  ASSERT_TRUE(Saw(NetworkState(false)));
  EXPECT_EQ(Sessions(*peer).size(), 2u);
}

// A server that takes every join and closes it at once: the joins do not
// reset the back-off, so the waits grow to the cap, and after the attempts
// the channel gives up with one fatal error instead of coming back for ever.
TEST_F(VoiceTransportTest, JoinsDroppedAtOnceBackOffAndGiveUp) {
  Timings timings = internal::transport::CurrentTimings();
  timings.attempts = 6;
  SetTimings(timings);
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  ASSERT_TRUE(peer->Ok(R"({"cmd": "close_joins", "code": 1011})"));
  ASSERT_TRUE(peer->Ok(R"({"cmd": "close", "code": 1011})"));
  ASSERT_TRUE(Saw(Fatal(1003)));
  std::vector<int64_t> starts;
  for (const JsonValue& entry : peer->Entries("session")) {
    starts.push_back(entry["t_ns"].AsInteger());
  }
  // The first session and one per attempt.
  ASSERT_EQ(starts.size(), 1u + 6u);
  // Each wait is at least its base: 20, 40, 80, then 160 ms at the cap.
  const int64_t bases_ms[] = {20, 40, 80, 160, 160, 160};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_GE((starts[i + 1] - starts[i]) / 1000000, bases_ms[i])
        << "wait " << i;
  }
  // Told once, and nothing more is tried.
  EXPECT_FALSE(WaitUntil([&] { return Sessions(*peer).size() > 7; }, 500));
  EXPECT_EQ(Count(Fatal(1003)), 1u);
  // The caller asking again starts afresh.
  ASSERT_TRUE(peer->Ok(R"({"cmd": "close_joins", "code": 0})"));
  Join(*peer);
  ASSERT_TRUE(Saw(NetworkState(false)));
  ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
}

TEST_F(VoiceTransportTest, ByeEndsTheChannelWithoutReconnecting) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  ASSERT_TRUE(peer->Ok(R"({"cmd": "bye", "code": 0, "reason": "over"})"));
  ASSERT_TRUE(Saw(NetworkState(true)));
  ASSERT_TRUE(Saw(Channel(3, 0)));
  EXPECT_TRUE(WaitUntil([&] {
    for (const JsonValue& close : peer->Entries("ws_close")) {
      if (close["by"].AsString() == "client" &&
          close["code"].AsInteger() == 1000)
        return true;
    }
    return false;
  }));
  EXPECT_FALSE(WaitUntil([&] { return Sessions(*peer).size() > 1; }, 300));
}

// What the connection before had begun to read when a new join replaced it
// (a message the server was still sending) is not taken for the new
// connection's: the new one joins at once, with no close for bad data and
// no reconnect.
TEST_F(VoiceTransportTest, AJoinAgainReadsNothingOfTheConnectionBefore) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  ASSERT_TRUE(peer->Ok(
      R"({"cmd": "send", "unfinished": true, "text": "{\"op\": \"stream."})"));
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2), 2));
  EXPECT_EQ(Sessions(*peer).size(), 2u);
  EXPECT_EQ(peer->Entries("upgrade").size(), 2u);
  for (const JsonValue& close : peer->Entries("ws_close")) {
    EXPECT_NE(close["code"].AsInteger(), 1007) << close.ToCompactString();
  }
  EXPECT_FALSE(WaitUntil([&] { return Sessions(*peer).size() > 2; }, 300));
}

}  // namespace
}  // namespace vomrex::testing::voice_transport
