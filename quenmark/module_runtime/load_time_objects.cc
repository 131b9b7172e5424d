#include "quenmark/module_runtime/load_time_objects.h"

#include "base/threading/timer.h"
#include "tavelin/build_info.h"

namespace tv {

std::map<kevda::ViewModel*, int32_t>& ViewModelHandleTypes() {
  static std::map<kevda::ViewModel*, int32_t> handles;
  return handles;
}

std::map<int32_t, IViewModelWrapper*>& ViewModelWrappers() {
  static std::map<int32_t, IViewModelWrapper*> wrappers;
  return wrappers;
}

const BuildInfo& GetBuildInfo() {
  namespace build = tavelin::build_info;
  static const BuildInfo info{
      build::kBranch,    build::kJobId,       build::kBuildId,   build::kCommit,
      build::kBuildTime, build::kBuildNumber, build::kBuildPage,
  };
  return info;
}

std::unique_ptr<base::threading::Timer>& LogFlushTimerSlot() {
  // Deleted at exit if the shut-down left it set.
  static std::unique_ptr<base::threading::Timer> timer;
  return timer;
}

std::set<kevda::ViewModel*>& LiveViewModelHandles() {
  static std::set<kevda::ViewModel*> handles;
  return handles;
}

const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}

namespace {

// Made at load, in this order; destroyed at exit in the reverse order.
[[maybe_unused]] const bool g_made_at_load = [] {
  ViewModelHandleTypes();
  ViewModelWrappers();
  GetBuildInfo();
  LogFlushTimerSlot();
  LiveViewModelHandles();
  EmptyString();
  return true;
}();

}  // namespace

}  // namespace tv
