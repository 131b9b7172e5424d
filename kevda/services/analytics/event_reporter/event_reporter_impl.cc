/*
 * Turns events of the base library into quality events of the program. A name found in the
 * compatibility table has its property keys replaced by the table's, and keys without a row are
 * left out; another name keeps its properties as they are. Both ways end in
 * utils::ReportQualityEvent with a name carrying the prefix, and the immediate variant takes the
 * same path.
 */
#include "kevda/services/analytics/event_reporter/event_reporter_impl.h"

#include <string_view>
#include <unordered_map>

#include "base/log/log_writer.h"
#include "kevda/util/report_util.h"

namespace kevda::event_reporter {

// No looper check: no state; it renames and hands events on from any thread.

namespace {

constexpr std::string_view kPrefix = "kevda_";

using KeyTable = std::unordered_map<std::string, std::string>;

const std::unordered_map<std::string, KeyTable>& CompatibilityTable() {
  // Made once on first use, only read after that, and never freed, so an event logged late in
  // process exit still finds it.
  static const auto* table = new std::unordered_map<std::string, KeyTable>{
      {"sqlite_exception", {{"action", "MV501"}, {"message", "MV502"}}},
      {"e#file_find_regex_error",
       {{"message", "MV501"}, {"file_name", "MV502"}}},
      {"download_error_status_code", {{"download_error_status_code", "MV501"}}},
  };
  return *table;
}

}  // namespace

EventParams EventReporterImpl::ConvertToCompatibleEventProperties(
    const std::string& name,
    const std::map<std::string, std::string>& properties) {
  const auto& table = CompatibilityTable();
  auto rows = table.find(name);
  if (rows == table.end()) {
    // LogEventWithProperties looks the name up first, so only a direct caller with a name outside
    // the table gets here.
    KLOG(1) << "NOTREACHED() hit.";
    return EventParams(properties.begin(), properties.end());
  }
  EventParams params;
  for (const auto& [key, value] : properties) {
    auto reported = rows->second.find(key);
    if (reported == rows->second.end()) {
      KLOG(1) << "Can not convert event:" << name << ",key:" << key;
      continue;
    }
    params.emplace(reported->second, value);
  }
  return params;
}

void EventReporterImpl::LogEventWithProperties(
    const std::string& name,
    std::map<std::string, std::string>&& properties) {
  // The lookup uses the name without the prefix: "sqlite_exception" matches, while
  // "kevda_sqlite_exception" would take the path below and keep its own keys.
  if (CompatibilityTable().count(name)) {
    utils::ReportQualityEvent(
        std::string(kPrefix) + name,
        ConvertToCompatibleEventProperties(name, properties));
    return;
  }
  KLOG(1) << "Use ReportQualityEvent instead:" << name;
  const std::string reported =
      name.starts_with(kPrefix) ? name : std::string(kPrefix) + name;
  utils::ReportQualityEvent(reported,
                            EventParams(properties.begin(), properties.end()));
}

void EventReporterImpl::LogEventWithPropertiesImmediately(
    const std::string& name,
    std::map<std::string, std::string>&& properties) {
  LogEventWithProperties(name, std::move(properties));
}

}  // namespace kevda::event_reporter
