// The process-wide objects that exist from the library's load until process
// exit, for the exported view-model entries, the view-model adapters, the
// start-up and the log. Each is made on first use, so users in other files
// never see one unmade whatever the order of static initialisation; the
// library's load makes them all, in the order below.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace base::threading {
class Timer;
}  // namespace base::threading

namespace kevda {
class ViewModel;
}  // namespace kevda

namespace tv {

class IViewModelWrapper;

// Live view-model handle -> its view-model type id.
std::map<kevda::ViewModel*, int32_t>& ViewModelHandleTypes();
// View-model type id -> its adapter (not owned; adapters live as long as the
// process).
std::map<int32_t, IViewModelWrapper*>& ViewModelWrappers();

// What the build that produced the library says about itself.
struct BuildInfo {
  std::string branch;
  std::string job_id;
  std::string build_id;
  std::string commit;      // 40 hexadecimal digits, or empty
  std::string build_time;  // Unix seconds, decimal
  std::string build_number;
  std::string build_page;  // address of the build's page, or empty
};
const BuildInfo& GetBuildInfo();

// The timer that flushes the log; set by the library's start-up and cleared
// by its shut-down.
std::unique_ptr<base::threading::Timer>& LogFlushTimerSlot();

// The live view-model handles.
std::set<kevda::ViewModel*>& LiveViewModelHandles();

const std::string& EmptyString();

}  // namespace tv
