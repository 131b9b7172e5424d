#include "kevda/services/analytics/event_reporter/event_reporter.h"

#include <openssl/rand.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/log_mask.h"
#include "kevda/services/analytics/event_reporter/desktop_platform_monitor_impl.h"

namespace kevda {

namespace {

using event_reporter::EventType;

const char* KindWord(EventType type) {
  switch (type) {
    case event_reporter::kBusinessEvent:
      return "business";
    case event_reporter::kQualityEvent:
      return "quality";
    case event_reporter::kVomrexEvent:
      return "vomrex";
  }
  return "business";
}

// "^MV\d+$" without a regular expression engine, which would cost the file
// looper more than the rest of an event's work.
bool KeyNamedWell(const std::string& key) {
  if (key == "device_id")
    return true;
  if (key.size() < 3 || key[0] != 'M' || key[1] != 'V')
    return false;
  for (size_t i = 2; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9')
      return false;
  }
  return true;
}

// A unique id: 16 random bytes as 32 lower-case hex digits.
constexpr size_t kIdBytes = 16;

void HexId(const unsigned char* bytes, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < kIdBytes; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  out[2 * kIdBytes] = '\0';
}

void PostToFileLooper(base::OnceClosure task) {
  if (auto looper = base::threading::LooperThread::FileLooper())
    looper->PostTask(FROM_HERE, std::move(task));
}

std::mutex& InstanceMutex() {
  static std::mutex mutex;
  return mutex;
}
using InstanceCell = std::atomic<std::shared_ptr<EventReporter>>;

InstanceCell& InstanceSlot() {
  static auto* slot = new InstanceCell();
  return *slot;
}
bool g_instance_registered = false;

void ReleaseInstance(InstanceCell* slot) {
  std::shared_ptr<EventReporter> reporter = slot->exchange(nullptr);
  std::lock_guard lock(InstanceMutex());
  g_instance_registered = false;
}

}  // namespace

std::string EventParamForLog(const std::string& key, const std::string& value) {
  static const std::unordered_set<std::string_view> kIdentities = {
      "A1", "A2", "A3", "A153", "device_id"};
  // A value naming a file (the base library's events carry paths) would
  // name the user's folders.
  if (kIdentities.count(key) || IsIdentifyingKey(key) ||
      value.find('/') != std::string::npos)
    return MaskIdentifyingValue(value);
  return value;
}

std::shared_ptr<EventReporter> EventReporter::Instance() {
  // Every report asks for the reporter: after the first call only an atomic
  // load stands between the caller and its post.
  InstanceCell& slot = InstanceSlot();
  if (auto reporter = slot.load(std::memory_order_acquire))
    return reporter;
  std::lock_guard lock(InstanceMutex());
  std::shared_ptr<EventReporter> reporter = slot.load();
  if (!reporter) {
    // A reporter made after a teardown begins a new life of the process
    // state.
    if (!DefaultParams().load())
      DefaultParams() = new EventParams();
    Stopped() = false;
    reporter =
        Create(std::make_unique<event_reporter::DesktopPlatformMonitorImpl>());
    slot.store(reporter, std::memory_order_release);
  }
  if (!g_instance_registered) {
    g_instance_registered = true;
    base::RegisterScopeSingleton(&slot, &ReleaseInstance);
  }
  return reporter;
}

std::shared_ptr<EventReporter> EventReporter::Create(
    std::unique_ptr<PlaformAnalytics> sink) {
  std::shared_ptr<EventReporter> reporter(new EventReporter(std::move(sink)));
  reporter->weak_this_ = reporter;
  return reporter;
}

std::atomic<EventParams*>& EventReporter::DefaultParams() {
  static auto* params = new std::atomic<EventParams*>(new EventParams());
  return *params;
}

std::atomic<bool>& EventReporter::Stopped() {
  static auto* stopped = new std::atomic<bool>(false);
  return *stopped;
}

SampleCheck& EventReporter::CurrentSampleCheck() {
  static SampleCheck* check = new SampleCheck();
  return *check;
}

EventReporter::EventReporter(std::unique_ptr<PlaformAnalytics> sink)
    : sink_(std::move(sink)) {}

EventReporter::~EventReporter() {
  Stopped() = true;
  EventParams* defaults = DefaultParams().load();
  PostToFileLooper([defaults] {
    // A reporter made since then keeps the map it made.
    EventParams* expected = defaults;
    if (DefaultParams().compare_exchange_strong(expected, nullptr))
      delete defaults;
    if (!DefaultParams().load())
      CurrentSampleCheck() = nullptr;
  });
  sink_.reset();
}

void EventReporter::ReportBusinessEvent(const std::string& event_name,
                                        EventParams&& params) {
  ReportEvent(event_reporter::kBusinessEvent, event_name, std::move(params));
}

void EventReporter::ReportQualityEvent(const std::string& event_name,
                                       EventParams&& params) {
  ReportEvent(event_reporter::kQualityEvent, event_name, std::move(params));
}

void EventReporter::ReportVomrexEvent(const std::string& event_name,
                                      EventParams&& params) {
  ReportEvent(event_reporter::kVomrexEvent, event_name, std::move(params));
}

void EventReporter::ReportEvent(EventType type,
                                const std::string& event_name,
                                EventParams&& params) {
  if (!DefaultParams().load() || Stopped())
    return;
  EnqueueWith([&](Queued& slot) {
    slot.type = type;
    slot.event_name.assign(event_name);
    slot.params = std::move(params);
  });
}

void EventReporter::Enqueue(base::OnceClosure task) {
  EnqueueWith([&](Queued& slot) { slot.task = std::move(task); });
}

template <typename Fill>
void EventReporter::EnqueueWith(Fill fill) {
  Queue& queue = *queue_;
  std::lock_guard lock(queue.mutex);
  if (queue.used == queue.slots.size())
    queue.slots.emplace_back();
  fill(queue.slots[queue.used++]);
  // One drain per batch. It is posted under the lock, so that a caller's
  // later posts to the file looper run after its events, as they would had
  // each event been a task of its own.
  if (queue.used == 1) {
    PostToFileLooper(
        [ticket = DrainTicket(queue_), weak = weak_this_]() mutable {
          ticket.ran = true;
          Drain(ticket.queue, weak);
        });
  }
}

EventReporter::DrainTicket::~DrainTicket() {
  if (!queue || ran)
    return;
  std::vector<Queued> dropped;
  {
    std::lock_guard lock(queue->mutex);
    for (size_t i = 0; i < queue->used; ++i)
      dropped.push_back(std::move(queue->slots[i]));
    queue->used = 0;
  }
}

void EventReporter::Drain(const std::shared_ptr<Queue>& queue,
                          const std::weak_ptr<EventReporter>& weak) {
  size_t count = 0;
  {
    std::lock_guard lock(queue->mutex);
    // The waiting slots become the batch; the batch's old slots, with the
    // room their names had, take the next reports.
    queue->batch.swap(queue->slots);
    count = queue->used;
    queue->used = 0;
  }
  // The reporter's own work is skipped once it is gone; the other calls'
  // work decides that for itself, as it did when posted alone.
  std::shared_ptr<EventReporter> self = weak.lock();
  size_t events = 0;
  for (size_t i = 0; i < count; ++i)
    events += queue->batch[i].task ? 0 : 1;
  // The unique ids of the whole batch in one draw of the system generator
  // (each draw asks the process id, to notice a fork).
  if (self && events > 0) {
    queue->random.resize(events * kIdBytes);
    if (RAND_bytes(queue->random.data(),
                   static_cast<int>(queue->random.size())) != 1) {
      // Without a working system generator nothing random can be trusted.
      std::abort();
    }
  }
  size_t event = 0;
  for (size_t i = 0; i < count; ++i) {
    Queued& slot = queue->batch[i];
    if (slot.task) {
      base::OnceClosure task = std::move(slot.task);
      task();
      continue;
    }
    EventParams params = std::move(slot.params);
    slot.params.clear();
    if (!self)
      continue;
    char unique_id[kIdBytes * 2 + 1];
    HexId(&queue->random[kIdBytes * event++], unique_id);
    self->Deliver(slot.type, slot.event_name, std::move(params), unique_id);
  }
}

void EventReporter::Deliver(EventType type,
                            const std::string& event_name,
                            EventParams params,
                            const char* unique_id) {
  EventParams* defaults = DefaultParams().load();
  if (!defaults)
    return;
  const char* kind = KindWord(type);
  if (const SampleCheck& check = CurrentSampleCheck();
      check && check(event_name, params, *defaults)) {
    KLOG(6) << "report " << kind << " event_name[" << event_name
            << "] is ignored by sampling config.";
    return;
  }
  if (base::log::GetLogLevel() >= 6) {
    std::string line = "[analytics] report " + std::string(kind) +
                       " event_name [" + event_name + "] unique_id[" +
                       std::string(unique_id) + "]";
    for (const auto& [key, value] : params)
      line += ", [" + key + ":" + EventParamForLog(key, value) + "]";
    KLOG(6) << line;
  }
  if (type != event_reporter::kVomrexEvent) {
    for (const auto& [key, value] : params) {
      if (!KeyNamedWell(key)) {
        KLOG(1) << "[analytics] 事件[" << event_name << "]的key[" << key
                << "]命名格式错误请改名。";
      }
    }
  }
  for (const auto& [key, value] : *defaults) {
    auto [it, inserted] = params.insert_or_assign(key, value);
    if (!inserted) {
      KLOG(1) << "[analytics] "
              << "私参不能与公参重名，会被公参覆盖。 请将私参改名。";
    }
  }
  params["log_unique_id"] = unique_id;
  if (!sink_)
    return;
  switch (type) {
    case event_reporter::kBusinessEvent:
      sink_->ReportBusinessEvent(event_name, params);
      break;
    case event_reporter::kQualityEvent:
      sink_->ReportQualityEvent(event_name, params);
      break;
    case event_reporter::kVomrexEvent:
      sink_->ReportVomrexEvent(event_name, params);
      break;
  }
}

void EventReporter::SetDefaultParams(const std::string& key,
                                     const std::string& value) {
  if (Stopped())
    return;
  if (key.empty()) {
    KLOG(1) << "key is empty.";
    return;
  }
  Enqueue([weak = weak_this_, key, value] {
    KLOG(6) << "[analytics] set default param [" << key << "]:["
            << EventParamForLog(key, value) << "]";
    EventParams* defaults = DefaultParams().load();
    if (weak.lock() && defaults)
      (*defaults)[key] = value;
  });
}

void EventReporter::SetLorvid36(const std::string& lorvid36) {
  KLOG(6) << "set lorvid36 [" << MaskIdentifyingValue(lorvid36) << "]";
  if (Stopped())
    return;
  Enqueue([weak = weak_this_, lorvid36] {
    if (auto self = weak.lock(); self && self->sink_)
      self->sink_->SetLorvid36(lorvid36);
  });
}

void EventReporter::SetSampleCheckInterceptor(SampleCheck check) {
  Enqueue([check = std::move(check)] { CurrentSampleCheck() = check; });
}

}  // namespace kevda
