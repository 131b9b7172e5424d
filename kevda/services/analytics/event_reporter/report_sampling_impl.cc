/*
 * Turns a delivered JSON file into sampling rules and answers, per event, whether to drop it. A
 * resource notice names a directory; OnResLoaded posts the file's path to the file looper, where
 * LoadResource parses it into a fresh set that replaces the old one only on success. ShouldIgnore
 * picks a rate from the event's rule and leaves the verdict to ShouldIgnoreAtRate. The start hook
 * subscribes and installs ShouldIgnore as the reporter's interceptor; the stop hook takes both
 * back.
 */
#include "kevda/services/analytics/event_reporter/report_sampling_impl.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/gateway/network_res_service.h"
#include "util/crypto/crypto.h"

namespace kevda {

namespace {

constexpr char kResourceKey[] = "event_reporter_sampling_config";
constexpr char kFileName[] = "sampling_config.json";
// The rules are a few dozen lines; a larger file is not one of them.
constexpr uintmax_t kMaxFileBytes = 1024 * 1024;

// Anything but a number, quoted text such as "0" included, counts as 1.0, so a malformed rate
// keeps events rather than dropping them.
double RateOf(const base::json::JsonValue& value) {
  return value.IsInteger() || value.IsReal() ? value.AsReal() : 1.0;
}

}  // namespace

bool ParseSamplingConfig(std::string_view text, SamplingRules* rules) {
  base::json::JsonValue root;
  if (root.ParseFromJson(text.data(), text.size()) !=
      base::json::kJsonParseOk) {
    KLOG(1) << "report sampling update failed";
    return false;
  }
  rules->clear();
  // Valid JSON that is not an array still succeeds with no rules, so a file holding {} removes the
  // rules in use.
  if (!root.IsArray())
    return true;
  for (size_t i = 0; i < root.Size(); ++i) {
    const base::json::JsonValue& element = root[i];
    const std::string code = element["event_code"].IsString()
                                 ? element["event_code"].AsString()
                                 : std::string();
    const std::string dimension = element["sample_dimension"].IsString()
                                      ? element["sample_dimension"].AsString()
                                      : std::string();
    const double rate = RateOf(element["default_sample_rate"]);
    if (code.empty()) {
      KLOG(1) << "invalid params, do check.";
      // Stops rather than skips: elements before this one stay, later ones are not read, and the
      // function still returns true, so the shortened set replaces the old rules.
      break;
    }
    if (rules->count(code)) {
      KLOG(1) << "same event name please check the json file configuration";
    }
    // For a repeated code this is the rule already there: rate and dimension are overwritten,
    // while the filters below are appended after the earlier ones.
    SamplingRule& rule = (*rules)[code];
    rule.rate = rate;
    rule.sample_dimension = dimension;
    const base::json::JsonValue& filter = element["filter"];
    if (!filter.IsObject())
      continue;
    for (const auto& [key, values] : filter) {
      if (!values.IsObject())
        continue;
      for (const auto& [value, number] : values) {
        const double filter_rate = RateOf(number);
        rule.filters.push_back(
            {key, value, filter_rate < 1 ? filter_rate : 1.0});
      }
    }
  }
  return true;
}

// The rate is the share kept: u falls between 0 and 1 and the event is dropped when u exceeds the
// rate, so at 0.3 a u of 0.25 is kept and one of 0.8 dropped.
bool ShouldIgnoreAtRate(double rate, const std::string& dimension_value) {
  if (rate >= 1)
    return false;
  if (rate <= 0)
    return true;
  double u = 0;
  if (dimension_value.empty()) {
    // 64 random bits: a 32-bit number scaled by 2^-64 would keep everything.
    const uint64_t bits =
        (static_cast<uint64_t>(util::crypto::RandomNumber()) << 32) |
        util::crypto::RandomNumber();
    u = static_cast<double>(bits) * 0x1p-64;
  } else {
    // The remainder is at most 4294967294, so u stays below 1. Equal text gives an equal u, so
    // raising the rate only adds values to those already kept.
    u = static_cast<double>(util::crypto::HashString(dimension_value) %
                            4294967295ULL) /
        4294967295.0;
  }
  return u > rate;
}

std::shared_ptr<ReportSamplingImpl> ReportSamplingImpl::Create() {
  std::shared_ptr<ReportSamplingImpl> sampler(new ReportSamplingImpl());
  // The constructor cannot set this, as the owning shared_ptr exists only afterwards; left empty,
  // the lock in OnResLoaded's task would fail and no file would be loaded.
  sampler->weak_this_ = sampler;
  return sampler;
}

ReportSamplingImpl::~ReportSamplingImpl() = default;

void ReportSamplingImpl::Init() {
  NetworkResService* service = QueryNetworkResService();
  if (!service)
    return;
  subscription_id_ = service->SubscribeDynamicResource(
      kResourceKey,
      [this](const char* res_id, const char* path, const char* source_path,
             const char* md5, const char* file_extra) {
        OnResLoaded(res_id, path, source_path, md5, file_extra);
      },
      nullptr);
}

void ReportSamplingImpl::UnInit() {
  if (NetworkResService* service = QueryNetworkResService())
    service->UnSubscribeDynamicResource(kResourceKey, subscription_id_);
}

void ReportSamplingImpl::OnResLoaded(const char*,
                                     const char*,
                                     const char* source_path,
                                     const char*,
                                     const char*) {
  const std::string dir = source_path ? source_path : "";
  if (dir.empty()) {
    KLOG(1) << "res dir is empty.";
    return;
  }
  const std::string path = (std::filesystem::path(dir) / kFileName).string();
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    KLOG(3) << " res file not Exist: " << path;
    return;
  }
  KLOG(6) << "file_path -> " << path;
  if (auto looper = base::threading::LooperThread::FileLooper()) {
    // The weak pointer lets a queued load lapse if the sampler is destroyed first, instead of
    // keeping it alive.
    looper->PostTask(FROM_HERE, [weak = weak_this_, path] {
      if (auto self = weak.lock())
        self->LoadResource(path);
    });
  }
}

void ReportSamplingImpl::LoadResource(const std::string& file_path) {
  CHECK_ON_LOOPER(checker_, "LoadResource");
  KLOG(6) << "report sampling res file : " << file_path;
  std::error_code error;
  if (!std::filesystem::exists(file_path, error)) {
    KLOG(3) << " res file not Exist: " << file_path;
    return;
  }
  const uintmax_t size = std::filesystem::file_size(file_path, error);
  if (error || size > kMaxFileBytes) {
    KLOG(1) << "report sampling update failed";
    return;
  }
  std::ifstream in(file_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  SamplingRules rules;
  if (ParseSamplingConfig(text.str(), &rules))
    rules_ = std::move(rules);
}

bool ReportSamplingImpl::ShouldIgnore(const std::string& event_name,
                                      const EventParams& params,
                                      const EventParams& defaults) {
  CHECK_ON_LOOPER(checker_, "ShouldIgnore");
  auto rule = rules_.find(event_name);
  if (rule == rules_.end())
    return false;
  // The event's own value wins over a default even when it is empty; an empty dimension then means
  // a random draw.
  auto lookup = [&](const std::string& key) -> const std::string* {
    if (auto it = params.find(key); it != params.end())
      return &it->second;
    if (auto it = defaults.find(key); it != defaults.end())
      return &it->second;
    return nullptr;
  };
  double rate = rule->second.rate;
  for (const SamplingFilter& filter : rule->second.filters) {
    const std::string* value = lookup(filter.key);
    // The first matching filter replaces the rule's rate and does not scale it: with rate 0.2 and
    // a filter MV7=1 at 0, an event with MV7 "1" is dropped outright. A parameter found in neither
    // map matches no filter.
    if (value && *value == filter.value) {
      rate = filter.rate;
      break;
    }
  }
  std::string dimension;
  if (!rule->second.sample_dimension.empty()) {
    if (const std::string* value = lookup(rule->second.sample_dimension))
      dimension = *value;
  }
  return ShouldIgnoreAtRate(rate, dimension);
}

namespace {

std::mutex& SamplerMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<ReportSamplingImpl>& Sampler() {
  static auto* sampler = new std::shared_ptr<ReportSamplingImpl>();
  return *sampler;
}

// The lock covers only the shared pointer. Init and the reporter are called on a copy after its
// release, so neither runs under the mutex.
void StartEventSampling() {
  std::shared_ptr<ReportSamplingImpl> sampler;
  {
    std::lock_guard lock(SamplerMutex());
    if (!Sampler())
      Sampler() = ReportSamplingImpl::Create();
    sampler = Sampler();
  }
  sampler->Init();
  EventReporter::Instance()->SetSampleCheckInterceptor(
      [sampler](const std::string& name, const EventParams& params,
                const EventParams& defaults) {
        return sampler->ShouldIgnore(name, params, defaults);
      });
}

void StopEventSampling() {
  std::shared_ptr<ReportSamplingImpl> sampler;
  {
    std::lock_guard lock(SamplerMutex());
    sampler = Sampler();
  }
  if (!sampler)
    return;
  sampler->UnInit();
  EventReporter::Instance()->SetSampleCheckInterceptor(nullptr);
}

}  // namespace

void RegisterReportSamplingHooks() {
  RuntimeHooks& hooks = MutableRuntimeHooks();
  // Only empty slots are filled, so a hook set earlier stays and a second call changes nothing.
  if (!hooks.start_event_sampling)
    hooks.start_event_sampling = &StartEventSampling;
  if (!hooks.stop_event_sampling)
    hooks.stop_event_sampling = &StopEventSampling;
}

}  // namespace kevda
