// The signpost service (business service 15): the running process's
// creation time, whether this start is the first one since the user logged
// in (a cold start), and trace sections passed to the base library's trace
// facility while enabled.
//
// The cold-start marker is a file named like the marker atom in
// $XDG_RUNTIME_DIR, made with O_EXCL: the first process that makes it is the
// cold start, and the directory (with the marker) ends with the login.
// Members are atomic: any thread may call.
#pragma once

#include <cstdint>
#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

class SignpostBizService : public BizService {
 public:
  ~SignpostBizService() override = default;

  virtual void InitSignpostService() = 0;    // logs only
  virtual void UnInitSignpostService() = 0;  // logs only
  virtual void SetEnable(bool enable) = 0;
  virtual bool GetEnable() = 0;
  virtual void SetBeginEvent(const std::string& category,
                             const std::string& name,
                             uint32_t code) = 0;
  virtual void SetEndEvent(const std::string& category,
                           const std::string& name,
                           uint32_t code) = 0;
  // Milliseconds since 1970; 0 before OnInit.
  virtual uint64_t GetProcessCreateTime() = 0;
  virtual bool IsColdStartup() = 0;
};

// The marker's file name.
inline constexpr char kColdStartMarkerName[] =
    "Tavelin{DDC958A9-DAFD-4843-AAB7-E32CBE41B746}";

}  // namespace kevda
