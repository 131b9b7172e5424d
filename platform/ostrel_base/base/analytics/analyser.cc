/*
 * Keeps one process-wide analyser and forwards raised events to it. Installing and raising may
 * happen on different threads: both touch the shared pointer only under the mutex, and events
 * raised while none is installed are dropped.
 */
#include "base/analytics/analyser.h"

#include <mutex>
#include <utility>

namespace base::analytics {
namespace {

// A function-local static is constructed on first use, so events raised during another file's
// static initialisation still find a working mutex.
std::mutex& InstalledMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Analyser>& Installed() {
  static std::shared_ptr<Analyser> analyser;
  return analyser;
}

}  // namespace

Analyser::Analyser() = default;
Analyser::~Analyser() = default;

// This and the methods below do nothing, so a plain Analyser accepts events and discards them.
void Analyser::LogEventWithProperties(const std::string&,
                                      std::map<std::string, std::string>&&) {}
void Analyser::LogEventWithPropertiesImmediately(
    const std::string&,
    std::map<std::string, std::string>&&) {}
void Analyser::LogEvent(const std::string&) {}
void Analyser::LogTimingEvent(const std::string&,
                              uint64_t,
                              std::map<std::string, std::string>&&) {}
void Analyser::LogCounter(const std::string&, int64_t) {}
void Analyser::LogError(const std::string&, int64_t, const std::string&) {}
void Analyser::SetCommonProperty(const std::string&, const std::string&) {}
void Analyser::SetUserId(const std::string&) {}
void Analyser::SetEnabled(bool) {}
void Analyser::Flush() {}

void InitializeOstrelLogEventReport(std::shared_ptr<Analyser> analyser) {
  std::shared_ptr<Analyser> previous;
  {
    std::lock_guard<std::mutex> lock(InstalledMutex());
    previous = std::exchange(Installed(), std::move(analyser));
  }
  // `previous` is released here, outside the lock, in case its destructor
  // raises an event itself.
}

void RaiseEvent(const std::string& name,
                std::map<std::string, std::string> properties) {
  std::shared_ptr<Analyser> analyser;
  {
    std::lock_guard<std::mutex> lock(InstalledMutex());
    // The copy keeps the analyser alive if another thread replaces it meanwhile, and lets the call
    // run unlocked; an analyser that raises an event itself would otherwise deadlock.
    analyser = Installed();
  }
  if (analyser)
    analyser->LogEventWithProperties(name, std::move(properties));
}

}  // namespace base::analytics
