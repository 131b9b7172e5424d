// kMemory: the memory pages' one door to the memory service. Lists, searches
// and deletes the user's memories, reads and turns the memory switch, relays
// configuration changes as event 0 and search-page deletions as event 1.
// Keeps no data of its own; used on kevda's main looper only.
#pragma once

#include "quenmark/generated/memory/memory_type_models.h"

namespace tv::Memory {

class MemoryBizModelImpl : public MemoryBizModelStub {
 public:
  MemoryBizModelImpl();
  ~MemoryBizModelImpl() override;

  // The error of every asynchronous call made while there is no memory
  // service: the pages learn at once instead of waiting forever.
  static constexpr int32_t kNoServiceCode = -1;
  static constexpr char kNoServiceMessage[] = "memory service not found";

 protected:
  void OnInitialize() override;
  void OnUnInitialize() override;

  GetMemoryConfigDirectResult OnInvokeCallGetMemoryConfigDirect(
      GetMemoryConfigDirectArgs&& args) override;
  NotifyMemorySearchResultDeletedResult
  OnInvokeCallNotifyMemorySearchResultDeleted(
      NotifyMemorySearchResultDeletedArgs&& args) override;
  void OnInvokeAsyncCallGetMemoryList(
      kevda::AsyncCall<GetMemoryListArgs, GetMemoryListResult&&> call) override;
  void OnInvokeAsyncCallDeleteMemory(
      kevda::AsyncCall<DeleteMemoryArgs, DeleteMemoryResult&&> call) override;
  void OnInvokeAsyncCallSearchMemory(
      kevda::AsyncCall<SearchMemoryArgs, SearchMemoryResult&&> call) override;
  void OnInvokeAsyncCallGetMemoryConfig(
      kevda::AsyncCall<GetMemoryConfigArgs, GetMemoryConfigResult&&> call)
      override;
  void OnInvokeAsyncCallUpdateMemoryConfig(
      kevda::AsyncCall<UpdateMemoryConfigArgs, UpdateMemoryConfigResult&&> call)
      override;
};

}  // namespace tv::Memory
