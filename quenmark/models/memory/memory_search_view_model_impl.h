// View-model type 38, the memory search page: searches the user's memories
// 300 ms after the last change of the keyword, loads further pages of 20,
// refreshes, cancels, and deletes one found memory (the list page is told
// through kMemory). Used on kevda's main looper only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation_token.h"
#include "base/threading/timer.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "quenmark/generated/memory/memory_type_models.h"
#include "quenmark/generated/memory/memory_view_models.h"

namespace tv::Memory {

class MemorySearchViewModelImpl : public MemorySearchViewModelStub {
 public:
  static constexpr int32_t kPageSize = 20;
  static constexpr uint64_t kSearchDelayMs = 300;

  MemorySearchViewModelImpl();
  ~MemorySearchViewModelImpl() override;

 protected:
  void OnCreate() override;
  void OnDispose() override;
  void HandleSearch(SearchArgs&& args) override;
  void HandleLoadMore(LoadMoreArgs&& args) override;
  void HandleRefresh(RefreshArgs&& args) override;
  void HandleDeleteMemory(DeleteMemoryArgs&& args) override;
  void HandleCancelSearch(CancelSearchArgs&& args) override;

 private:
  std::optional<MemoryBizModelProxy> Client(const char* what);
  void UpdateSearchResult();
  void ClearSearchResult();
  void ShowToast(MemoryToastType type, const std::string& message);
  void StartSearchProcess(const std::string& keyword);
  void SearchData(MemoryBizModelStub::SearchMemoryArgs args);
  void OnSearchResult(const std::vector<MemoryItem>& items,
                      const std::string& search_text,
                      bool has_more);
  void StopTimer();
  void ClearEnvironment();

  std::unique_ptr<kevda::AsyncScope> async_scope_;
  std::vector<Memorydata> search_results_;
  std::string search_keyword_;
  std::string result_keyword_;
  std::shared_ptr<base::threading::Timer> search_timer_;
  std::shared_ptr<base::CancellationToken> search_cancel_token_;
};

}  // namespace tv::Memory
