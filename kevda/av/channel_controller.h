// Joins, re-joins and leaves the one audio/video channel of the library
// ("tavelin-channel") for the call media service, follows the channel state
// the library reports, tells the service when the channel has connected and
// passes the library's request for fresh authentication ("reconnect") up.
// Each Join is reported once, at the first connected state after it, as the
// quality event "av_channel_quality" with how long it took.
//
// Lives on kevda's main looper: the service calls it there and the channel
// events reach it there; every entry checks it. Always made through a
// shared pointer (a posted task keeps it alive).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/av/channel_controller_interface.h"
#include "kevda/av/event_dispatchers.h"
#include "kevda/util/net_settings.h"

namespace kevda::av {

inline constexpr char kTavelinChannel[] = "tavelin-channel";

struct ChannelAuthInfo {
  // Set by the media service (-1); the library is always told -1.
  int32_t bits = -1;
  // Opaque to kevda: passed to the library byte for byte.
  std::string buffer;
};

struct ChannelJoinInfo {
  uint32_t appid = 0;
  uint64_t identifier = 0;
  ChannelAuthInfo auth;
  // The library's configuration, passed as "tolvik-config".
  std::string config_path;
};

// The "sso" entry of a join: the endpoint and its anycast list joined by
// ",". The server environment is 0 production, 3 pre-release and every
// other value test; `switch_on` picks the voice service's own endpoint over
// the shared access endpoint.
struct SsoEndpoints {
  std::string url;
  std::string anycast;
};
SsoEndpoints ChooseSsoEndpoints(const utils::NetSettings& settings,
                                int32_t server_env,
                                bool switch_on);

class ChannelController
    : public IChannelEventListener,
      public IChannelController,
      public std::enable_shared_from_this<ChannelController> {
 public:
  // Registers with the channel-event dispatcher.
  ChannelController();
  ~ChannelController() override;
  ChannelController(const ChannelController&) = delete;
  ChannelController& operator=(const ChannelController&) = delete;

  // Run in a task posted to the main looper for every channel state 2 the
  // library reports, repeats included.
  void SetChannelConnectedCallback(std::function<void()> callback);
  // Run inside the channel event in which the library asks for a reconnect.
  void SetReconnectCallback(std::function<void()> callback);

  // Sets the authentication, then joins with the account, the configuration
  // path and the endpoints of the server environment; returns the join's
  // result. The state is left to the channel events.
  int32_t Join(ChannelJoinInfo& info);
  int32_t leave();
  // Asks the library to re-join with the authentication set since.
  int32_t Reconnect();
  void SetAuthInfo(ChannelAuthInfo& auth);
  // Goes into the next join report.
  void SetLatestNetworkFatalError(int32_t err);

  bool IsChannelConnected() override;
  // True when no join was asked, or when the library has reported the
  // channel idle since the last one (refused, ended by the service, left,
  // a fatal error): nothing brings the channel back then but a new join.
  // False while a join or the library's own rejoin is under way and while
  // connected.
  bool IsChannelStopped();
  void OnChannelEvent(vomrex::vomrex_data& event) override;

  int32_t state() const { return state_; }

 private:
  void UpdateState(int32_t new_state);
  void ReportJoinQuality();

  int32_t state_ = 0;
  bool stopped_ = true;
  std::function<void()> connected_callback_;
  std::function<void()> reconnect_callback_;
  uint64_t join_start_ms_ = 0;
  bool join_pending_ = false;
  int32_t lifecycle_at_join_ = 0;
  int32_t latest_network_fatal_error_ = 0;
  base::threading::LooperChecker checker_{"ChannelController"};
};

}  // namespace kevda::av
