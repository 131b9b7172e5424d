// The hub's log: each call becomes one line, "<level tag> | <tag> |
// <function> | <line> | <message>", handed with its level to the sink the
// host installs. Lines go nowhere while no sink is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pallox/core/pallox_protocols.h"

class PalloxLoggerImpl : public MORVLogProtocol {
 public:
  using Sink = std::function<void(int32_t level, const std::string& line)>;

  // The one logger; every call sets the level floor back to 0.
  static std::shared_ptr<PalloxLoggerImpl> GetInstance();

  // Set while the hub is being set up, before hub work runs.
  void setLogCallback(Sink sink);
  void log(int32_t level,
           std::string tag,
           const char* file,
           const char* function,
           int32_t line,
           std::string message) override;
  void setLevel(int32_t level) override;

  int32_t minLevel() const { return minLevel_; }

 private:
  std::atomic<int32_t> minLevel_{0};
  std::shared_ptr<const Sink> sink_;
};
