/*
 * Gathers lag from page messages and posts it as a JSON report on each tick of a repeating timer.
 * StartLagMetricReport fixes the product id and the URL, subscribes to version and login changes,
 * and starts the timer; the object must already be owned by a shared_ptr then, because the
 * callbacks reach it through weak_from_this(). UpdateLagInfo adds to the total between ticks, and
 * a tick takes the total, builds the body and sends it. While the window is hidden, ticks leave
 * the total where it is.
 */
#include "kevda/services/performance/lag_metric_report.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/timer.h"
#include "kevda/cgi/http_request.h"
#include "kevda/services/common/common_config.h"
#include "kevda/util/net_settings.h"
#include "util/crypto/crypto.h"
#include "util/deviceinfo/device_info.h"
#include "util/time/time_util.h"

namespace kevda {

namespace {

constexpr char kListenerName[] = "lag_metric_callback";
constexpr int32_t kHttpOk = 200;
// The ids the lag-monitoring service knows this application by; fixed for
// the product, unlike the host, which each deployment names.
constexpr char kReleaseProductId[] = "3d91e2f04a";
constexpr char kDevelopmentProductId[] = "7e3c9d52b8";

using base::json::JsonValue;

JsonValue Int(int64_t value) {
  return JsonValue(value);
}

}  // namespace

LagMetricReport::LagMetricReport()
    : request_scope_(cgi::MakeHttpRequestScope()) {
  // The empty argument makes BuildAppVersion read the configured version, so the service has one
  // before the first update arrives.
  app_version_ = BuildAppVersion(std::string());
}

LagMetricReport::~LagMetricReport() {
  // The timer is held by a shared_ptr, so dropping this reference alone need not end it; it is
  // stopped explicitly first.
  if (timer_)
    timer_->Stop();
  timer_.reset();
  request_scope_.reset();
}

// A version passed in wins over the configured one, and "1.0.0" is used when both are empty. For
// example "2.3.0" with the branch "feature\x/y" gives "2.3.0(feature_x_y)", and with nothing
// configured an empty argument gives "1.0.0(local)".
std::string LagMetricReport::BuildAppVersion(const std::string& version) {
  Config* config = Config::Instance();
  std::string text = version;
  if (text.empty())
    text = config->GetStringConfig("dkey_app_full_version");
  if (text.empty())
    text = "1.0.0";
  std::string branch = config->GetStringConfig("dkey_vorn_branch");
  if (branch.empty())
    branch = "local";
  std::replace(branch.begin(), branch.end(), '\\', '_');
  std::replace(branch.begin(), branch.end(), '/', '_');
  return text + "(" + branch + ")";
}

void LagMetricReport::InitReportConfig() {
  const utils::LagReportSettings settings = utils::GetNetSettings().lag_report;
  // Only the exact text "true" selects the development ids; "TRUE" or an empty value counts as a
  // release build.
  const bool dev =
      Config::Instance()->GetStringConfig("dkey_has_devtools") == "true";
  product_id_ = dev ? kDevelopmentProductId : kReleaseProductId;
  bundle_id_ = dev ? settings.bundle_id_dev : settings.bundle_id;
  // Cleared first so that a second start without a host does not keep the earlier URL. DoReport
  // takes the empty string as "do not send".
  report_url_.clear();
  if (!settings.host.empty())
    report_url_ =
        "https://" + settings.host + "/v1/" + product_id_ + "/upload-json";
}

void LagMetricReport::StartLagMetricReport() {
  InitReportConfig();
  // The callbacks hold no strong reference: one in the timer's callback would form a cycle with
  // timer_ and keep the object alive. Each callback locks the pointer and does nothing once the
  // object is gone.
  std::weak_ptr<LagMetricReport> weak = weak_from_this();
  Config* config = Config::Instance();
  config->SubscribeStringConfigUpdate(
      "dkey_app_full_version", kListenerName, [weak](std::string_view value) {
        if (auto self = weak.lock())
          self->app_version_ = BuildAppVersion(std::string(value));
      });
  config->SubscribeLoginStatusUpdate(
      kListenerName, [weak](LoginStatus status, std::string_view user_id) {
        auto self = weak.lock();
        if (!self)
          return;
        // A logout changes nothing: later reports keep the last user.
        if (status == LoginStatus::kLoggedIn && !user_id.empty())
          self->account_id_ = std::string(user_id);
      });
  // A repeated start replaces the earlier timer, so two of them never report side by side.
  if (timer_)
    timer_->Stop();
  timer_ = base::threading::CreateTimer(
      base::threading::LooperThread::MainLooper(),
      [weak] {
        if (auto self = weak.lock())
          self->OnTimer();
      },
      FROM_HERE);
  timer_->Start(interval_ms_, /*repeat=*/true);
}

void LagMetricReport::SetReportInterval(uint64_t interval_ms) {
  // Zero has to be replaced before the lower limit is applied, or it would become 1000 ms instead
  // of the default 1800000.
  if (interval_ms == 0)
    interval_ms = kReportIntervalMs;
  interval_ms = std::max(interval_ms, kMinReportIntervalMs);
  // Being told the same period again must not restart the timer; otherwise frequent repeats could
  // put off the next report forever.
  if (interval_ms == interval_ms_)
    return;
  KLOG(6) << "lag report period: " << interval_ms << " ms";
  interval_ms_ = interval_ms;
  // Before the service is started only the value is stored, and StartLagMetricReport uses it
  // later.
  if (timer_ && timer_->IsRunning())
    timer_->Start(interval_ms_, /*repeat=*/true);
}

void LagMetricReport::UpdateLagInfo(const std::string& msg_type,
                                    const std::string& value) {
  if (msg_type == "longtask") {
    // A long task counts as a sign that the window is visible, even if its value is rejected
    // below. It therefore also undoes an earlier "hidden".
    visible_ = true;
    // Anything but digits is dropped without a log line, such as "-3" or "12.5"; from_chars alone
    // would accept the "12" of the latter. An empty value passes this test, since all_of is true
    // for an empty range, and is caught below.
    if (!std::all_of(value.begin(), value.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
      return;
    int64_t lag = 0;
    auto [end, ec] =
        std::from_chars(value.data(), value.data() + value.size(), lag);
    // With only digits left, a failed conversion of a non-empty value means that it does not fit
    // into int64_t.
    if (value.empty() || ec != std::errc()) {
      KLOG(3) << (value.empty() ? "empty lag time" : "lag time out of range")
              << " " << value;
      return;
    }
    if (lag > 0) {
      lag_total_.fetch_add(lag);
    } else {
      // Only zero gets here, because a minus sign has already been turned away above.
      KLOG(3) << "lag time is not bigger than zero" << value;
    }
    return;
  }
  if (msg_type == "visibility") {
    if (value == "show") {
      visible_ = true;
    } else if (value == "hidden") {
      visible_ = false;
    } else {
      KLOG(3) << "unknow msg value:" << msg_type << " value:" << value;
    }
    return;
  }
  KLOG(3) << "unknow msg type:" << msg_type << " value:" << value;
}

void LagMetricReport::OnTimer() {
  // Returns before the total is taken, so lag gathered up to now waits for the first tick after
  // the window is visible again.
  if (!visible_)
    return;
  // Taken whole before the report is built: lag added from now on belongs
  // to the next period.
  const int64_t hitches = lag_total_.exchange(0);
  DoReport(account_id_, static_cast<int64_t>(interval_ms_), hitches);
}

// The caller has already emptied the total, so when there is no URL, the lag passed in is
// discarded as well.
void LagMetricReport::DoReport(const std::string& account_id,
                               int64_t total_duration_ms,
                               int64_t hitches_ms) {
  if (report_url_.empty()) {
    // The settings are read once per run, so no later report could go
    // either: say so once instead of dropping every period unseen.
    if (!told_no_host_) {
      told_no_host_ = true;
      KLOG(3) << "lag report not sent: the network settings name no "
                 "lag-monitoring host (lag_report.host); no lag report is "
                 "sent in this run";
    }
    return;
  }
  auto request =
      cgi::HttpRequestBuilder()
          .SetUrl(report_url_)
          .SetMethod(cgi::Method::kPost)
          .AddHeader("Content-Type", "application/json;charset=UTF-8")
          .AddHeader("connection", "keep-alive")
          .SetBody(BuildReportBody(account_id, total_duration_ms, hitches_ms))
          .Build();
  KLOG(6) << "lag report sent, hitches_ms: " << hitches_ms
          << ", total_ms: " << total_duration_ms;
  // Not retried: a lost period's lag is not added to the next period,
  // whose report would then count more blocked time than it lasted.
  request_scope_->SendRequest(
      std::move(request),
      [](const cgi::HttpResponse& response) {
        // The callback uses nothing of this object, so it needs no weak pointer and may run after
        // the service has been destroyed.
        if (response.status_code != kHttpOk)
          KLOG(3) << "event request failed, http code ->"
                  << response.status_code;
      },
      nullptr);
}

std::string LagMetricReport::BuildReportBody(const std::string& account_id,
                                             int64_t total_duration_ms,
                                             int64_t hitches_ms) const {
  const int64_t now = util::time::GetTimestampMsec();
  const int64_t d = total_duration_ms;
  const int64_t h = hitches_ms;
  // The part of the period that was not blocked, in milliseconds: 1800000 with 300 of lag gives
  // 1799700. Lag can exceed the period, for instance when it was kept over hidden ticks, and the
  // count then stays at 0 instead of going negative.
  const int64_t refresh = d > h ? d - h : 0;

  JsonValue resource(base::json::kJsonObject);
  resource.SetJsonObject("hardware_os", JsonValue("windows"));
  resource.SetJsonObject("os_version",
                         JsonValue(util::deviceinfo::GetOSVersion()));
  resource.SetJsonObject("model",
                         JsonValue(util::deviceinfo::GetDeviceModel()));
  resource.SetJsonObject("unique_id",
                         JsonValue(util::deviceinfo::GetUniqueDeviceId()));
  resource.SetJsonObject("account_id", JsonValue(account_id));

  // Both arrays hold a single element, since the whole period is reported as one stage; each
  // repeats a figure that the metric also carries as a plain number.
  JsonValue refresh_count(base::json::kJsonArray);
  refresh_count.AddaJsonObject(Int(refresh));
  JsonValue refresh_duration(base::json::kJsonArray);
  refresh_duration.AddaJsonObject(Int(d));
  JsonValue metric(base::json::kJsonObject);
  metric.SetJsonObject("stage", JsonValue("all_stage"));
  metric.SetJsonObject("total_duration", Int(d));
  metric.SetJsonObject("hitches_duration", Int(h));
  metric.SetJsonObject("suspend_duration", Int(h));
  // Marks the beginning of the period, not the moment of sending, and is in milliseconds, whereas
  // event_time below is in whole seconds.
  metric.SetJsonObject("timestamp", Int(now - d));
  metric.SetJsonObject("total_refresh_count", Int(refresh));
  metric.SetJsonObject("refresh_count", std::move(refresh_count));
  metric.SetJsonObject("refresh_duration", std::move(refresh_duration));
  JsonValue metrics(base::json::kJsonArray);
  metrics.AddaJsonObject(std::move(metric));
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("metrics", std::move(metrics));

  JsonValue root(base::json::kJsonObject);
  root.SetJsonObject("product_id", JsonValue(product_id_));
  root.SetJsonObject("event_time", Int(now / 1000));
  root.SetJsonObject("base_type", JsonValue("looper"));
  root.SetJsonObject("sub_type", JsonValue("looper_metric"));
  root.SetJsonObject("app_version", JsonValue(app_version_));
  root.SetJsonObject("sdk_version", JsonValue("1.0.23"));
  root.SetJsonObject("bundle_id", JsonValue(bundle_id_));
  // Drawn anew for each body, so two reports from the same device differ here; the device itself
  // is named by unique_id.
  root.SetJsonObject("client_identify",
                     JsonValue(util::crypto::RandomBytes(16)));
  root.SetJsonObject("platform", JsonValue("Windows"));
  root.SetJsonObject("Resource", std::move(resource));
  root.SetJsonObject("Body", std::move(body));
  return root.ToStyledString();
}

}  // namespace kevda
