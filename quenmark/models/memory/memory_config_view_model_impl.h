// View-model type 50, the memory switch: shows whether memory is on and
// whether the store is full, turns it over on a click and follows every
// configuration change of kMemory. Used on kevda's main looper only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/variant/variant.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "quenmark/generated/memory/memory_type_models.h"
#include "quenmark/generated/memory/memory_view_models.h"

namespace tv::Memory {

class MemoryConfigViewModelImpl : public MemoryConfigViewModelStub {
 public:
  MemoryConfigViewModelImpl();
  ~MemoryConfigViewModelImpl() override;

 protected:
  void OnCreate() override;
  void OnDispose() override;
  void HandleOpenSwitch(OpenSwitchArgs&& args) override;
  void HandleGetMemoryConfig(GetMemoryConfigArgs&& args) override;

 private:
  std::optional<MemoryBizModelProxy> Client(const char* what);
  void OnMemoryConfigChangedEvent(
      const MemoryBizModelStub::MemoryConfigChangedEvent& event);
  // The click's request failed: the switch is usable again and shows what
  // it showed.
  void OnUpdateFailed();
  void MemorySwitchConfigReport(const std::string& splicing_code,
                                const base::variant::Variant* properties);

  std::unique_ptr<kevda::AsyncScope> async_scope_;
};

}  // namespace tv::Memory
