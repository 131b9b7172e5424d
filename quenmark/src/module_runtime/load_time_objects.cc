#include "quenmark/src/module_runtime/load_time_objects.h"

#include "base/threading/timer.h"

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
  static const BuildInfo info{
      TAVELIN_BUILD_BRANCH, TAVELIN_BUILD_JOB_ID, TAVELIN_BUILD_ID,
      TAVELIN_BUILD_COMMIT, TAVELIN_BUILD_TIME,   TAVELIN_BUILD_NUMBER,
      TAVELIN_BUILD_PAGE,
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
