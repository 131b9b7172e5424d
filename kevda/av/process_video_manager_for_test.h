// The process's video manager (made by the first case that needed it) lives
// for the rest of the program and keeps listening to the library's events:
// a case that raises a channel's connection of its own would have it add its
// send stream, and the case would hear of a stream it never made. Such a
// case takes the manager out of the dispatchers for its run and puts it back
// at its end. Both on the main looper.
#pragma once

#include <memory>

#include "kevda/av/event_dispatchers.h"
#include "kevda/av/video_manager.h"

namespace kevda::av::test {

class ProcessVideoManagerSetAside {
 public:
  void SetAside() {
    manager_ = VideoManager::GetInstanceIfExists();
    if (!manager_)
      return;
    ChannelEventDispatcher::GetInstance()->RemoveListener(manager_.get());
    StreamEventDispatcher::GetInstance()->RemoveListener(manager_.get());
    DeviceEventDispatcher::GetInstance()->RemoveListener(manager_.get());
  }

  void PutBack() {
    if (!manager_)
      return;
    ChannelEventDispatcher::GetInstance()->AddListener(manager_.get());
    StreamEventDispatcher::GetInstance()->AddListener(manager_.get());
    DeviceEventDispatcher::GetInstance()->AddListener(manager_.get());
    manager_.reset();
  }

 private:
  std::shared_ptr<VideoManager> manager_;
};

}  // namespace kevda::av::test
