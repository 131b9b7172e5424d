// The single door through which every part of the program reports an
// analytics event. Callers pay a short lock, one copy and one move into a
// reused slot of the reporter's queue; the file looper takes the queue a
// batch at a time and samples each event, gives it a unique id, key-checks
// it, merges the default parameters and hands it to the platform sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/callback.h"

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

  // A reporter of its own with `sink`; Instance makes the process's one so
  // with the desktop sink.
  static std::shared_ptr<EventReporter> Create(
      std::unique_ptr<PlaformAnalytics> sink);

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
  friend class EventReporterTestPeer;
  // The process state; touched on callers' threads only through these
  // atomics, everything else of it lives on the file looper.
  static std::atomic<EventParams*>& DefaultParams();
  static std::atomic<bool>& Stopped();
  static SampleCheck& CurrentSampleCheck();

  explicit EventReporter(std::unique_ptr<PlaformAnalytics> sink);

  // One call in the order the reporter was called: an event, or the work
  // of another call (defaults, identity, sampling) that later events must
  // see.
  struct Queued {
    event_reporter::EventType type = event_reporter::kBusinessEvent;
    std::string event_name;
    EventParams params;
    base::OnceClosure task;
  };
  // Filled by any thread, emptied a batch at a time on the file looper. The
  // slots are kept and assigned again, so that a steady flow of reports
  // allocates nothing for the slot or for a name that fits the last one's.
  struct Queue {
    // Recursive: a drain that the file looper refuses (none, or quitting)
    // is freed inside the post, under this lock, and empties the queue.
    std::recursive_mutex mutex;
    std::vector<Queued> slots;  // [0, used) waiting
    size_t used = 0;
    std::vector<Queued> batch;          // file looper only
    std::vector<unsigned char> random;  // file looper only: the batch's ids
  };

  void ReportEvent(event_reporter::EventType type,
                   const std::string& event_name,
                   EventParams&& params);
  // Queues `task`, run on the file looper after everything queued before.
  void Enqueue(base::OnceClosure task);
  // Takes a slot of the queue; posts the drain when it is the batch's first.
  template <typename Fill>
  void EnqueueWith(Fill fill);
  // Owned by a posted drain: when the drain is freed without having run
  // (refused, or dropped by a quitting looper), what it would have taken is
  // dropped too, as those calls' own tasks were, and the next call posts a
  // drain again.
  struct DrainTicket {
    explicit DrainTicket(std::shared_ptr<Queue> q) : queue(std::move(q)) {}
    DrainTicket(DrainTicket&&) = default;
    ~DrainTicket();
    std::shared_ptr<Queue> queue;
    bool ran = false;
  };

  static void Drain(const std::shared_ptr<Queue>& queue,
                    const std::weak_ptr<EventReporter>& weak);
  void Deliver(event_reporter::EventType type,
               const std::string& event_name,
               EventParams params,
               const char* unique_id);

  std::weak_ptr<EventReporter> weak_this_;
  std::unique_ptr<PlaformAnalytics> sink_;
  const std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

// What a log line may show of the parameter `value` under `key`.
std::string EventParamForLog(const std::string& key, const std::string& value);

// Fills the runtime's reporter slots.
void RegisterEventReporterHooks();

}  // namespace kevda
