// The implementation of the signpost service.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kevda/services/signpost/signpost_biz_service.h"

namespace kevda {

// Start-up marks: whether this start is the first since the session began,
// when the process was made, and the begin and end events of traced steps.
//
// Any thread: its flags and times are atomics and the trace is the
// process's, so it has no looper check.
class SignpostBizServiceImpl
    : public SignpostBizService,
      public std::enable_shared_from_this<SignpostBizServiceImpl> {
 public:
  void OnInit() override;
  void OnUnInit() override;

  void InitSignpostService() override;
  void UnInitSignpostService() override;
  void SetEnable(bool enable) override;
  bool GetEnable() override;
  void SetBeginEvent(const std::string& category,
                     const std::string& name,
                     uint32_t code) override;
  void SetEndEvent(const std::string& category,
                   const std::string& name,
                   uint32_t code) override;
  uint64_t GetProcessCreateTime() override;
  bool IsColdStartup() override;

 private:
  std::atomic<bool> enable_{true};
  std::atomic<bool> is_cold_startup_{false};
  std::atomic<uint64_t> process_create_time_{0};
};

}  // namespace kevda
