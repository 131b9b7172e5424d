/*
 * Recognises repeated push ids with two overlapping generations: ids_ answers the lookups, while
 * second_generation_ holds the newer ids that survive once ids_ is full. Checks looks for a
 * repeat, applies the idle reset and then records the id through Add. No lock is taken, so calls
 * on one list must not overlap.
 */
#include "kevda/signal/channel_push_id_list.h"

#include "base/log/log_writer.h"
#include "kevda/util/report_util.h"
#include "util/time/time_util.h"

namespace kevda::signal {

ChannelPushIdList::ChannelPushIdList(std::function<uint64_t()> clock)
    : clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] { return static_cast<uint64_t>(util::time::GetTimestamp()); };
  }
}

bool ChannelPushIdList::Checks(const std::string& msg_id) {
  if (msg_id.empty())
    return false;
  if (ids_.count(msg_id)) {
    KLOG(1) << "[Signal] duplicated push packet id: " << msg_id;
    utils::ReportQualityEvent("kevda_push_packet_conflict",
                              {{"MV501", msg_id}});
    return true;
  }
  const uint64_t now = clock_();
  // A clock set back gives a huge difference and empties the filter too.
  if (last_check_ != 0 && now - last_check_ >= kIdleResetSeconds) {
    ids_.clear();
    second_generation_.clear();
  }
  last_check_ = now;
  Add(msg_id);
  return false;
}

void ChannelPushIdList::Add(const std::string& msg_id) {
  if (ids_.size() >= kCapacity) {
    // With ids 1 to 50 held, the second generation is 26 to 50; id 51 leaves 26 to 51 in ids_ and
    // starts a new generation.
    ids_ = std::set<std::string>(second_generation_.begin(),
                                 second_generation_.end());
    second_generation_.clear();
    ids_.insert(msg_id);
    second_generation_.push_back(msg_id);
  } else if (ids_.size() >= kCapacity / 2) {
    ids_.insert(msg_id);
    second_generation_.push_back(msg_id);
  } else {
    ids_.insert(msg_id);
  }
}

}  // namespace kevda::signal
