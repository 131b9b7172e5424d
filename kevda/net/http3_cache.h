// What this process and earlier ones learnt about HTTP/3: which hosts
// advertised it and until when, whether any server did, and the connection
// strategy's degrade state per degrade key with the time it was set. Kept in
// the store "http3_cache" of the global preferences directory, so that the
// knowledge outlives the process. No lock of its own: the strategy calls it
// under its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace base::zkv {
class ZKV;
}  // namespace base::zkv

namespace kevda::net {

class Http3Cache : public std::enable_shared_from_this<Http3Cache> {
 public:
  static constexpr char kStoreName[] = "http3_cache";
  static constexpr char kHostOutdatedSuffix[] =
      "http3_cache_host_outdated_time";
  static constexpr char kHasH3ServerKey[] = "http3_has_h3_server";
  static constexpr char kHasH3ServerOutdatedKey[] =
      "http3_cache_has_h3_server_outdated_time";
  static constexpr char kDegradeStateSuffix[] = "http3_degrade_state";
  static constexpr char kDegradeTimeSuffix[] = "http3_cache_degrade_state_time";

  // Seconds of the wall clock; tests give their own.
  using Clock = std::function<int64_t()>;

  // Opens the store in the global preferences directory; without one the
  // cache knows nothing and keeps nothing.
  explicit Http3Cache(Clock clock = nullptr);
  virtual ~Http3Cache();

  bool IsHostSupportH3(const std::string& host);
  bool HasH3Server();
  void UpdateHostSupportH3(const std::string& host, uint64_t max_age);
  void CacheDegradeState(const std::string& key, int32_t state);
  int32_t GetCachedDegradeState(const std::string& key);
  int64_t GetCachedDegradeTime(const std::string& key);

 private:
  uint64_t Now() const;

  Clock clock_;
  std::unique_ptr<base::zkv::ZKV> store_;
};

}  // namespace kevda::net
