// Tests only: history-conversation (3) and favorites (1) services that record
// what the models ask and answer when the test says so, registered in the
// running kevda runtime for the life of a ScopedRecordingService. The
// factory that was there before comes back afterwards.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/favorite/favorite_biz_service.h"
#include "kevda/services/history_conversation/history_conversation_biz_service.h"

namespace tv::test {

// The service key of Interface picks the slot that is taken over, so two scopes for the same
// Interface use the same slot. Each destructor puts back what its own constructor found, so nested
// scopes must end in reverse order; otherwise an older factory or an already ended recorder stays
// registered.
template <typename Interface, typename Impl>
class ScopedRecordingService {
 public:
  // The built-in services register first (once per process), so that the
  // runtime's start does not put the real service back over this one.
  ScopedRecordingService()
      : previous_((
            kevda::RegisterBuiltinServices(),
            kevda::FindServiceFactory(kevda::ServiceKeyOf<Interface>::kCategory,
                                      kevda::ServiceKeyOf<Interface>::kId))) {
    // This runs in the body, after previous_ was initialised, so the lookup above found the
    // earlier factory and not Impl.
    kevda::RegisterService<Interface, Impl>();
  }
  ~ScopedRecordingService() {
    kevda::internal::AddServiceFactory(
        kevda::ServiceKeyOf<Interface>::kCategory,
        kevda::ServiceKeyOf<Interface>::kId, previous_);
  }
  // A copy would restore previous_ a second time when it is destroyed, perhaps over a service
  // registered in the meantime.
  ScopedRecordingService(const ScopedRecordingService&) = delete;
  ScopedRecordingService& operator=(const ScopedRecordingService&) = delete;

 private:
  kevda::ServiceFactory previous_;
};

// One ClearConversation call. The arguments are held by value, so a test can read them after the
// caller's own strings are gone.
struct ClearRecord {
  kevda::history_conversation::OperationType type;
  int64_t timestamp;
  std::string project_id;
  std::vector<std::string> ids;
  // Kept, not run, by the service: the caller gets its answer only when the test invokes this.
  kevda::HistoryConversationBizService::ClearCallback callback;
};

// The mutex covers both vectors, so the models may call on one thread while the test reads on
// another.
class RecordingHistoryService : public kevda::HistoryConversationBizService {
 public:
  void OnInit() override {}
  void OnUnInit() override {}
  void ClearConversation(kevda::history_conversation::OperationType type,
                         int64_t clear_timestamp,
                         const std::string& project_id,
                         std::vector<std::string> conversation_ids,
                         ClearCallback callback) override {
    std::lock_guard lock(mutex_);
    // The braces fill ClearRecord by position, so this order has to follow the order of its
    // fields.
    clears_.push_back({type, clear_timestamp, project_id,
                       std::move(conversation_ids), std::move(callback)});
  }
  void AddHistoryConversationBizListener(
      kevda::HistoryConversationBizListener* listener) override {
    std::lock_guard lock(mutex_);
    // The pointer is not owned, and duplicates are not filtered: a listener added twice is listed
    // twice.
    listeners_.push_back(listener);
  }
  void RemoveHistoryConversationBizListener(
      kevda::HistoryConversationBizListener* listener) override {
    std::lock_guard lock(mutex_);
    // Removes every equal entry, so adding A, A, B and then removing A leaves only B. An unknown
    // listener changes nothing.
    std::erase(listeners_, listener);
  }

  std::vector<ClearRecord> clears() {
    std::lock_guard lock(mutex_);
    // A copy made under the lock. The test can run a callback from it with the mutex free, so a
    // callback that asks for another clear does not deadlock. Running it leaves the record in
    // place.
    return clears_;
  }
  std::vector<kevda::HistoryConversationBizListener*> listeners() {
    std::lock_guard lock(mutex_);
    return listeners_;
  }

 private:
  std::mutex mutex_;
  std::vector<ClearRecord> clears_;
  std::vector<kevda::HistoryConversationBizListener*> listeners_;
};

struct FavoriteRecord {
  int32_t type;
  std::string agent_id;
  std::string ext;
  kevda::FavoriteBizService::CommonCallback callback;
};

class RecordingFavoriteService : public kevda::FavoriteBizService {
 public:
  void OnInit() override {}
  void OnUnInit() override {}
  void ClearFavoriteListCache() override {}
  const base::variant::Variant& GetCachedFavoriteList() override {
    // Nothing here writes list_ after its default construction, so the reference can be handed out
    // without the lock.
    return list_;
  }
  // The fetches and the deletion below neither run nor keep their callbacks. Of this service's
  // requests only AddFavorite is recorded.
  void FetchFavoriteList(bool,
                         int32_t,
                         int32_t,
                         const FetchListCallback&) override {}
  void FetchFavoriteDetail(const std::string&, FetchDetailCallback) override {}
  void AddFavorite(int32_t type,
                   const std::string& agent_id,
                   const std::string& ext,
                   CommonCallback callback) override {
    std::lock_guard lock(mutex_);
    adds_.push_back({type, agent_id, ext, std::move(callback)});
  }
  void DeleteFavorites(const std::vector<std::string>&,
                       CommonCallback) override {}

  std::vector<FavoriteRecord> adds() {
    std::lock_guard lock(mutex_);
    return adds_;
  }

 private:
  std::mutex mutex_;
  base::variant::Variant list_;
  std::vector<FavoriteRecord> adds_;
};

}  // namespace tv::test
