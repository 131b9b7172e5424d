#include "media/srtp_session.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/rtp.h"

namespace vomrex::media {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Key(uint8_t first) {
  Bytes key(kSrtpMasterLength);
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<uint8_t>(first + i * 7);
  }
  return key;
}

std::string Hex(const Bytes& b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) {
    out += kDigits[v >> 4];
    out += kDigits[v & 15];
  }
  return out;
}

Bytes Rtp(uint32_t ssrc, uint16_t seq, Bytes payload) {
  Bytes p = {0x80,
             kOpusPayloadType,
             static_cast<uint8_t>(seq >> 8),
             static_cast<uint8_t>(seq),
             0,
             0,
             static_cast<uint8_t>(seq >> 4),
             static_cast<uint8_t>(seq << 4),
             static_cast<uint8_t>(ssrc >> 24),
             static_cast<uint8_t>(ssrc >> 16),
             static_cast<uint8_t>(ssrc >> 8),
             static_cast<uint8_t>(ssrc)};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

Bytes Rtcp(uint32_t ssrc, const std::string& cname) {
  RtcpReportToSend report;
  report.ssrc = ssrc;
  report.cname = cname;
  report.blocks.push_back({ssrc + 1, 12, 3, 70000, 40, 0, 0});
  return BuildRtcpCompound(report);
}

std::unique_ptr<SrtpSession> Send(const Bytes& key) {
  return SrtpSession::Create(SrtpDirection::kSend, key);
}

std::unique_ptr<SrtpSession> Receive(const Bytes& key) {
  return SrtpSession::Create(SrtpDirection::kReceive, key);
}

TEST(SrtpSessionTest, TakesOnlyThirtyByteMasters) {
  for (size_t size : {0u, 16u, 29u, 31u}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(SrtpSession::Create(SrtpDirection::kSend, Bytes(size, 1)),
              nullptr);
  }
  EXPECT_NE(Send(Key(1)), nullptr);
  EXPECT_NE(Receive(Key(1)), nullptr);
}

TEST(SrtpSessionTest, RtpRoundTrip) {
  struct Case {
    const char* what;
    Bytes packet;
    size_t header;  // bytes that stay in the clear
  };
  Bytes with_extension = Rtp(5, 100, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  with_extension[0] = 0x91;  // one CSRC and an extension
  with_extension.insert(with_extension.begin() + 12,
                        {0, 0, 0, 9, 0xbe, 0xde, 0, 1, 0x10, 0xaa, 0, 0});
  Bytes padded = Rtp(5, 3, {0xcc, 0xcc, 0, 0, 0, 0, 0, 6});
  padded[0] |= 0x20;
  const Case cases[] = {
      {"Opus frame", Rtp(5, 1, Bytes(80, 0x5a)), 12},
      {"empty payload", Rtp(5, 2, {}), 12},
      {"CSRC and extension", with_extension, 24},
      // The padding count is encrypted with the payload: it says nothing
      // before the packet is unprotected.
      {"padded", padded, 12},
  };
  auto sender = Send(Key(1));
  auto receiver = Receive(Key(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes packet = c.packet;
    ASSERT_EQ(sender->ProtectRtp(&packet), SrtpResult::kOk);
    ASSERT_EQ(packet.size(), c.packet.size() + kSrtpTagLength);
    EXPECT_TRUE(std::equal(c.packet.begin(), c.packet.begin() + c.header,
                           packet.begin()));
    if (c.packet.size() > c.header) {
      EXPECT_FALSE(std::equal(c.packet.begin() + c.header, c.packet.end(),
                              packet.begin() + c.header));
    }
    ASSERT_EQ(receiver->UnprotectRtp(&packet), SrtpResult::kOk);
    EXPECT_EQ(packet, c.packet);
  }
  EXPECT_EQ(receiver->counters().auth_failures, 0u);
}

TEST(SrtpSessionTest, RtcpRoundTripIsEncryptedAndIndexed) {
  auto sender = Send(Key(2));
  auto receiver = Receive(Key(2));
  uint32_t first_index = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Bytes plain = Rtcp(0x01020304, "client-" + std::to_string(i));
    Bytes packet = plain;
    ASSERT_EQ(sender->ProtectRtcp(&packet), SrtpResult::kOk);
    ASSERT_EQ(packet.size(), plain.size() + kSrtcpTrailerLength);
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 8, packet.begin()));
    EXPECT_FALSE(
        std::equal(plain.begin() + 8, plain.end(), packet.begin() + 8));
    // E flag set, then the packet's SRTCP index, one more each packet.
    const size_t word = plain.size();
    EXPECT_EQ(packet[word], 0x80);
    if (i == 0) {
      first_index = packet[word + 3];
    }
    EXPECT_EQ(packet[word + 3], first_index + i);
    ASSERT_EQ(receiver->UnprotectRtcp(&packet), SrtpResult::kOk);
    EXPECT_EQ(packet, plain);
  }
}

TEST(SrtpSessionTest, RefusedPacketsAreCountedByReason) {
  const Bytes key = Key(3);
  auto sender = Send(key);
  auto receiver = Receive(key);
  auto stranger = Send(Key(4));
  auto protect_rtp = [&](SrtpSession* s, uint16_t seq) {
    Bytes p = Rtp(77, seq, Bytes(40, 0x11));
    EXPECT_EQ(s->ProtectRtp(&p), SrtpResult::kOk);
    return p;
  };
  auto protect_rtcp = [&](SrtpSession* s) {
    Bytes p = Rtcp(77, "c");
    EXPECT_EQ(s->ProtectRtcp(&p), SrtpResult::kOk);
    return p;
  };
  const Bytes first = protect_rtp(sender.get(), 10);
  Bytes accepted = first;
  ASSERT_EQ(receiver->UnprotectRtp(&accepted), SrtpResult::kOk);
  const Bytes rtcp = protect_rtcp(sender.get());
  Bytes accepted_rtcp = rtcp;
  ASSERT_EQ(receiver->UnprotectRtcp(&accepted_rtcp), SrtpResult::kOk);

  auto flip = [](Bytes b, size_t at) {
    b.at(at) ^= 0x01;
    return b;
  };
  Bytes clear_e = protect_rtcp(sender.get());
  clear_e[clear_e.size() - kSrtcpTrailerLength] &= 0x7f;
  struct Case {
    const char* what;
    bool rtcp;
    Bytes packet;
    SrtpResult result;
  };
  const Case cases[] = {
      {"the same RTP packet again", false, first, SrtpResult::kReplayed},
      {"payload bit flipped", false, flip(protect_rtp(sender.get(), 11), 20),
       SrtpResult::kAuthFailed},
      {"tag bit flipped", false, flip(protect_rtp(sender.get(), 12), 55),
       SrtpResult::kAuthFailed},
      {"sequence changed", false, flip(protect_rtp(sender.get(), 13), 3),
       SrtpResult::kAuthFailed},
      {"another key", false, protect_rtp(stranger.get(), 14),
       SrtpResult::kAuthFailed},
      {"shorter than header and tag", false,
       Bytes(first.begin(), first.begin() + 21), SrtpResult::kMalformed},
      {"RTCP to the RTP call", false, rtcp, SrtpResult::kMalformed},
      {"header extension past the end", false,
       [&] {
         // No payload: the extension header would be read from the tag.
         Bytes b = Rtp(77, 15, {});
         EXPECT_EQ(sender->ProtectRtp(&b), SrtpResult::kOk);
         b[0] |= 0x10;
         return b;
       }(),
       SrtpResult::kMalformed},
      {"the same RTCP packet again", true, rtcp, SrtpResult::kReplayed},
      {"RTCP bit flipped", true, flip(protect_rtcp(sender.get()), 12),
       SrtpResult::kAuthFailed},
      {"RTCP of another key", true,
       [&] {
         // Past the indices this receiver has seen: the replay check, which
         // comes first, lets it through to the tag check.
         for (int i = 0; i < 9; ++i) {
           protect_rtcp(stranger.get());
         }
         return protect_rtcp(stranger.get());
       }(),
       SrtpResult::kAuthFailed},
      {"RTCP without the E flag", true, clear_e, SrtpResult::kMalformed},
      {"RTCP shorter than its trailer", true,
       Bytes(rtcp.begin(), rtcp.begin() + 21), SrtpResult::kMalformed},
      {"RTP to the RTCP call", true, first, SrtpResult::kMalformed},
  };
  SrtpCounters expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes packet = c.packet;
    EXPECT_EQ(c.rtcp ? receiver->UnprotectRtcp(&packet)
                     : receiver->UnprotectRtp(&packet),
              c.result);
    expected.replays += c.result == SrtpResult::kReplayed;
    expected.auth_failures += c.result == SrtpResult::kAuthFailed;
    expected.malformed += c.result == SrtpResult::kMalformed;
  }
  EXPECT_EQ(receiver->counters().replays, expected.replays);
  EXPECT_EQ(receiver->counters().auth_failures, expected.auth_failures);
  EXPECT_EQ(receiver->counters().malformed, expected.malformed);

  // A forged packet far ahead moved nothing: the next real one still passes.
  // (Made by a second sender of the key: a sender never goes back.)
  auto forger = Send(key);
  Bytes forged = flip(protect_rtp(forger.get(), 3000), 30);
  EXPECT_EQ(receiver->UnprotectRtp(&forged), SrtpResult::kAuthFailed);
  Bytes next = protect_rtp(sender.get(), 16);
  EXPECT_EQ(receiver->UnprotectRtp(&next), SrtpResult::kOk);

  // Each session works one way only.
  Bytes plain = Rtp(77, 17, {1});
  EXPECT_EQ(receiver->ProtectRtp(&plain), SrtpResult::kFailed);
  Bytes sealed = protect_rtp(sender.get(), 18);
  EXPECT_EQ(sender->UnprotectRtp(&sealed), SrtpResult::kFailed);
}

TEST(SrtpSessionTest, PacketsOlderThanTheWindowAreReplays) {
  auto sender = Send(Key(5));
  auto receiver = Receive(Key(5));
  std::vector<Bytes> sealed;
  for (uint16_t seq = 0; seq < 200; ++seq) {
    Bytes p = Rtp(9, seq, {static_cast<uint8_t>(seq)});
    ASSERT_EQ(sender->ProtectRtp(&p), SrtpResult::kOk);
    sealed.push_back(p);
  }
  Bytes newest = sealed[199];
  ASSERT_EQ(receiver->UnprotectRtp(&newest), SrtpResult::kOk);
  // Within the 128-packet window a late packet passes once...
  Bytes late = sealed[100];
  EXPECT_EQ(receiver->UnprotectRtp(&late), SrtpResult::kOk);
  // ...and one older than the window never.
  Bytes old = sealed[10];
  EXPECT_EQ(receiver->UnprotectRtp(&old), SrtpResult::kReplayed);
}

// The test voice service's SRTP module (Python, written from RFC 3711 on
// its own) on the other side of each direction.
class SrtpInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under the run's temporary folder (TMPDIR), which the test command
    // lists for what a test left behind.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vomrex-srtp-XXXXXX")
            .string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  struct Record {
    char kind;  // 'r' RTP, 'c' RTCP
    int status = 0;
    Bytes packet;
  };

  // Runs the module over `in` and returns its records; waits for the
  // process to end, so there is nothing to time.
  std::vector<Record> RunPeer(const std::string& mode,
                              const Bytes& key,
                              const std::vector<Record>& in) {
    const std::string in_path = dir_ + "/in";
    const std::string out_path = dir_ + "/out";
    {
      std::ofstream f(in_path, std::ios::binary);
      for (const Record& r : in) {
        const uint32_t n = static_cast<uint32_t>(r.packet.size());
        const char head[5] = {r.kind, static_cast<char>(n >> 24),
                              static_cast<char>(n >> 16),
                              static_cast<char>(n >> 8), static_cast<char>(n)};
        f.write(head, 5);
        f.write(reinterpret_cast<const char*>(r.packet.data()),
                static_cast<std::streamsize>(r.packet.size()));
      }
    }
    const std::string command =
        std::string(TAVELIN_PYTHON) + " " + TAVELIN_SOURCE_DIR +
        "/platform/vomrex/src/media/testdata/srtp_peer.py " + mode + " " +
        Hex(key) + " " + in_path + " " + out_path;
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    std::ifstream f(out_path, std::ios::binary);
    const Bytes data((std::istreambuf_iterator<char>(f)),
                     std::istreambuf_iterator<char>());
    std::vector<Record> out;
    for (size_t at = 0; at + 6 <= data.size();) {
      Record r;
      r.kind = static_cast<char>(data[at]);
      r.status = data[at + 1];
      const size_t n = (size_t{data[at + 2]} << 24) |
                       (size_t{data[at + 3]} << 16) |
                       (size_t{data[at + 4]} << 8) | data[at + 5];
      r.packet.assign(data.begin() + at + 6, data.begin() + at + 6 + n);
      out.push_back(std::move(r));
      at += 6 + n;
    }
    return out;
  }

  // Two streams, one of them across the sequence wrap (the rollover counter
  // moves on both sides), and the RTCP of each.
  static std::vector<Record> Plain() {
    std::vector<Record> plain;
    for (int i = 0; i < 12; ++i) {
      const uint16_t seq = static_cast<uint16_t>(65530 + i);
      plain.push_back({'r', 0,
                       Rtp(0x1111, seq,
                           Bytes(static_cast<size_t>(60 + i),
                                 static_cast<uint8_t>(0x20 + i)))});
      plain.push_back({'r', 0,
                       Rtp(0x2222, static_cast<uint16_t>(i),
                           Bytes(30, static_cast<uint8_t>(i)))});
      if (i % 4 == 0) {
        plain.push_back({'c', 0, Rtcp(0x1111, "a")});
        plain.push_back({'c', 0, Rtcp(0x2222, "bee")});
      }
    }
    return plain;
  }

  std::string dir_;
};

TEST_F(SrtpInteropTest, PeerUnprotectsWhatWeProtect) {
  const Bytes key = Key(0x40);
  auto sender = Send(key);
  const std::vector<Record> plain = Plain();
  std::vector<Record> sealed;
  for (const Record& r : plain) {
    Record s = r;
    ASSERT_EQ(r.kind == 'r' ? sender->ProtectRtp(&s.packet)
                            : sender->ProtectRtcp(&s.packet),
              SrtpResult::kOk);
    sealed.push_back(s);
  }
  // Then a replay of the first and a forgery of a new packet: the peer must
  // refuse both.
  sealed.push_back(sealed[0]);
  Record forged{'r', 0, Rtp(0x2222, 12, Bytes(30, 1))};
  ASSERT_EQ(sender->ProtectRtp(&forged.packet), SrtpResult::kOk);
  forged.packet[15] ^= 0x80;
  sealed.push_back(forged);

  const std::vector<Record> opened = RunPeer("unprotect", key, sealed);
  ASSERT_EQ(opened.size(), sealed.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(opened[i].status, 0);
    EXPECT_EQ(opened[i].packet, plain[i].packet);
  }
  EXPECT_EQ(opened[plain.size()].status, 2);      // replay
  EXPECT_EQ(opened[plain.size() + 1].status, 1);  // authentication
}

TEST_F(SrtpInteropTest, WeUnprotectWhatThePeerProtects) {
  const Bytes key = Key(0x90);
  const std::vector<Record> plain = Plain();
  const std::vector<Record> sealed = RunPeer("protect", key, plain);
  ASSERT_EQ(sealed.size(), plain.size());
  auto receiver = Receive(key);
  for (size_t i = 0; i < plain.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(sealed[i].status, 0);
    Bytes packet = sealed[i].packet;
    ASSERT_EQ(plain[i].kind == 'r' ? receiver->UnprotectRtp(&packet)
                                   : receiver->UnprotectRtcp(&packet),
              SrtpResult::kOk);
    EXPECT_EQ(packet, plain[i].packet);
  }
  Bytes again = sealed.back().packet;
  EXPECT_EQ(sealed.back().kind == 'r' ? receiver->UnprotectRtp(&again)
                                      : receiver->UnprotectRtcp(&again),
            SrtpResult::kReplayed);
  // The receiving side of another key takes none of them.
  auto other = Receive(Key(0x91));
  Bytes first = sealed[0].packet;
  EXPECT_EQ(other->UnprotectRtp(&first), SrtpResult::kAuthFailed);
  EXPECT_EQ(receiver->counters().replays, 1u);
}

}  // namespace
}  // namespace vomrex::media
