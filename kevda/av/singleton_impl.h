// The members of kevda::av::Singleton, for the .cc file that instantiates a
// dispatcher's slot (template class Singleton<Dispatcher>;). Included by
// those files only.
#pragma once

#include "kevda/av/listener_base.h"
#include "kevda/util/scope_singleton_cell.h"

namespace kevda::av {

template <typename T>
base::ScopeSingletonContext Singleton<T>::cell_;

template <typename T>
T* Singleton<T>::GetInstance() {
  return ScopeSingletonOf<T>(cell_, &Singleton<T>::Release,
                             []() -> T* { return new T(); });
}

template <typename T>
T* Singleton<T>::GetInstanceIfExists() {
  ScopeCellLock lock(cell_);
  return static_cast<T*>(cell_.instance);
}

template <typename T>
void Singleton<T>::Release(void* cell) {
  auto& context = *static_cast<base::ScopeSingletonContext*>(cell);
  // Taken out under the flag, deleted outside it: a destructor that asks
  // for the slot again must not spin on its own flag.
  delete TakeScopeSingleton<T>(context);
}

}  // namespace kevda::av
