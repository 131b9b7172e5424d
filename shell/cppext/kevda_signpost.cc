/*
 * Times named sections between a begin call and an end call. Each call first tells the model, then
 * works on the shared tables under g_begins_mutex, and last reports a launch trace step. g_begins
 * finds a begin by its joined category and name, while g_begin_order lists the same keys by age,
 * so the two must change together under the writer lock. An end looks up its begin, reports the
 * time between them and removes it.
 */
#include "cppext/kevda_signpost.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/json/json_value.h"
#include "bridge/biz_model.h"
#include "launch_report/launch_report.h"
#include "log/shell_log.h"

namespace tavelin::cppext {

namespace {

using base::json::JsonValue;

// Pages may begin signposts they never end, under names of their choosing:
// the open begins are kept up to a bound, the oldest going first.
constexpr size_t kMaxOpenBegins = 256;
constexpr char kLogFile[] = "cppext/kevda_signpost";

struct Begin {
  uint64_t time = 0;
  uint64_t order = 0;  // when it was begun, among the open begins
};

std::shared_mutex g_begins_mutex;
std::map<std::string, Begin> g_begins;
std::map<uint64_t, std::string> g_begin_order;  // order -> key
// Raised before each use and left running by clear_signposts, so a later begin sorts after the
// earlier ones.
uint64_t g_next_order = 0;
bool g_drop_logged = false;

// Records a begin of `key` at `time`; holds the writer lock. Whether the
// oldest begin was dropped for it, the first time only.
bool RecordBegin(const std::string& key, uint64_t time) {
  // A key begun again gives up its old place first. If that entry stayed, a later drop would reach
  // it and erase the newer begin of the same key.
  auto found = g_begins.find(key);
  if (found != g_begins.end())
    g_begin_order.erase(found->second.order);
  const uint64_t order = ++g_next_order;
  g_begins[key] = Begin{time, order};
  g_begin_order[order] = key;
  bool first_drop = false;
  // With 256 keys open, a new key makes one pass here, and the lowest order number leaves both
  // maps. Beginning an open key again does not grow the map, so nothing is dropped.
  while (g_begins.size() > kMaxOpenBegins) {
    auto oldest = g_begin_order.begin();
    g_begins.erase(oldest->second);
    g_begin_order.erase(oldest);
    first_drop = !g_drop_logged;
    g_drop_logged = true;
  }
  return first_drop;
}

void TellModel(int method,
               const std::string& category,
               const std::string& name,
               uint64_t code) {
  JsonValue args(base::json::kJsonObject);
  args.SetJsonObject("category", JsonValue(category));
  args.SetJsonObject("name", JsonValue(name));
  args.SetJsonObject("code", JsonValue(code));
  (void)bridge::biz_model_call_json("kSignpost", method, args);
}

}  // namespace

void signpost_begin_event(const std::string& category,
                          const std::string& name,
                          uint64_t code) {
  TellModel(5, category, name, code);
  std::string key = category + "_" + name;
  bool first_drop = false;
  {
    std::unique_lock<std::shared_mutex> lock(g_begins_mutex);
    first_drop = RecordBegin(key, launch_report::current_time_millis());
  }
  if (first_drop) {
    log::shell_log(log::kWarn, kLogFile,
                   "too many open signposts, the oldest are dropped");
  }
  launch_report::report_launch_trace(key + "_begin", 0);
}

void signpost_end_event(const std::string& category,
                        const std::string& name,
                        uint64_t code) {
  TellModel(6, category, name, code);
  std::string key = category + "_" + name;
  uint64_t begin = 0;
  {
    std::shared_lock<std::shared_mutex> lock(g_begins_mutex);
    auto found = g_begins.find(key);
    if (found != g_begins.end())
      begin = found->second.time;
  }
  uint64_t now = launch_report::current_time_millis();
  {
    std::unique_lock<std::shared_mutex> lock(g_begins_mutex);
    // Looked up again because the lock was released in between: another thread may have ended or
    // dropped this begin, which would leave the earlier iterator invalid.
    auto found = g_begins.find(key);
    if (found != g_begins.end()) {
      g_begin_order.erase(found->second.order);
      g_begins.erase(found);
    }
  }
  launch_report::report_launch_trace(key + "_end", now - begin);
}

namespace testing {

void clear_signposts() {
  std::unique_lock<std::shared_mutex> lock(g_begins_mutex);
  g_begins.clear();
  g_begin_order.clear();
  g_drop_logged = false;
}

size_t open_signpost_count() {
  std::shared_lock<std::shared_mutex> lock(g_begins_mutex);
  return g_begins.size();
}

}  // namespace testing

}  // namespace tavelin::cppext
