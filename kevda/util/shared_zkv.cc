// The process-wide key-value store shared by every part of the library.
#include <atomic>
#include <memory>

#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "base/zkv/zkv.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/util/kevda_utils.h"
#include "util/file/file_util.h"

namespace kevda::utils {

namespace {

constexpr char kSharedZkvName[] = "kevda_shared_zkv";

class SharedZKV {
 public:
  explicit SharedZKV(std::shared_ptr<base::zkv::ZKV> store)
      : store_(std::move(store)) {
    KLOG(6) << "path = " << store_->path()
            << ", size = " << static_cast<uint64_t>(store_->size());
  }
  const std::shared_ptr<base::zkv::ZKV>& store() const { return store_; }

 private:
  std::shared_ptr<base::zkv::ZKV> store_;
};

// Made once; the spin flag guards making it, copying its store and its
// release at the end of the singleton scope (which may run on another
// thread while a caller copies).
std::atomic<SharedZKV*> g_holder{nullptr};
std::atomic_flag g_flag = ATOMIC_FLAG_INIT;

void Lock() {
  while (g_flag.test_and_set(std::memory_order_acquire)) {
  }
}
void Unlock() {
  g_flag.clear(std::memory_order_release);
}

void ReleaseHolder(void*) {
  Lock();
  delete g_holder.exchange(nullptr, std::memory_order_acq_rel);
  Unlock();
}

}  // namespace

std::shared_ptr<base::zkv::ZKV> GetSharedZkv() {
  Lock();
  SharedZKV* holder = g_holder.load(std::memory_order_acquire);
  if (!holder) {
    // Without the data directories the path would be relative to the working
    // directory; nothing is opened then.
    const std::string dir = GetGlobalPreferencesDirPath();
    if (!dir.empty()) {
      std::shared_ptr<base::zkv::ZKV> store = base::zkv::ZKV::Concurrent(
          util::file::MakeFilePath(dir, kSharedZkvName),
          base::zkv::ZKVVersionConfig::
              KeepOldVersionAndUseLatestVersionForNewFile());
      if (store) {
        holder = new SharedZKV(std::move(store));
        g_holder.store(holder, std::memory_order_release);
        base::RegisterScopeSingleton(static_cast<void*>(&g_holder),
                                     &ReleaseHolder);
      }
    }
  }
  std::shared_ptr<base::zkv::ZKV> store = holder ? holder->store() : nullptr;
  Unlock();
  return store;
}

}  // namespace kevda::utils
