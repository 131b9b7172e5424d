// The single door through which every part of the program reports an
// analytics event. Callers pay one copy, one move and one post; on the file
// looper each event is sampled, given a unique id, key-checked, merged with
// the default parameters and handed to the platform sink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace kevda {

namespace event_reporter {
enum EventType : int32_t {
  kBusinessEvent = 0,
  kQualityEvent = 1,
  kVomrexEvent = 2,
};
}  // namespace event_reporter

using EventParams = std::unordered_map<std::string, std::string>;

// The platform's sink of merged events; called only on the file looper.
class PlaformAnalytics {
 public:
  virtual ~PlaformAnalytics() = default;
  virtual void SetLorvid36(const std::string& lorvid36) = 0;
  virtual void ReportBusinessEvent(const std::string& event_name,
                                   const EventParams& params) = 0;
  virtual void ReportQualityEvent(const std::string& event_name,
                                  const EventParams& params) = 0;
  virtual void ReportVomrexEvent(const std::string& event_name,
                                 const EventParams& params) = 0;
};

// True: the event is dropped. Sees the event's own parameters and the
// defaults, before anything is merged.
using SampleCheck = std::function<bool(const std::string& event_name,
                                       const EventParams& params,
                                       const EventParams& defaults)>;

class EventReporter {
 public:
  // The process's reporter, made on first call with the desktop sink, which
  // starts the analytics client; destroyed at the base library's teardown.
  static std::shared_ptr<EventReporter> Instance();

  // Tests only: a reporter of its own with `sink`.
  static std::shared_ptr<EventReporter> CreateForTest(
      std::unique_ptr<PlaformAnalytics> sink);
  // Tests only: the process state as at load (after a reporter's
  // destruction has cleaned it up).
  static void ResetProcessStateForTest();

  ~EventReporter();
  EventReporter(const EventReporter&) = delete;
  EventReporter& operator=(const EventReporter&) = delete;

  void ReportBusinessEvent(const std::string& event_name, EventParams&& params);
  void ReportQualityEvent(const std::string& event_name, EventParams&& params);
  void ReportVomrexEvent(const std::string& event_name, EventParams&& params);
  void SetDefaultParams(const std::string& key, const std::string& value);
  void SetLorvid36(const std::string& lorvid36);
  void SetSampleCheckInterceptor(SampleCheck check);

 private:
  explicit EventReporter(std::unique_ptr<PlaformAnalytics> sink);

  void ReportEvent(event_reporter::EventType type,
                   const std::string& event_name,
                   EventParams&& params);
  void Deliver(event_reporter::EventType type,
               const std::string& event_name,
               EventParams params);

  std::weak_ptr<EventReporter> weak_this_;
  std::unique_ptr<PlaformAnalytics> sink_;
};

// What a log line may show of the parameter `value` under `key`.
std::string EventParamForLog(const std::string& key, const std::string& value);

// Fills the runtime's reporter slots.
void RegisterEventReporterHooks();

}  // namespace kevda
