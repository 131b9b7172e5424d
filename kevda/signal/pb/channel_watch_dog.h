// The heartbeat of one channel: bounds the wait for authentication, then
// pings on an interval that grows while pongs come back and shrinks while
// they do not, until it reaches 0 and the heartbeat is broken.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kevda::signal {

class ChannelWatchDog {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual void OnHeartbeatBroken() = 0;
    virtual void OnAuthTimeout() = 0;
    // Sends the serialized PingReq as "ping" of module "conn_access" under a
    // fresh msg_id and returns that msg_id, also when the send failed.
    virtual std::string SendPing(const std::string& body) = 0;
  };

  virtual void StartAliveWatch() = 0;
  virtual void StopAliveWatch() = 0;
  virtual void StartAuthorizeWatch() = 0;
  virtual void StopAuthorizeWatch() = 0;
  virtual uint64_t GetLastPongTime() const = 0;
  // A packet other than a pong arrived: the connection is alive.
  virtual void MarkAlive() = 0;
  // A received "ping" reply.
  virtual void HandleBuffer(int32_t status,
                            const std::string& msg_id,
                            const std::string& body) = 0;
  // 1: ping at once when the interval is long; other kinds: congestion, step
  // the interval down (at most once per 2 s).
  virtual void ShakeUp(int32_t kind) = 0;
  virtual ~ChannelWatchDog() = default;
};

class ChannelWatchDogImpl : public ChannelWatchDog {
 public:
  // A one-shot timer; the default is the base library's timer on the
  // constructing thread's looper.
  class Timer {
   public:
    virtual ~Timer() = default;
    virtual void Start(uint64_t delay_ms) = 0;
    virtual void Stop() = 0;
    virtual bool IsRunning() const = 0;
  };
  using TimerMaker =
      std::function<std::unique_ptr<Timer>(std::function<void()> task)>;
  // Milliseconds of a monotonic clock.
  using Clock = std::function<uint64_t()>;

  // The longest ping interval a server's heart_interval may ask for. Beyond
  // it a dead connection would go unnoticed for too long.
  static constexpr uint64_t kMaxPingIntervalMs = 600000;

  explicit ChannelWatchDogImpl(Handler* handler,
                               TimerMaker timer_maker = {},
                               Clock clock = {});
  ~ChannelWatchDogImpl() override;

  void StartAliveWatch() override;
  void StopAliveWatch() override;
  void StartAuthorizeWatch() override;
  void StopAuthorizeWatch() override;
  uint64_t GetLastPongTime() const override;
  void MarkAlive() override;
  void HandleBuffer(int32_t status,
                    const std::string& msg_id,
                    const std::string& body) override;
  void ShakeUp(int32_t kind) override;

  uint64_t pingpong_timeout() const { return pingpong_timeout_; }

  // The process-wide tables, shared by every watchdog and touched on the IO
  // looper only.
  struct Tables {
    std::vector<uint64_t> auth_timeouts;
    std::vector<uint64_t> up_steps;
    std::vector<uint64_t> down_steps;  // descending, the last one 0
  };
  static const Tables& GetTables();
  static uint32_t AuthTimeoutCounter();

 private:
  friend class ChannelWatchDogTestPeer;
  // Shorter tables for the socket tests (the counter back to 0); no value:
  // the defaults.
  static void SetTables(std::optional<Tables> tables);
  void HandleAuthTimeout();
  void HandlePingpongTimeout();
  bool DoPing();
  static uint64_t NextLonger(uint64_t value);
  static uint64_t NextShorter(uint64_t value);

  bool ping_outstanding_ = false;
  Handler* handler_;
  Clock clock_;
  uint64_t pingpong_timeout_ = 0;
  uint64_t last_ping_time_ = 0;
  uint64_t last_pong_time_ = 0;
  std::string current_ping_id_;
  std::unique_ptr<Timer> auth_timer_;
  std::unique_ptr<Timer> ping_timer_;
  uint64_t last_shake_time_ = 0;
};

}  // namespace kevda::signal
