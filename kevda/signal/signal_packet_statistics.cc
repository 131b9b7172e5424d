/*
 * Records the size and timing of requests on the long connection and derives the timeout of later
 * requests from them. A send opens a record under its msg_id; the matching reply adds the round
 * trip, feeds the smoothed rate and reports a late answer. GetTimeout turns that rate into a
 * bounded wait, and Report sends a request's record out as a quality event. The records are
 * touched only on the main thread, while the rate, the last receive time and the congestion values
 * are atomics.
 */
#include "kevda/signal/signal_packet_statistics.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "base/threading/looper.h"
#include "kevda/signal/signal_service.h"
#include "kevda/util/report_util.h"
#include "kevda/util/scope_singleton_cell.h"
#include "util/networkinfo/network_info.h"
#include "util/time/time_util.h"

namespace kevda::signal {

namespace {

base::ScopeSingletonContext g_statistics_cell;

void ReleaseStatistics(void* cell) {
  delete TakeScopeSingleton<SignalPacketStatistics>(
      *static_cast<base::ScopeSingletonContext*>(cell));
}

constexpr float kRateEpsilon = 1.1920929e-07f;

// True for a rate with no usable sample yet. It also keeps EstimateTimeout from dividing by zero.
bool RateUnset(float rate) {
  return std::fabs(rate) < kRateEpsilon;
}

std::string FloatText(float value) {
  // Large enough for any finite float: the biggest has 39 digits before the point, which with a
  // sign, the point, six decimals and the terminator makes 48 characters.
  char text[64];
  std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
  return text;
}

uint64_t WallClockMs() {
  return static_cast<uint64_t>(util::time::GetTimestampMsec());
}

// The host of the long connection, when the service exists.
void AddHost(utils::ReportParams& params, const char* key) {
  // Without a service the key is left out of the report rather than sent empty.
  if (SignalService* service = QuerySignalService())
    params[key] = service->GetCurrentDomain();
}

}  // namespace

SignalPacketStatistics* SignalPacketStatistics::GetInstance() {
  return ScopeSingletonOf<SignalPacketStatistics>(
      g_statistics_cell, &ReleaseStatistics,
      [] { return new SignalPacketStatistics(); });
}

uint64_t SignalPacketStatistics::SystemClockMs() {
  return WallClockMs();
}

uint64_t SignalPacketStatistics::NowMs() const {
  // Send, receive, timeout and congestion times all come from this one clock, so they can be
  // compared with each other.
  return clock_();
}

bool SignalPacketStatistics::IsWirelessNetWork() {
  switch (util::networkinfo::GetActiveNetworkType()) {
    case 500:
      return false;
    case 100:
    case 200:
    case 300:
    case 400:
    case 600:
      return true;
    default:
      // An unknown type counts as wireless, so GetTimeout then uses the wireless bounds and
      // per-request cost.
      KLOG(4) << "[Signal] Network type is none, or unexpected";
      return true;
  }
}

void SignalPacketStatistics::UpdateStatisticsWhenSendPacket(
    std::shared_ptr<PbPacket> packet,
    uint64_t send_size,
    uint64_t queue_length,
    uint64_t timeout_ms) {
  // records_ and order_ have no lock; this check is what keeps them on one thread.
  if (!base::IsInMainThread()) {
    KLOG(1) << "[Signal] Not invoked in main thread!";
    return;
  }
  if (!packet || packet->msg_id.empty()) {
    KLOG(1) << "[Signal] id is empty";
    return;
  }
  PacketStatInfo& info = records_[packet->msg_id];
  info.send_pkg_size = send_size;
  info.queue_length = queue_length;
  info.send_time = NowMs();
  info.cmd = packet->cmd;
  info.msg_id = packet->msg_id;
  info.timeout = timeout_ms;
  order_.push_back(packet->msg_id);
  // Each send adds one entry, so dropping one is enough to hold the limit. A reply to a dropped
  // request finds no record and is ignored.
  if (order_.size() > kRecordsKept) {
    // Copied because pop_front destroys the string that front() refers to.
    const std::string oldest = order_.front();
    order_.pop_front();
    records_.erase(oldest);
  }
}

void SignalPacketStatistics::UpdateStatisticsWhenReceivedPacket(
    std::shared_ptr<PbRspPacket> reply) {
  if (!base::IsInMainThread()) {
    KLOG(1) << "[Signal] Not invoked in main thread!";
    return;
  }
  if (!reply)
    return;
  auto it = records_.find(reply->msg_id);
  // An unmatched reply leaves the rate alone and does not refresh last_receive_time_ either.
  if (it == records_.end())
    return;
  PacketStatInfo& info = it->second;
  info.receive_pkg_size = reply->body.size();
  const uint64_t now = NowMs();
  last_receive_time_.store(now, std::memory_order_relaxed);
  // With no time elapsed the rate would divide by zero, and with a clock that went back the
  // unsigned difference would wrap to a huge round trip. The receive time is already stored by
  // then, so only the rate sample is lost.
  if (static_cast<int64_t>(now) <= static_cast<int64_t>(info.send_time)) {
    KLOG(3) << "[Signal] last_receive_time_ = " << now
            << ", statistics.send_time  = " << info.send_time;
    return;
  }
  // Milliseconds, which makes the rate bytes per millisecond: 300 bytes sent and 700 received in
  // 200 ms give 5.
  info.rtt = static_cast<float>(now - info.send_time);
  info.rate =
      static_cast<float>(info.send_pkg_size + info.receive_pkg_size) / info.rtt;
  const float rate = rate_.load(std::memory_order_relaxed);
  // The first sample is taken whole; later ones move the rate by a fraction of the difference. The
  // separate load and store rely on the main-thread check, as two writers at once could lose a
  // sample.
  rate_.store(RateUnset(rate)
                  ? info.rate
                  : rate + kRateSmoothingWeight * (info.rate - rate),
              std::memory_order_relaxed);
  CheckTimeout(info);
}

void SignalPacketStatistics::CheckTimeout(const PacketStatInfo& info) {
  // Reached only when a reply has come in, so a request that is never answered is not reported
  // here. With a timeout of 200, a round trip of 200 ms passes and 201 ms is reported.
  if (!(info.rtt > static_cast<float>(info.timeout)))
    return;
  // The MV keys are numbered per event: MV501 is the msg_id here but the result in Report().
  utils::ReportParams params{
      {"MV501", info.msg_id},
      {"MV502", info.cmd},
      {"MV503", FloatText(info.rtt)},
      {"MV504", std::to_string(info.timeout)},
      {"MV505", std::to_string(info.send_pkg_size)},
      {"MV506", std::to_string(info.queue_length)},
      {"MV507", std::to_string(info.receive_pkg_size)},
      {"MV508", std::to_string(info.send_pkg_size + info.receive_pkg_size)},
      {"MV509", FloatText(info.rate)},
  };
  AddHost(params, "MV510");
  utils::ReportQualityEvent("kevda_packet_timeout", std::move(params));
}

uint64_t SignalPacketStatistics::EstimateTimeout(float rate,
                                                 uint64_t last_receive_time,
                                                 uint64_t now,
                                                 bool wireless,
                                                 uint64_t size,
                                                 uint64_t queue_length) {
  const uint64_t floor = wireless ? kMinTimeoutWirelessMs : kMinTimeoutWiredMs;
  const uint64_t cap = wireless ? kMaxTimeoutWirelessMs : kMaxTimeoutWiredMs;
  // With no rate, or one whose last reply is too old, the floor is returned at once, and size and
  // queue length play no part.
  if (RateUnset(rate) || now > last_receive_time + kRateValidDurationMs)
    return floor;
  // Bytes over bytes per millisecond gives milliseconds: at a rate of 5, a size of 1000 adds 200.
  const float sum = static_cast<float>(kTimeoutBaseBytes) / rate +
                    static_cast<float>(size) / rate;
  // A tiny rate gives a sum past what 64 bits hold (or a negative rate a
  // negative one); both must end at a bound, never wrap to a small value.
  uint64_t t;
  // Written as a negation so that NaN lands here too; converting NaN to an integer is undefined.
  if (!(sum >= 0)) {
    t = 0;
  } else if (sum >= 18446744073709551616.0f) {
    // Half of the 64-bit range leaves room for the queue cost added below. From the largest value,
    // adding even 1 would wrap to 0 and end at the floor instead of the cap.
    t = uint64_t{1} << 63;
  } else {
    t = static_cast<uint64_t>(sum);
  }
  const uint64_t per_request =
      wireless ? kInFlightCostWirelessMs : kInFlightCostWiredMs;
  t += queue_length * per_request;
  KLOG(6) << "[Signal] size = " << size << ", rate = " << rate
          << " trimmed rate = " << rate << ", timeout = " << t;
  // Clamped last, so the queue cost cannot push the result past the cap.
  if (t < floor)
    t = floor;
  if (t > cap)
    t = cap;
  return t;
}

uint64_t SignalPacketStatistics::GetTimeout(uint64_t size,
                                            uint64_t queue_length) {
  // Reads the atomics and not the records, hence no main-thread check here.
  return EstimateTimeout(rate_.load(std::memory_order_relaxed),
                         last_receive_time_.load(std::memory_order_relaxed),
                         NowMs(), IsWirelessNetWork(), size, queue_length);
}

const PacketStatInfo& SignalPacketStatistics::GetStatistics(
    const std::string& msg_id) {
  // Shared result for a wrong thread, an empty id or an unknown one, so callers get a reference in
  // every case.
  static const PacketStatInfo kEmpty;
  if (!base::IsInMainThread() || msg_id.empty())
    return kEmpty;
  auto it = records_.find(msg_id);
  if (it == records_.end()) {
    KLOG(1) << "[Signal] id = " << msg_id;
    return kEmpty;
  }
  // Refers into records_, so it must not be held across later sends, which may drop the record.
  return it->second;
}

void SignalPacketStatistics::UpdateCongestion(bool congested) {
  if (congested) {
    // Each congested call also overwrites the time: calls at 100, 200 and 300 leave a count of 3
    // and a time of 300.
    congestion_count_.fetch_add(1);
    congestion_time_.store(NowMs());
  } else {
    congestion_count_.store(0);
    congestion_time_.store(0);
  }
}

void SignalPacketStatistics::ReportConnectedAfterCongestion() {
  const int64_t count = congestion_count_.load();
  // The values are read but not cleared. This has to run before UpdateCongestion(false), which
  // zeroes the count and would leave nothing to report.
  if (count <= 0)
    return;
  utils::ReportQualityEvent(
      "kevda_connected_after_congestion",
      {{"congestion_cost_time", std::to_string(congestion_time_.load())},
       {"congestion_count", std::to_string(count)}});
}

void SignalPacketStatistics::Report(const std::string& cost_time,
                                    const std::string& msg_id,
                                    const std::string& message,
                                    const std::string& cmd,
                                    int64_t result) {
  // A copy, independent of the record's lifetime. Off the main thread, or once the record is
  // dropped, the event still goes out with the empty record's values.
  const PacketStatInfo info = GetStatistics(msg_id);
  utils::ReportParams params{
      {"MV501", std::to_string(result)},
      {"MV502", message},
      {"MV503", cmd},
      {"MV504", cost_time},
      {"MV505", msg_id},
      {"MV506", std::to_string(info.send_pkg_size)},
      {"MV507", std::to_string(info.receive_pkg_size)},
      {"MV508", FloatText(info.rtt)},
      {"MV509", std::to_string(info.timeout)},
      {"MV510", FloatText(info.rate)},
      {"MV511", std::to_string(info.queue_length)},
      {"MV512", std::to_string(info.send_pkg_size + info.receive_pkg_size)},
  };
  AddHost(params, "MV513");
  auto network = util::networkinfo::GetActiveNetworkInfo();
  // Without network info both network fields are sent as 0.
  params["MV514"] = std::to_string(
      network ? static_cast<int32_t>(network->GetNetworkType()) : 0);
  params["MV515"] = std::to_string(network ? network->GetIPStack() : 0);
  // Logs the already formatted values, so it must come before params is moved into the report.
  KLOG(6) << "[Signal] [Packet Report] msg_id:" << msg_id << ",cmd [" << cmd
          << "], ret:" << result << " cost_time:" << cost_time
          << " rtt:" << params["MV508"] << " timeout:" << params["MV509"]
          << " total_size:" << params["MV512"] << " rate:" << params["MV510"]
          << " queue_length:" << params["MV511"]
          << " receive_pkg_size:" << params["MV507"]
          << " send_pkg_size:" << params["MV506"] << " message:" << message;
  utils::ReportQualityEvent("kevda_packet_report_event", std::move(params));
}

void SignalPacketStatistics::PushReport(const std::string& msg_id,
                                        const std::string& cmd,
                                        uint64_t size) {
  KLOG(6) << "[Signal] [Packet Report] msg_id:" << msg_id << ", cmd[" << cmd
          << "], size:" << size;
  // A push answers no request and so has no record; the caller supplies its size.
  utils::ReportQualityEvent(
      "kevda_push_packet_report_event",
      {{"MV501", cmd}, {"MV502", msg_id}, {"MV503", std::to_string(size)}});
}

}  // namespace kevda::signal
