// The long connection's filter of repeated pushes: the message ids of the
// latest pushes (between the last 26 and the last 50), forgotten as a whole
// after 50 idle hours.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace kevda::signal {

class ChannelPushIdList {
 public:
  static constexpr uint64_t kCapacity = 50;
  static constexpr uint64_t kIdleResetSeconds = 180000;

  // `clock` gives whole seconds; the base library's wall clock by default.
  explicit ChannelPushIdList(std::function<uint64_t()> clock = {});

  // True for a duplicate (logged and reported); an empty id never is and is
  // not recorded.
  bool Checks(const std::string& msg_id);

 private:
  void Add(const std::string& msg_id);

  std::function<uint64_t()> clock_;
  std::set<std::string> ids_;
  std::vector<std::string> second_generation_;
  uint64_t last_check_ = 0;
};

}  // namespace kevda::signal
