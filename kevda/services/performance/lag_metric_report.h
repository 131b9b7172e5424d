// Adds up how long the pages were blocked by long tasks and sends the total
// every period (30 minutes unless the service is told another), while the
// window is visible, to the lag-monitoring service whose host the network
// settings name ("lag_report"; without one nothing is sent, and the first
// report says so in the log). Main looper only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace base::threading {
class Timer;
}  // namespace base::threading

namespace kevda {

namespace cgi {
class HttpRequestScope;
}  // namespace cgi

class LagMetricReport : public std::enable_shared_from_this<LagMetricReport> {
 public:
  static constexpr uint64_t kReportIntervalMs = 1800000;
  // The shortest period taken: a report is one request to a remote service.
  static constexpr uint64_t kMinReportIntervalMs = 1000;

  LagMetricReport();
  virtual ~LagMetricReport();

  void StartLagMetricReport();
  void UpdateLagInfo(const std::string& msg_type, const std::string& value);
  // The period from now on (0: kReportIntervalMs; at least
  // kMinReportIntervalMs). A running timer that had another period starts
  // over with this one; the lag gathered so far stays for the next report.
  void SetReportInterval(uint64_t interval_ms);
  uint64_t report_interval_ms() const { return interval_ms_; }

  // "<version>(<branch>)" with '\' and '/' of the branch turned into '_'.
  static std::string BuildAppVersion(const std::string& version);
  // The report's JSON text (styled).
  std::string BuildReportBody(const std::string& account_id,
                              int64_t total_duration_ms,
                              int64_t hitches_ms) const;

  int64_t lag_total() const { return lag_total_.load(); }
  const std::string& account_id() const { return account_id_; }
  const std::string& app_version() const { return app_version_; }
  const std::string& report_url() const { return report_url_; }

 private:
  friend class PerformanceTestPeer;
  void InitReportConfig();
  void OnTimer();
  void DoReport(const std::string& account_id,
                int64_t total_duration_ms,
                int64_t hitches_ms);

  std::atomic<int64_t> lag_total_{0};
  std::shared_ptr<base::threading::Timer> timer_;
  uint64_t interval_ms_ = kReportIntervalMs;
  std::string app_version_;
  std::string product_id_;
  std::string bundle_id_;
  std::string account_id_;
  std::string report_url_;  // empty: nowhere to send
  bool visible_ = true;
  bool told_no_host_ = false;
  std::shared_ptr<cgi::HttpRequestScope> request_scope_;
};

}  // namespace kevda
