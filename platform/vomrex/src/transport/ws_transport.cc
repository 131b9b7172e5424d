/*
 * Runs the voice channels on one network thread and holds the timings and media legs that other
 * threads may read. Calls from outside read what they need at once, then post a handler to io_, so
 * the channel map is touched by one thread and needs no lock. VOMREX_OK from a join or leave
 * therefore means only that the work was queued. The timings and media legs are shared by the
 * whole process, each behind its own mutex and handed out as copies. Once registered as a store
 * listener, the transport passes stream changes and external frames on to its channels.
 */
#include "transport/ws_transport.h"

#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio.hpp>

#include "layer_log_line.h"
#include "media/media_session.h"
#include "property_store.h"
#include "transport/ws_channel.h"

namespace vomrex::internal {
namespace transport {
namespace {

std::mutex g_timings_mu;
Timings g_timings;

std::mutex g_media_mu;
// On the heap and not deleted here, so no static destructor takes the map away from a thread still
// using it at exit.
std::map<std::string, MediaLeg>* g_media = new std::map<std::string, MediaLeg>;

}  // namespace

void PublishMediaLeg(const std::string& channel, MediaLeg leg) {
  {
    // The lock ends before the media call, so that code can call MediaLegOf without deadlocking on
    // this non-recursive mutex, and it finds the new leg already stored. A second join replaces
    // the earlier leg.
    std::lock_guard<std::mutex> lock(g_media_mu);
    (*g_media)[channel] = leg;
  }
  ::vomrex::media::OnChannelJoined(channel, leg);
}

void ForgetMediaLeg(const std::string& channel) {
  {
    std::lock_guard<std::mutex> lock(g_media_mu);
    // Erasing an absent name does nothing, but the media side is told either way: a channel left
    // before it was ever joined also comes through here.
    g_media->erase(channel);
  }
  ::vomrex::media::OnChannelLeft(channel);
}

namespace {

class NetworkTransport : public Transport,
                         public StoreListener,
                         public std::enable_shared_from_this<NetworkTransport> {
 public:
  // The work guard keeps run() from returning while nothing is queued; without it the thread could
  // end before the first Join.
  NetworkTransport()
      : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

  ~NetworkTransport() override {
    // Everything ends on the network thread; then the thread runs out of
    // work and returns.
    asio::post(io_, [this] {
      for (auto& [name, channel] : channels_) {
        channel->Stop();
        ForgetMediaLeg(name);
      }
      channels_.clear();
    });
    work_.reset();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
      return;
    }
    // Handlers hold a plain `this`, so the wait lets the clean-up above finish before io_ and
    // channels_ are destroyed.
    thread_.join();
  }

  int32_t Join(const std::string& channel,
               const vomrex_variant* parameters) override {
    // Parsed before posting, so the network thread works from the JoinRequest and never reads the
    // caller's variant.
    JoinRequest join_request = ReadJoin(parameters);
    asio::post(io_, [this, channel,
                     join_request = std::move(join_request)]() mutable {
      auto it = channels_.find(channel);
      if (it != channels_.end()) {
        // A name already in the map keeps its Channel object and gets the new request, rather than
        // having a second Channel beside it.
        it->second->Rejoin(std::move(join_request));
        return;
      }
      auto c = std::make_shared<Channel>(io_, channel, std::move(join_request));
      channels_[channel] = c;
      c->Start();
    });
    return VOMREX_OK;
  }

  int32_t Leave(const std::string& channel) override {
    asio::post(io_, [this, channel] {
      auto it = channels_.find(channel);
      if (it == channels_.end()) {
        return;
      }
      it->second->Leave();
      ForgetMediaLeg(channel);
      // Once erased, a later Join of this name builds a new Channel instead of taking the Rejoin
      // path. Leaving an unknown name does nothing.
      channels_.erase(it);
    });
    return VOMREX_OK;
  }

  void OnStreamAdded(const std::string& id) override {
    Each([id](Channel& c) { c.AnnounceStream(id); });
  }
  void OnStreamSettings(const std::string& id) override {
    // Announced again: reliability and the four-char code come after the
    // stream itself.
    Each([id](Channel& c) { c.AnnounceStream(id); });
  }
  void OnStreamEnabled(const std::string& id) override {
    // The switch as the caller left it, read here on the caller's thread:
    // read later on the network thread, an on followed at once by an off
    // would go out as two offs, and the service would never hear the
    // stream switched on.
    Scoped stored(ReadStoredProperty(StreamPath(id, "enabled").c_str()));
    const std::optional<bool> enabled = DictBool(stored.v, "enabled");
    if (!enabled) {
      return;
    }
    Each([id, on = *enabled](Channel& c) { c.AnnounceEnabled(id, on); });
  }
  void OnStreamRemoved(const std::string& id) override {
    Each([id](Channel& c) { c.AnnounceRemoved(id); });
  }

  void OnExternalInput(const std::string& device,
                       const vomrex_variant* value) override {
    const vomrex_variant* frame = FindEntry(value, "media-frame");
    if (frame == nullptr || frame->type != VOMREX_TYPE_MEDIA_FRAME ||
        frame->frame == nullptr || frame->frame->buffer == nullptr) {
      return;
    }
    // Copied because the handler runs after this call has returned. A payload of exactly
    // kPayloadLimit passes, and so does an empty one.
    std::string payload = frame->frame->buffer->bytes;
    if (payload.size() > kPayloadLimit) {
      VOMREX_LOG(3) << "[vomrex transport] frame of " << device
                    << " over the payload limit, dropped";
      return;
    }
    // Looked up now, so the frame goes to the streams bound to the device when it was fed, not
    // when the handler runs.
    std::vector<std::string> streams = StreamsFedBy(device);
    if (streams.empty()) {
      return;
    }
    Each([streams = std::move(streams),
          payload = std::move(payload)](Channel& c) {
      for (const std::string& id : streams) {
        c.SendData(id, payload);
      }
    });
  }

  void OnChannelReconnect(const std::string& channel) override {
    std::optional<Auth> auth;
    Scoped info(ReadStoredProperty("preference.net.auth-info"));
    // With nothing stored, auth stays empty and the channel is still asked to reconnect, without
    // new authentication.
    if (info.v != nullptr) {
      auth = ReadAuth(info.v, DictInt32(info.v, "auth_type").value_or(0));
    }
    asio::post(io_, [this, channel, auth = std::move(auth)] {
      auto it = channels_.find(channel);
      if (it != channels_.end()) {
        it->second->Reconnect(auth);
      }
    });
  }

 private:
  // Runs fn later on the network thread, once per channel. It must own what it captures, and must
  // not move its captures out, since the next channel gets the same fn.
  template <typename Fn>
  void Each(Fn fn) {
    asio::post(io_, [this, fn = std::move(fn)] {
      for (auto& [name, channel] : channels_) {
        fn(*channel);
      }
    });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // Touched on the network thread only.
  std::map<std::string, std::shared_ptr<Channel>> channels_;
  // Declared last so that io_, work_ and channels_ are built before the thread starts using them.
  std::thread thread_;
};

}  // namespace

void SetTimings(const Timings& timings) {
  std::lock_guard<std::mutex> lock(g_timings_mu);
  g_timings = timings;
}

Timings CurrentTimings() {
  std::lock_guard<std::mutex> lock(g_timings_mu);
  // The copy is made under the lock, so a reader gets one whole set of timings, never a mix of old
  // and new.
  return g_timings;
}

std::optional<MediaLeg> MediaLegOf(const std::string& channel) {
  std::lock_guard<std::mutex> lock(g_media_mu);
  auto it = g_media->find(channel);
  if (it == g_media->end()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace transport

std::shared_ptr<Transport> CreateNetworkTransport() {
  auto t = std::make_shared<transport::NetworkTransport>();
  // Registered only after construction, so no callback can reach a half-built transport.
  AddStoreListener(t);
  return t;
}

}  // namespace vomrex::internal
