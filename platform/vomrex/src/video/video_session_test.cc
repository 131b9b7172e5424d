// The cameras and the video send streams through the library's paths: the
// test-pattern cameras the join's settings file lists, their names in the
// paths, their preview and capture format, and a video stream on a media leg
// whose server side the test plays on a socket of its own (SRTP, RTP of RFC
// 7741, the decoded pictures, the SR, the PLI).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "engine.h"
#include "media/media_session.h"
#include "media/rtp.h"
#include "media/srtp_session.h"
#include "test_variants.h"
#include "tests/peers/voice/voice_peer_for_test.h"
#include "transport/ws_transport.h"
#include "util/file/temp_dir_for_test.h"
#include "video/cameras.h"
#include "video/video_test_util.h"
#include "video/vp8_rtp.h"
#include "vomrex/vomrex_test_hooks.h"

namespace vomrex::testing::video_leg {
namespace {

using base::threading::test::WaitUntil;

constexpr int kWaitMs = 20000;
constexpr const char* kStream = "ai-video-stream";

// The device events of class 1, as the caller hears them.
struct CameraEvent {
  int32_t type;
  std::string source;
  int32_t state;  // -1 when absent

  bool operator==(const CameraEvent&) const = default;
};
std::mutex g_events_mu;
std::vector<CameraEvent> g_events;

void OnDeviceEvent(void*, vomrex_variant_t* event) {
  Var device_class(vomrex_variant_dict_get(event, "class"));
  if (vomrex_variant_get_int32(device_class.get()) != VOMREX_DEVICE_CAMERA) {
    return;
  }
  Var type(vomrex_variant_dict_get(event, "type"));
  Var source(vomrex_variant_dict_get(event, "source"));
  Var state(vomrex_variant_dict_get(event, "state"));
  std::lock_guard<std::mutex> lock(g_events_mu);
  g_events.push_back({vomrex_variant_get_int32(type.get()),
                      vomrex_variant_get_string(source.get()),
                      state ? vomrex_variant_get_int32(state.get()) : -1});
}

void Ignore(void*, vomrex_variant_t*) {}

// The stream events of the video send stream: (type, state).
std::vector<std::pair<int32_t, int32_t>> g_stream_events;

void OnStreamEvent(void*, vomrex_variant_t* event) {
  Var source(vomrex_variant_dict_get(event, "source"));
  if (source == nullptr || std::string(vomrex_variant_get_string(
                               source.get())) != "ai-video-stream") {
    return;
  }
  Var type(vomrex_variant_dict_get(event, "type"));
  Var state(vomrex_variant_dict_get(event, "state"));
  std::lock_guard<std::mutex> lock(g_events_mu);
  g_stream_events.emplace_back(vomrex_variant_get_int32(type.get()),
                               vomrex_variant_get_int32(state.get()));
}

std::vector<CameraEvent> TakeEvents() {
  EXPECT_EQ(vomrex_test_flush_events(), VOMREX_OK);
  std::lock_guard<std::mutex> lock(g_events_mu);
  return std::exchange(g_events, {});
}

// The names of "device.camera"; none when it is no array.
std::optional<std::vector<std::string>> Cameras() {
  Var list(vomrex_get_property("device.camera"));
  if (vomrex_variant_get_type(list.get()) != VOMREX_TYPE_ARRAY) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (uint32_t i = 0; i < vomrex_variant_get_size(list.get()); ++i) {
    Var name(vomrex_variant_array_index(list.get(), i));
    names.push_back(vomrex_variant_get_string(name.get()));
  }
  return names;
}
using Names = std::vector<std::string>;

class VideoTest : public VariantLeakCheck {
 protected:
  void SetUp() override {
    VariantLeakCheck::SetUp();
    ASSERT_EQ(vomrex_initialize(), VOMREX_OK);
    for (std::string_view category : internal::kEventCategories) {
      ASSERT_EQ(
          vomrex_handle_event(category.data(),
                              category == "event.device"   ? &OnDeviceEvent
                              : category == "event.stream" ? &OnStreamEvent
                                                           : &Ignore,
                              nullptr),
          VOMREX_OK);
    }
    {
      std::lock_guard<std::mutex> lock(g_events_mu);
      g_events.clear();
      g_stream_events.clear();
    }
    Var start(D({{"product-id", S("tavelin-test")}}));
    ASSERT_EQ(vomrex_startup(start.get()), VOMREX_OK);
    if (test_transport_) {
      ASSERT_EQ(vomrex_test_transport_answer("join", VOMREX_OK, nullptr),
                VOMREX_OK);
    }
  }

  void TearDown() override {
    EXPECT_EQ(vomrex_test_flush_events(), VOMREX_OK);
    VariantLeakCheck::TearDown();
    EXPECT_EQ(media::LiveMediaThreadCount(), 0);
  }

  // Joins (through the test transport) with a settings file whose
  // "test-cameras" is `cameras`, a JSON array.
  void JoinWithCameras(const std::string& cameras) {
    const std::string conf =
        dir_.Write("vomrex.conf", "{\"test-cameras\": " + cameras + "}");
    Var join(D({{"tolvik-config", S(conf.c_str())}}));
    ASSERT_EQ(vomrex_join_channel("tavelin-channel", join.get()), VOMREX_OK);
  }

  static std::string Got(const std::string& path) {
    return Dump(Var(vomrex_get_property(path.c_str())).get());
  }

  static int32_t Set(const std::string& path, vomrex_variant_t* value) {
    Var held(value);
    return vomrex_set_property(path.c_str(), held.get());
  }
  static int32_t Update(const std::string& path, vomrex_variant_t* value) {
    Var held(value);
    return vomrex_update_property(path.c_str(), held.get());
  }

  util::file::TempDirForTest dir_;
  bool test_transport_ = true;
};

// The frames a subscriber of a camera receives, kept for the test.
class FrameLog {
 public:
  explicit FrameLog(const std::string& camera)
      : subscription_(video::SubscribeCamera(
            camera,
            [this](std::shared_ptr<const video::VideoFrame> frame) {
              std::lock_guard<std::mutex> lock(mu_);
              frames_.push_back(std::move(frame));
            })) {}

  size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_.size();
  }
  std::vector<std::shared_ptr<const video::VideoFrame>> frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<const video::VideoFrame>> frames_;
  std::unique_ptr<video::CameraSubscription> subscription_;
};

// When the camera took each of its frames, by the number it draws on
// them: what the frames' RTP timestamps have to follow. Only the times are
// kept, not the pictures, so that it can run beside a stream for long.
class CaptureTimes {
 public:
  explicit CaptureTimes(const std::string& camera)
      : subscription_(video::SubscribeCamera(
            camera,
            [this](std::shared_ptr<const video::VideoFrame> frame) {
              std::lock_guard<std::mutex> lock(mu_);
              times_[frame->number] = frame->capture_us;
            })) {}

  // The capture time of frame `number`; the stream may have sent it before
  // the camera's thread got to this subscriber, so it is waited for.
  std::optional<int64_t> Of(uint64_t number) {
    std::optional<int64_t> at;
    WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mu_);
          const auto it = times_.find(number);
          if (it != times_.end()) {
            at = it->second;
          }
          return at.has_value();
        },
        kWaitMs);
    return at;
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, int64_t> times_;
  std::unique_ptr<video::CameraSubscription> subscription_;
};

// The list, the sub-types and the events follow the settings file of each
// join: cameras come, go and stay; entries that are no camera are left out.
TEST_F(VideoTest, TheJoinsSettingsListTheTestCameras) {
  // Started, before any join: no camera, and an empty list to say so.
  EXPECT_EQ(Cameras(), Names{});

  JoinWithCameras(
      R"([{"name": "Test Pattern", "sub-type": 2}, {"name": "rear"},
          {"name": ""}, {"name": "x", "sub-type": 3}, {"sub-type": 1},
          {"name": "rear", "sub-type": 2}])");
  EXPECT_EQ(Cameras(), (Names{"Test Pattern", "rear"}));
  EXPECT_EQ(Got("device.camera.Test Pattern.sub-type"), "2u");
  EXPECT_EQ(Got("device.camera.rear.sub-type"), "1u");
  EXPECT_EQ(TakeEvents(),
            (std::vector<CameraEvent>{{1, "Test Pattern", 1}, {1, "rear", 1}}));

  // The next join's file keeps "rear", drops the other (its capture and its
  // values with it) and brings a new one.
  ASSERT_EQ(Set("device.camera.Test Pattern.preview", B(true)), VOMREX_OK);
  JoinWithCameras(R"([{"name": "rear"}, {"name": "side"}])");
  EXPECT_EQ(Cameras(), (Names{"rear", "side"}));
  EXPECT_EQ(Got("device.camera.Test Pattern.sub-type"), "nullptr");
  EXPECT_EQ(Got("device.camera.Test Pattern.preview"), "nullptr");
  EXPECT_FALSE(video::CameraCaptures("Test Pattern"));
  EXPECT_EQ(TakeEvents(), (std::vector<CameraEvent>{{2, "Test Pattern", 2},
                                                    {2, "Test Pattern", 1},
                                                    {3, "Test Pattern", -1},
                                                    {1, "side", 1}}));

  // A file without the key lists none.
  const std::string conf = dir_.Write("plain.conf", "{\"log-level\": 6}");
  Var join(D({{"tolvik-config", S(conf.c_str())}}));
  ASSERT_EQ(vomrex_join_channel("tavelin-channel", join.get()), VOMREX_OK);
  EXPECT_EQ(Cameras(), Names{});
  EXPECT_EQ(TakeEvents(),
            (std::vector<CameraEvent>{{3, "rear", -1}, {3, "side", -1}}));
}

// A camera's name is outside input inside its paths: names with the paths'
// own words and dots in them reach their own camera's paths and no other's.
TEST_F(VideoTest, AHostileCameraNameReachesOnlyItsOwnPaths) {
  const std::vector<std::string> names = {
      "a",         "a.preview", "x.setting.sub-type",
      "..",        "%s",        "device.camera.b",
      "q\\\"uote", " spaced ",  "名前 カメラ"};
  // The JSON text of the names: the quote and backslash escaped.
  std::string list = "[";
  for (const std::string& name : names) {
    list += std::string(list.size() > 1 ? ", " : "") + "{\"name\": \"" + name +
            "\"}";
  }
  JoinWithCameras(list + "]");
  std::vector<std::string> plain = names;
  plain[6] = "q\"uote";
  EXPECT_EQ(Cameras(), plain);
  TakeEvents();
  for (const std::string& name : plain) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Got("device.camera." + name + ".sub-type"), "1u");
    ASSERT_EQ(Update("device.camera." + name + ".setting",
                     D({{"auto-rotate", B(true)},
                        {"width", I32(320)},
                        {"height", I32(180)},
                        {"fps", I32(15)}})),
              VOMREX_OK);
    ASSERT_EQ(Set("device.camera." + name + ".preview", B(true)), VOMREX_OK);
    for (const std::string& other : plain) {
      EXPECT_EQ(video::CameraCaptures(other), other == name) << other;
    }
    FrameLog frames(name);
    ASSERT_TRUE(WaitUntil([&] { return frames.size() >= 1; }, kWaitMs));
    EXPECT_EQ(frames.frames()[0]->width, 320);
    ASSERT_EQ(Set("device.camera." + name + ".preview", B(false)), VOMREX_OK);
    EXPECT_EQ(TakeEvents(),
              (std::vector<CameraEvent>{{2, name, 2}, {2, name, 1}}));
  }
}

// What the paths refuse: a camera that is not there, a size or rate out of
// bounds; "auto-rotate" is taken (there is nothing to rotate by).
TEST_F(VideoTest, PreviewAndSettingRefuseWhatCannotBe) {
  JoinWithCameras(R"([{"name": "cam"}])");
  struct Case {
    const char* what;
    std::string path;
    vomrex_variant_t* value;
    int32_t result;
  };
  Var on(B(true));
  EXPECT_EQ(vomrex_set_property("device.camera.none.preview", on.get()),
            VOMREX_ERR_NOT_FOUND);
  const Case cases[] = {
      {"setting of no camera", "device.camera.none.setting",
       D({{"width", I32(640)}}), VOMREX_ERR_NOT_FOUND},
      {"too narrow", "device.camera.cam.setting", D({{"width", I32(8)}}),
       VOMREX_ERR_INVALID_ARGUMENT},
      {"too tall", "device.camera.cam.setting", D({{"height", I32(4000)}}),
       VOMREX_ERR_INVALID_ARGUMENT},
      {"no rate", "device.camera.cam.setting", D({{"fps", I32(0)}}),
       VOMREX_ERR_INVALID_ARGUMENT},
      {"too fast", "device.camera.cam.setting", D({{"fps", I32(61)}}),
       VOMREX_ERR_INVALID_ARGUMENT},
      {"a rate of another type", "device.camera.cam.setting",
       D({{"fps", U32(30)}}), VOMREX_ERR_TYPE_MISMATCH},
      {"rotation alone", "device.camera.cam.setting",
       D({{"auto-rotate", B(true)}}), VOMREX_OK},
      {"a width alone", "device.camera.cam.setting", D({{"width", I32(640)}}),
       VOMREX_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Var value(c.value);
    EXPECT_EQ(vomrex_update_property(c.path.c_str(), value.get()), c.result);
  }
  // Only what was taken is stored.
  EXPECT_EQ(Got("device.camera.cam.setting"),
            "{\"auto-rotate\": true, \"width\": 640}");
  EXPECT_EQ(TakeEvents(), (std::vector<CameraEvent>{{1, "cam", 1}}));
}

// The test-pattern camera's frames: I420 of the setting's size (1280 × 720
// at first), numbered from 0 with the number in the picture, the bars in
// place; a new setting while it runs takes effect at once.
TEST_F(VideoTest, TheTestPatternCameraDeliversNumberedFrames) {
  JoinWithCameras(R"([{"name": "cam"}])");
  FrameLog frames("cam");
  ASSERT_EQ(Set("device.camera.cam.preview", B(true)), VOMREX_OK);
  ASSERT_TRUE(WaitUntil([&] { return frames.size() >= 5; }, kWaitMs));
  ASSERT_EQ(Update("device.camera.cam.setting",
                   D({{"width", I32(320)}, {"height", I32(240)}})),
            VOMREX_OK);
  ASSERT_TRUE(
      WaitUntil([&] { return frames.frames().back()->width == 320; }, kWaitMs));
  const size_t before = frames.size();
  ASSERT_TRUE(WaitUntil([&] { return frames.size() >= before + 3; }, kWaitMs));
  ASSERT_EQ(Set("device.camera.cam.preview", B(false)), VOMREX_OK);
  EXPECT_FALSE(video::CameraCaptures("cam"));

  const auto all = frames.frames();
  int64_t last_us = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    const video::VideoFrame& f = *all[i];
    const bool large = f.width == 1280;
    EXPECT_EQ(f.height, large ? 720 : 240);
    EXPECT_EQ(f.fps, 30);
    EXPECT_EQ(f.data.size(), video::VideoFrame::SizeOf(f.width, f.height));
    EXPECT_EQ(video::test::ReadCounter(f), static_cast<int64_t>(f.number));
    EXPECT_TRUE(video::test::BarsMatch(f, f.number, 0));
    EXPECT_GT(f.capture_us, last_us);
    last_us = f.capture_us;
    if (i > 0 && all[i - 1]->width == f.width) {
      EXPECT_EQ(f.number, all[i - 1]->number + 1);
    }
  }
  EXPECT_EQ(all.front()->number, 0u);
}

// The server's side of a media leg, played by the test: a socket, the keys
// of both directions, and what came in, read as the server reads it.
class FakeServer {
 public:
  FakeServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // A key frame of 720p comes in a burst of dozens of packets.
    const int buffer = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    socklen_t length = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    leg_.session = "video";
    leg_.host = "127.0.0.1";
    leg_.port = ntohs(a.sin_port);
    leg_.client_key = std::string(30, 'c');
    leg_.server_key = std::string(30, 's');
    leg_.client_ssrc = 0x1000;
    leg_.server_ssrc_base = 0x2000;
    from_client_ = media::SrtpSession::Create(media::SrtpDirection::kReceive,
                                              Key(leg_.client_key));
    to_client_ = media::SrtpSession::Create(media::SrtpDirection::kSend,
                                            Key(leg_.server_key));
  }
  ~FakeServer() { close(fd_); }

  const internal::transport::MediaLeg& leg() const { return leg_; }

  struct Packet {
    media::PacketKind kind;
    std::vector<uint8_t> bytes;  // unprotected
  };

  // The next packet that passes SRTP, or none within the wait.
  std::optional<Packet> Next() {
    for (;;) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, kWaitMs) <= 0) {
        return std::nullopt;
      }
      std::vector<uint8_t> in(2048);
      socklen_t length = sizeof(client_);
      const ssize_t got =
          recvfrom(fd_, in.data(), in.size(), 0,
                   reinterpret_cast<sockaddr*>(&client_), &length);
      if (got <= 0) {
        return std::nullopt;
      }
      in.resize(static_cast<size_t>(got));
      EXPECT_LE(in.size(), 1500u);
      const media::PacketKind kind = media::ClassifyPacket(in);
      const media::SrtpResult result = kind == media::PacketKind::kRtp
                                           ? from_client_->UnprotectRtp(&in)
                                           : from_client_->UnprotectRtcp(&in);
      EXPECT_EQ(result, media::SrtpResult::kOk);
      if (result == media::SrtpResult::kOk) {
        return Packet{kind, std::move(in)};
      }
    }
  }

  // Drops what has come so far.
  void Drain() {
    std::vector<uint8_t> in(2048);
    for (;;) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) {
        return;
      }
      socklen_t length = sizeof(client_);
      if (recvfrom(fd_, in.data(), in.size(), 0,
                   reinterpret_cast<sockaddr*>(&client_), &length) <= 0) {
        return;
      }
    }
  }

  // A compound RR + PLI (RFC 4585 6.3.1) about `media_ssrc`.
  void SendPli(uint32_t media_ssrc) {
    media::RtcpReportToSend report;
    report.ssrc = leg_.server_ssrc_base;
    report.cname = "server";
    std::vector<uint8_t> packet = media::BuildRtcpCompound(report);
    const uint32_t sender = leg_.server_ssrc_base;
    const uint8_t pli[12] = {0x81,
                             206,
                             0,
                             2,
                             static_cast<uint8_t>(sender >> 24),
                             static_cast<uint8_t>(sender >> 16),
                             static_cast<uint8_t>(sender >> 8),
                             static_cast<uint8_t>(sender),
                             static_cast<uint8_t>(media_ssrc >> 24),
                             static_cast<uint8_t>(media_ssrc >> 16),
                             static_cast<uint8_t>(media_ssrc >> 8),
                             static_cast<uint8_t>(media_ssrc)};
    packet.insert(packet.end(), pli, pli + sizeof(pli));
    ASSERT_EQ(to_client_->ProtectRtcp(&packet), media::SrtpResult::kOk);
    ASSERT_GT(sendto(fd_, packet.data(), packet.size(), 0,
                     reinterpret_cast<sockaddr*>(&client_), sizeof(client_)),
              0);
  }

 private:
  static std::span<const uint8_t> Key(const std::string& k) {
    return {reinterpret_cast<const uint8_t*>(k.data()), k.size()};
  }

  int fd_ = -1;
  internal::transport::MediaLeg leg_;
  std::unique_ptr<media::SrtpSession> from_client_;
  std::unique_ptr<media::SrtpSession> to_client_;
  sockaddr_in client_{};
};

// One video frame as it came: its packets' first sequence number and time
// stamp, its data, and what the decoder made of it.
struct ReceivedFrame {
  uint16_t first_sequence = 0;
  uint32_t timestamp = 0;
  std::vector<uint8_t> vp8;
  bool key = false;
  std::optional<video::VideoFrame> picture;
};

// Reads the video stream of `ssrc` off the fake server as a receiver would,
// checking each packet against the descriptor rules, and the reports of the
// stream on the way.
class VideoReceiver {
 public:
  VideoReceiver(FakeServer* server, uint32_t ssrc)
      : server_(server), ssrc_(ssrc) {}

  // The next whole frame, decoded; none when the stream stalls.
  std::optional<ReceivedFrame> NextFrame() {
    ReceivedFrame frame;
    bool started = false;
    while (std::optional<FakeServer::Packet> p = server_->Next()) {
      if (p->kind == media::PacketKind::kRtcp) {
        OnRtcp(p->bytes);
        continue;
      }
      const auto rtp = media::ParseRtp(p->bytes);
      EXPECT_TRUE(rtp.has_value());
      if (!rtp) {
        continue;
      }
      EXPECT_EQ(rtp->ssrc, ssrc_);
      EXPECT_EQ(rtp->payload_type, video::kVp8PayloadType);
      const auto d = video::test::ParseDescriptor(rtp->payload);
      EXPECT_TRUE(d.has_value());
      if (!d) {
        continue;
      }
      if (last_sequence_) {
        EXPECT_EQ(rtp->sequence, static_cast<uint16_t>(*last_sequence_ + 1));
      }
      last_sequence_ = rtp->sequence;
      if (!started) {
        EXPECT_TRUE(d->start);
        started = true;
        frame.first_sequence = rtp->sequence;
        frame.timestamp = rtp->timestamp;
        if (last_picture_id_) {
          EXPECT_EQ(*d->picture_id, (*last_picture_id_ + 1) & 0x7fff);
        }
        last_picture_id_ = d->picture_id;
      } else {
        EXPECT_FALSE(d->start);
        EXPECT_EQ(rtp->timestamp, frame.timestamp);
        EXPECT_EQ(d->picture_id, last_picture_id_);
      }
      frame.vp8.insert(frame.vp8.end(), rtp->payload.begin() + d->size,
                       rtp->payload.end());
      if (rtp->marker) {
        frame.key = video::test::KeyFrameHeader(frame.vp8).has_value();
        frame.picture = decoder_.Decode(frame.vp8);
        return frame;
      }
    }
    return std::nullopt;
  }

  // Frames until one is a key frame; how many came before it.
  std::optional<ReceivedFrame> NextKeyFrame(int* skipped = nullptr) {
    for (int n = 0; n < 300; ++n) {
      std::optional<ReceivedFrame> frame = NextFrame();
      if (!frame || frame->key) {
        if (skipped != nullptr) {
          *skipped = n;
        }
        return frame;
      }
    }
    return std::nullopt;
  }

  // The next RTCP compound, and whether a video packet came before it.
  std::optional<media::RtcpCompound> NextReport(bool* rtp_before) {
    *rtp_before = false;
    while (std::optional<FakeServer::Packet> p = server_->Next()) {
      if (p->kind == media::PacketKind::kRtp) {
        *rtp_before = true;
        continue;
      }
      return media::ParseRtcpCompound(p->bytes);
    }
    return std::nullopt;
  }

  // Starting over after a gap the test made: the numbering still runs on.
  void ForgetPictureId() { last_picture_id_.reset(); }

  std::optional<media::SenderInfo> last_sender_report() const {
    return sender_report_;
  }

 private:
  void OnRtcp(const std::vector<uint8_t>& bytes) {
    const auto compound = media::ParseRtcpCompound(bytes);
    EXPECT_TRUE(compound.has_value());
    if (!compound) {
      return;
    }
    for (const auto& sr : compound->sender_reports) {
      if (sr.ssrc == ssrc_) {
        sender_report_ = sr.info;
      }
    }
  }

  FakeServer* server_;
  uint32_t ssrc_;
  video::test::Decoder decoder_;
  std::optional<uint16_t> last_sequence_;
  std::optional<uint16_t> last_picture_id_;
  std::optional<media::SenderInfo> sender_report_;
};

media::MediaSessionCounters Counters() {
  return media::MediaCountersOf("video").value_or(
      media::MediaSessionCounters());
}

class VideoStreamTest : public VideoTest {
 protected:
  void SetUp() override {
    VideoTest::SetUp();
    JoinWithCameras(R"([{"name": "Test Pattern", "sub-type": 2},
                        {"name": "rear"}])");
    media::OnChannelJoined("video", server_.leg());
  }

  void TearDown() override {
    media::OnChannelLeft("video");
    VideoTest::TearDown();
  }

  // The call's video send stream as the video manager makes it: added,
  // its codec mode, the camera as its input (a name alone), enabled, and the
  // camera's preview on.
  void StartVideo(const std::string& camera) {
    Var settings(
        D({{"type", I32(2)}, {"source-type", I32(1)}, {"direct", I32(1)}}));
    ASSERT_EQ(vomrex_add_stream("session", kStream, settings.get()), VOMREX_OK);
    ASSERT_EQ(Set(std::string("stream.") + kStream + ".codec.setting",
                  D({{"mode", I32(1)}})),
              VOMREX_OK);
    ASSERT_EQ(
        Set(std::string("stream.") + kStream + ".input", S(camera.c_str())),
        VOMREX_OK);
    EnableVideo(true);
    ASSERT_EQ(Set("device.camera." + camera + ".preview", B(true)), VOMREX_OK);
  }

  void EnableVideo(bool on) {
    ASSERT_EQ(Set(std::string("stream.") + kStream + ".enabled",
                  D({{"enabled", B(on)}})),
              VOMREX_OK);
  }

  // The first video SSRC: past the audio streams'.
  uint32_t VideoSsrc() const {
    return server_.leg().client_ssrc + video::kVideoSsrcOffset;
  }

  FakeServer server_;
};

// The stream sends what the camera shows: a key frame of the camera's size
// first, then frames that decode to the bars with their numbers rising; an
// SR for its SSRC; a key frame again after the server's PLI, and only for
// a PLI about it.
TEST_F(VideoStreamTest, TheCameraReachesTheServerAsVp8) {
  CaptureTimes captured("Test Pattern");
  StartVideo("Test Pattern");
  VideoReceiver receiver(&server_, VideoSsrc());
  std::optional<ReceivedFrame> first = receiver.NextFrame();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->key);
  ASSERT_TRUE(first->picture.has_value());
  const auto header = video::test::KeyFrameHeader(first->vp8);
  EXPECT_EQ(header->width, 1280);
  EXPECT_EQ(header->height, 720);

  int64_t last_number = video::test::ReadCounter(*first->picture);
  std::optional<int64_t> last_capture =
      captured.Of(static_cast<uint64_t>(last_number));
  ASSERT_TRUE(last_capture.has_value());
  uint32_t last_timestamp = first->timestamp;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    std::optional<ReceivedFrame> frame = receiver.NextFrame();
    ASSERT_TRUE(frame.has_value());
    ASSERT_TRUE(frame->picture.has_value());
    const int64_t number = video::test::ReadCounter(*frame->picture);
    EXPECT_GT(number, last_number);
    EXPECT_TRUE(video::test::BarsMatch(*frame->picture,
                                       static_cast<uint64_t>(number), 24));
    // The 90 kHz clock runs with the capture times, however long the
    // frames took to arrive: a slow machine sends fewer frames with
    // longer steps, but no step that is not the time between the two
    // pictures (one tick off for the rounding of each).
    const std::optional<int64_t> capture =
        captured.Of(static_cast<uint64_t>(number));
    ASSERT_TRUE(capture.has_value());
    const int64_t step =
        static_cast<int32_t>(frame->timestamp - last_timestamp);
    const int64_t between =
        (*capture - *last_capture) * video::kVideoClockRate / 1000000;
    EXPECT_GT(step, 0);
    EXPECT_NEAR(step, between, 1) << "frames " << last_number << ", " << number;
    last_number = number;
    last_capture = capture;
    last_timestamp = frame->timestamp;
  }
  while (!receiver.last_sender_report()) {
    ASSERT_TRUE(receiver.NextFrame().has_value());
  }
  EXPECT_GT(receiver.last_sender_report()->packet_count, 0u);

  // A PLI about another SSRC asks for nothing; one about the stream gets a
  // key frame.
  const uint64_t keys = Counters().video_key_frames_sent;
  server_.SendPli(0x9999);
  server_.SendPli(VideoSsrc());
  ASSERT_TRUE(
      WaitUntil([] { return Counters().key_frame_requests == 1; }, kWaitMs));
  int before_key = 0;
  std::optional<ReceivedFrame> key = receiver.NextKeyFrame(&before_key);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->picture.has_value());
  EXPECT_TRUE(video::test::BarsMatch(
      *key->picture,
      static_cast<uint64_t>(video::test::ReadCounter(*key->picture)), 24));
  // Counted once its packets are out: the receiver may have it first.
  EXPECT_TRUE(WaitUntil(
      [&] { return Counters().video_key_frames_sent >= keys + 1; }, kWaitMs));
  EXPECT_EQ(Counters().key_frame_requests, 1u);
}

// Disabled, nothing is sent for the stream (the next report comes without a
// video packet before it); enabled again on the same leg, it carries on its
// numbering (which SRTP would refuse otherwise) with a key frame; removed,
// it is gone.
TEST_F(VideoStreamTest, DisablingStopsTheFramesAndEnablingResumesThem) {
  StartVideo("Test Pattern");
  VideoReceiver receiver(&server_, VideoSsrc());
  ASSERT_TRUE(receiver.NextFrame().has_value());
  ASSERT_TRUE(receiver.NextFrame().has_value());
  EXPECT_EQ(Counters().video_send_streams, 1);

  EnableVideo(false);
  ASSERT_TRUE(
      WaitUntil([] { return Counters().video_send_streams == 0; }, kWaitMs));
  server_.Drain();
  bool rtp_before = true;
  std::optional<media::RtcpCompound> report = receiver.NextReport(&rtp_before);
  ASSERT_TRUE(report.has_value());
  EXPECT_FALSE(rtp_before);
  for (const auto& sr : report->sender_reports) {
    EXPECT_NE(sr.ssrc, VideoSsrc());
  }

  EnableVideo(true);
  receiver.ForgetPictureId();
  // Frames lost in the drain leave a gap in the sequence numbers; a new
  // receiver checks the rest from here on, on the same SRTP context.
  VideoReceiver again(&server_, VideoSsrc());
  std::optional<ReceivedFrame> resumed = again.NextFrame();
  ASSERT_TRUE(resumed.has_value());
  EXPECT_TRUE(resumed->key);
  ASSERT_TRUE(again.NextFrame().has_value());

  ASSERT_EQ(vomrex_remove_stream("session", kStream), VOMREX_OK);
  ASSERT_TRUE(
      WaitUntil([] { return Counters().video_send_streams == 0; }, kWaitMs));
}

// Another input camera, and a new size of it, each start with a key frame
// of the size it has; a camera whose preview is off sends nothing.
TEST_F(VideoStreamTest, AnotherCameraOrSizeStartsWithAKeyFrame) {
  ASSERT_EQ(Update("device.camera.rear.setting", D({{"auto-rotate", B(true)},
                                                    {"width", I32(640)},
                                                    {"height", I32(360)},
                                                    {"fps", I32(30)}})),
            VOMREX_OK);
  StartVideo("Test Pattern");
  VideoReceiver receiver(&server_, VideoSsrc());
  ASSERT_TRUE(receiver.NextFrame().has_value());

  // "rear" is not previewing yet: switching to it stops the frames.
  ASSERT_EQ(Set(std::string("stream.") + kStream + ".input", S("rear")),
            VOMREX_OK);
  ASSERT_EQ(Set("device.camera.Test Pattern.preview", B(false)), VOMREX_OK);
  const uint64_t sent = Counters().video_frames_sent;
  ASSERT_EQ(Set("device.camera.rear.preview", B(true)), VOMREX_OK);
  ASSERT_TRUE(
      WaitUntil([&] { return Counters().video_frames_sent > sent; }, kWaitMs));
  std::optional<ReceivedFrame> key = receiver.NextKeyFrame();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(video::test::KeyFrameHeader(key->vp8)->width, 640);
  EXPECT_EQ(video::test::KeyFrameHeader(key->vp8)->height, 360);

  ASSERT_EQ(Update("device.camera.rear.setting",
                   D({{"width", I32(320)}, {"height", I32(240)}})),
            VOMREX_OK);
  for (;;) {
    std::optional<ReceivedFrame> next = receiver.NextKeyFrame();
    ASSERT_TRUE(next.has_value());
    if (video::test::KeyFrameHeader(next->vp8)->width == 320) {
      EXPECT_EQ(video::test::KeyFrameHeader(next->vp8)->height, 240);
      ASSERT_TRUE(next->picture.has_value());
      EXPECT_TRUE(video::test::BarsMatch(
          *next->picture,
          static_cast<uint64_t>(video::test::ReadCounter(*next->picture)), 24));
      break;
    }
  }
}

// Against the test voice service: the announcement names the stream's
// SSRC, codec and payload type; the service says the stream starts when it
// is enabled and runs once its frames arrive (at the camera's size), and
// stops when it is disabled or removed.
class VideoPeerTest : public VideoTest {
 protected:
  static void SetUpTestSuite() {
    certs_ = test::VoicePeer::TrustedCertificates();
    ASSERT_NE(certs_, nullptr);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    test_transport_ = false;
    VideoTest::SetUp();
    for (const char* file : {"_cert.pem", "_key.pem"}) {
      std::filesystem::copy_file(
          certs_->Path(std::string("voice") + file),
          peer_dir_.Path(std::string("voice") + file),
          std::filesystem::copy_options::overwrite_existing);
    }
    peer_ = std::make_unique<test::VoicePeer>(
        peer_dir_.path(), "voice",
        std::vector<std::string>{"--rtcp-ms", "500"});
    ASSERT_GT(peer_->port(), 0);
  }

  void TearDown() override {
    VideoTest::TearDown();
    peer_.reset();
  }

  void Join() {
    const std::string conf = dir_.Write(
        "vomrex.conf", R"({"test-cameras": [{"name": "Test Pattern"}]})");
    const std::string url =
        "https://voice.test:" + std::to_string(peer_->port()) + "/v";
    const uint64_t identifier = 0x100000007ull;
    const std::string auth = test::VoicePeer::AuthBuffer(identifier);
    Var parameters(D(
        {{"role", S("user")},
         {"appid", U32(7)},
         {"identifier", U64(identifier)},
         {"relation_id", U32(5)},
         {"tolvik-config", S(conf.c_str())},
         {"auth_info", D({{"auth_bits", I32(-1)}, {"auth_buffer", Buf(auth)}})},
         {"auth_type", I32(1)},
         {"sso", D({{"vosket-url", S(url.c_str())},
                    {"vosket-anycast", S("127.0.0.1")}})}}));
    ASSERT_EQ(vomrex_join_channel("tavelin-channel", parameters.get()),
              VOMREX_OK);
    ASSERT_TRUE(WaitUntil(
        [] {
          return internal::transport::MediaLegOf("tavelin-channel").has_value();
        },
        kWaitMs));
  }

  // The service's report of the video stream (null when it has none).
  base::json::JsonValue Report() {
    base::json::JsonValue answer =
        peer_->Command(R"({"cmd": "report", "frequency": false})");
    const base::json::JsonValue& sessions = answer["sessions"];
    for (size_t s = sessions.Size(); s-- > 0;) {
      const base::json::JsonValue& streams = sessions[s]["streams_in"];
      for (size_t i = 0; i < streams.Size(); ++i) {
        if (streams[i]["id"].AsString() == kStream) {
          return streams[i];
        }
      }
    }
    return base::json::JsonValue();
  }

  // Whether the events of the stream so far end with `tail`.
  static bool EventsEndWith(
      const std::vector<std::pair<int32_t, int32_t>>& tail) {
    std::lock_guard<std::mutex> lock(g_events_mu);
    return g_stream_events.size() >= tail.size() &&
           std::equal(
               tail.begin(), tail.end(),
               g_stream_events.end() - static_cast<ptrdiff_t>(tail.size()));
  }

  static inline util::file::TempDirForTest* certs_ = nullptr;
  util::file::TempDirForTest peer_dir_;
  std::unique_ptr<test::VoicePeer> peer_;
};

TEST_F(VideoPeerTest, TheStreamRunsOnceItsFramesReachTheService) {
  Join();
  Var settings(
      D({{"type", I32(2)}, {"source-type", I32(1)}, {"direct", I32(1)}}));
  ASSERT_EQ(vomrex_add_stream("session", kStream, settings.get()), VOMREX_OK);
  ASSERT_EQ(Set(std::string("stream.") + kStream + ".codec.setting",
                D({{"mode", I32(1)}})),
            VOMREX_OK);
  ASSERT_EQ(Set(std::string("stream.") + kStream + ".input", S("Test Pattern")),
            VOMREX_OK);
  // Enabled while the camera shows nothing: the stream starts, and no more.
  ASSERT_EQ(Set(std::string("stream.") + kStream + ".enabled",
                D({{"enabled", B(true)}})),
            VOMREX_OK);
  ASSERT_TRUE(WaitUntil([] { return EventsEndWith({{2, 1}}); }, kWaitMs));
  const base::json::JsonValue announced = Report();
  EXPECT_EQ(announced["ssrc"].AsUInt64(),
            internal::transport::MediaLegOf("tavelin-channel")->client_ssrc +
                video::kVideoSsrcOffset);
  EXPECT_EQ(announced["state"].AsInteger(), 1);

  ASSERT_EQ(Set("device.camera.Test Pattern.preview", B(true)), VOMREX_OK);
  ASSERT_TRUE(WaitUntil(
      [] {
        return EventsEndWith({{2, 1}, {2, 2}});
      },
      kWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return Report()["key_frames"].AsInteger() >= 1; },
                        kWaitMs));
  const base::json::JsonValue running = Report();
  EXPECT_EQ(running["width"].AsInteger(), 1280);
  EXPECT_EQ(running["height"].AsInteger(), 720);
  EXPECT_EQ(running["state"].AsInteger(), 2);
  {
    std::lock_guard<std::mutex> lock(g_events_mu);
    // Added (by the library itself), started, running.
    EXPECT_EQ(g_stream_events.front(), std::make_pair(1, 0));
  }

  ASSERT_EQ(Set(std::string("stream.") + kStream + ".enabled",
                D({{"enabled", B(false)}})),
            VOMREX_OK);
  ASSERT_TRUE(WaitUntil([] { return EventsEndWith({{2, 3}}); }, kWaitMs));
  // Enabled again: started, and running once the frames come again.
  ASSERT_EQ(Set(std::string("stream.") + kStream + ".enabled",
                D({{"enabled", B(true)}})),
            VOMREX_OK);
  ASSERT_TRUE(WaitUntil(
      [] {
        return EventsEndWith({{2, 1}, {2, 2}});
      },
      kWaitMs));
  ASSERT_EQ(vomrex_remove_stream("session", kStream), VOMREX_OK);
  ASSERT_TRUE(WaitUntil([] { return EventsEndWith({{2, 3}}); }, kWaitMs));
  EXPECT_TRUE(
      WaitUntil([&] { return Report()["removed"].AsBoolean(); }, kWaitMs));
}

}  // namespace
}  // namespace vomrex::testing::video_leg
