#include "cppext/kevda_signpost.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/json/json_value.h"
#include "bridge/biz_model.h"
#include "launch_report/launch_report.h"

namespace tavelin::cppext {

namespace {

using base::json::JsonValue;

std::shared_mutex g_begins_mutex;
std::map<std::string, uint64_t> g_begins;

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
  {
    std::unique_lock<std::shared_mutex> lock(g_begins_mutex);
    g_begins[key] = launch_report::current_time_millis();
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
      begin = found->second;
  }
  uint64_t now = launch_report::current_time_millis();
  {
    std::unique_lock<std::shared_mutex> lock(g_begins_mutex);
    g_begins.erase(key);
  }
  launch_report::report_launch_trace(key + "_end", now - begin);
}

namespace testing {

void clear_signposts() {
  std::unique_lock<std::shared_mutex> lock(g_begins_mutex);
  g_begins.clear();
}

}  // namespace testing

}  // namespace tavelin::cppext
