/*
 * Turns advertised lifetimes into absolute expiry seconds in a persistent key-value store and
 * answers questions by comparing them with the clock. UpdateHostSupportH3 writes an expiry per
 * host and a shared one that it only ever raises; the two query methods read them back. A degrade
 * state is stored beside the time it was set, and judging its age is left to the caller. Without a
 * store, queries answer false or 0 and updates do nothing.
 */
#include "kevda/net/http3_cache.h"

#include "base/log/log_writer.h"
#include "base/zkv/zkv.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "util/file/file_util.h"
#include "util/time/time_util.h"

namespace kevda::net {

namespace {
constexpr char kTag[] = "quic_detect_log ";
}  // namespace

Http3Cache::Http3Cache(Clock clock) : clock_(std::move(clock)) {
  const std::string dir = GetGlobalPreferencesDirPath();
  if (dir.empty()) {
    KLOG(3) << kTag << "no preferences directory, h3 cache not kept";
    return;
  }
  store_ = base::zkv::ZKV::Concurrent(
      util::file::MakeFilePath(dir, kStoreName),
      base::zkv::ZKVVersionConfig::
          KeepOldVersionAndUseLatestVersionForNewFile());
}

Http3Cache::~Http3Cache() = default;

uint64_t Http3Cache::Now() const {
  return static_cast<uint64_t>(clock_ ? clock_() : util::time::GetTimestamp());
}

bool Http3Cache::IsHostSupportH3(const std::string& host) {
  if (!store_)
    return false;
  const uint64_t outdated =
      static_cast<uint64_t>(store_->GetInt64(host + kHostOutdatedSuffix, 0));
  if (outdated == 0)
    return false;
  const uint64_t now = Now();
  // The expiry second itself no longer counts: a record made at 1000 with max_age 3600 holds at
  // 4599 and has ended at 4600.
  if (now < outdated)
    return true;
  KLOG(3) << kTag << "host:" << host
          << " h3 record has outdated, current:" << now
          << " outdated:" << outdated;
  return false;
}

bool Http3Cache::HasH3Server() {
  if (!store_ || !store_->GetBool(kHasH3ServerKey, false))
    return false;
  const uint64_t now = Now();
  const uint64_t outdated =
      static_cast<uint64_t>(store_->GetInt64(kHasH3ServerOutdatedKey, 0));
  // A set flag without an expiry, or a clock at 0, proves nothing either way, so the answer is
  // false but the stored flag stays as it is.
  if (now == 0 || outdated == 0) {
    KLOG(1) << kTag << "invalid time:" << now
            << " h3_outdated_timestamp:" << outdated;
    return false;
  }
  if (outdated >= now)
    return true;
  KLOG(3) << kTag << "cached server h3 state has been outdated";
  // With the flag cleared, later calls return at the first check until UpdateHostSupportH3 sets it
  // again.
  store_->SetBool(kHasH3ServerKey, false);
  return false;
}

void Http3Cache::UpdateHostSupportH3(const std::string& host,
                                     uint64_t max_age) {
  if (!store_)
    return;
  const uint64_t outdated = Now() + max_age;
  store_->SetInt64(host + kHostOutdatedSuffix, static_cast<int64_t>(outdated));
  if (!store_->GetBool(kHasH3ServerKey, false))
    store_->SetBool(kHasH3ServerKey, true);
  // The shared expiry is the latest of those recorded: with 4600 stored, a host good until 1010
  // leaves it at 4600.
  if (static_cast<uint64_t>(store_->GetInt64(kHasH3ServerOutdatedKey, 0)) <
      outdated)
    store_->SetInt64(kHasH3ServerOutdatedKey, static_cast<int64_t>(outdated));
}

void Http3Cache::CacheDegradeState(const std::string& key, int32_t state) {
  if (!store_)
    return;
  store_->SetInt32(key + kDegradeStateSuffix, state);
  store_->SetInt64(key + kDegradeTimeSuffix, static_cast<int64_t>(Now()));
}

int32_t Http3Cache::GetCachedDegradeState(const std::string& key) {
  return store_ ? store_->GetInt32(key + kDegradeStateSuffix, 0) : 0;
}

int64_t Http3Cache::GetCachedDegradeTime(const std::string& key) {
  return store_ ? store_->GetInt64(key + kDegradeTimeSuffix, 0) : 0;
}

}  // namespace kevda::net
