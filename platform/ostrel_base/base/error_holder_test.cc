/*
 * Checks that an overriding SetError is reached through a reference to the base, while the base
 * still stores the error and returns the code it replaced.
 */
#include "base/error_holder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

enum class ChannelError { kNone = 0, kTimeout = 3, kClosed = 7 };

// An owner that reacts to every new error and keeps the storage of the base.
class Channel : public ErrorHolder<ChannelError, std::mutex> {
 public:
  ChannelError SetError(ChannelError code,
                        const std::string& message) override {
    // The qualified call stores the error and avoids calling this override again. The base has
    // released its mutex on return, so the reaction runs outside the lock.
    ChannelError previous = ErrorHolder::SetError(code, message);
    seen.push_back(previous);
    return previous;
  }
  std::vector<ChannelError> seen;
};

TEST(ErrorHolderTest, KeepsTheLastErrorAndReturnsThePreviousCode) {
  Channel channel;
  EXPECT_EQ(channel.GetErrorCode(), ChannelError::kNone);
  EXPECT_EQ(channel.GetErrorMessage(), "");

  ErrorHolder<ChannelError, std::mutex>& holder = channel;
  EXPECT_EQ(holder.SetError(ChannelError::kTimeout, "no answer"),
            ChannelError::kNone);
  EXPECT_EQ(holder.SetError(ChannelError::kClosed, "closed by peer"),
            ChannelError::kTimeout);
  EXPECT_EQ(channel.GetErrorCode(), ChannelError::kClosed);
  EXPECT_EQ(channel.GetErrorMessage(), "closed by peer");
  // Holds the replaced codes, not the new ones: kTimeout replaced kNone, then kClosed replaced
  // kTimeout.
  EXPECT_EQ(channel.seen, (std::vector<ChannelError>{ChannelError::kNone,
                                                     ChannelError::kTimeout}));
}

}  // namespace
}  // namespace base
