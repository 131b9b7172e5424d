// Tests only: the identity library forgotten between cases, another folder
// to take it from, and the USKey preparation made again.
#pragma once

#include <cstring>
#include <mutex>
#include <string>

#include "kevda/services/lorvid/lorvid_sdk/lorvid_binding.h"

namespace kevda {

class LorvidLibraryTestPeer {
 public:
  // Forgets the library, the start and the record.
  static void Reset() {
    LorvidLibrary& library = LorvidLibrary::Instance();
    std::scoped_lock lock(library.init_mutex_, library.record_mutex_,
                          library.module_mutex_);
    library.initialised_.store(false);
    library.module_ = nullptr;  // kept loaded: its threads may still be ending
    std::memset(&library.record_, 0, sizeof(library.record_));
    library.app_key_.clear();
  }
  // The folder GetLorvidDllDir answers; empty: kevda's own again.
  static void SetDllDir(const std::string& folder) {
    LorvidProcessState& state = LorvidProcessState::Get();
    std::lock_guard lock(state.dir_mutex);
    state.dll_dir = folder;
  }
  // The USKey preparation runs again on the next query.
  static void ResetUSKeyPreparation() {
    LorvidProcessState& state = LorvidProcessState::Get();
    std::lock_guard lock(state.prepare_mutex);
    state.prepared.store(false);
  }
};

}  // namespace kevda
