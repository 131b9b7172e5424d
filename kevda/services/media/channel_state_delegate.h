// How the call, speech-recognition and read-aloud controllers reach the
// audio/video channel the media service keeps the signed-in user in. The
// media service implements it; the controllers hold it weakly.
//
// Main looper only.
#pragma once

#include "base/threading/future.h"

namespace kevda {

class ChannelStateDelegate {
 public:
  virtual ~ChannelStateDelegate() = default;

  virtual bool IsChannelConnected() = 0;
  // Starts a new authorisation and join when the network is up and the
  // channel is neither connected nor being joined. True.
  virtual bool ReconnectIfNeeded() = 0;
  // Completes with true once the channel is connected: at once when it is.
  // Starts a join only when the channel has stopped for good (ended by the
  // service, refused, failed); one under way is waited for. A later call or
  // ResetJoinChannelFuture drops the earlier future, which then never
  // completes.
  virtual base::threading::Future<bool> JoinChannelIfNeeded() = 0;
  virtual void ResetJoinChannelFuture() = 0;
};

}  // namespace kevda
