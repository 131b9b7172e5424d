// View-model type 49, the memory list page: the user's memories in pages of
// 20, an editing mode with single and all selection, deletion of the
// selection or of one memory, and the deletions made on the search page.
// Used on kevda's main looper only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kevda/framework/mvvm/async_scope.h"
#include "quenmark/generated/memory/memory_type_models.h"
#include "quenmark/generated/memory/memory_view_models.h"

namespace tv::Memory {

class MemoryListViewModelImpl : public MemoryListViewModelStub {
 public:
  static constexpr int32_t kPageSize = 20;
  // The delete operation types of kMemory.
  static constexpr int32_t kDeleteAll = 1;
  static constexpr int32_t kDeleteAllExcept = 2;
  static constexpr int32_t kDeleteListed = 3;

  MemoryListViewModelImpl();
  ~MemoryListViewModelImpl() override;

 protected:
  void OnCreate() override;
  void OnDispose() override;
  void HandleAllSelect(AllSelectArgs&& args) override;
  void HandleSingleSelect(SingleSelectArgs&& args) override;
  void HandleDelete(DeleteArgs&& args) override;
  void HandleLoadMore(LoadMoreArgs&& args) override;
  void HandleSingleDelete(SingleDeleteArgs&& args) override;
  void HandleEnterEditingModel(EnterEditingModelArgs&& args) override;

  // A page of kMemory's answer appended to the rows (protected for the
  // page benchmark, which times this road alone).
  void OnMemoryListResult(
      const std::string& last_update_id,
      const MemoryBizModelStub::GetMemoryListResult& result);

 private:
  // The client and the scope for one use; empty (and logged) when kMemory is
  // unbound or the view model was disposed.
  std::optional<MemoryBizModelProxy> Client(const char* what);

  void SetMemoryLoading(MemoryLoadingType type);
  void ShowToast(MemoryToastType type, const std::string& message);
  uint32_t GetSelectedTotalCount(const std::vector<Memorydata>& list,
                                 uint32_t total,
                                 bool is_select_all) const;
  void UpdateMemoryList(std::vector<Memorydata> list,
                        uint32_t total_count,
                        bool is_select_all,
                        bool has_more);
  void GetMemoryList(const std::string& last_update_id);
  void SingleSelect(const std::string& memory_id);
  void OnDeleteResult(const std::vector<std::string>& selected,
                      const std::vector<std::string>& unselected,
                      int32_t type,
                      const MemoryBizModelStub::DeleteMemoryResult& result);
  void InitMemoryInfoUrl();
  void OnMemorySearchResultDeleteEvent(
      const MemoryBizModelStub::MemorySearchResultOnDeleteEvent& event);

  std::unique_ptr<kevda::AsyncScope> async_scope_;
  bool all_select_mode_ = false;
};

}  // namespace tv::Memory
