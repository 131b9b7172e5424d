/*
 * Keeps a table of subscribers per resource id and turns the hub's notices into calls on them. A
 * notice is posted to the main looper, where the task copies what it needs from the table under
 * the mutex and then calls out with the mutex released. Tasks hold only a weak reference, so a
 * notice that outlives this object is dropped. The object must be owned by a shared_ptr, or that
 * reference is empty from the start.
 */
#include "kevda/services/dynamic_resource/dynamic_resource_listener_impl.h"

#include <filesystem>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/main_looper.h"

namespace kevda {

// No looper check: its waiters are guarded by its mutex; deliveries are posted
// to the main looper.

namespace {

// The description the hub's own log uses for a resource.
std::string Describe(const PalloxModel& model) {
  return "id=" + model.id + ", version=" + std::to_string(model.version) +
         ", path=" + model.localPath();
}

// A notice without a main looper is logged: a subscriber then never hears
// of a resource it waits for.
void PostNotice(const base::Location& from, base::OnceClosure task) {
  // The task is not run inline when posting fails, since subscribers expect to be called on the
  // main looper.
  if (!base::threading::PostToMainLooper(from, std::move(task)))
    KLOG(3) << "no main looper, resource notice dropped";
}

}  // namespace

DynamicResourceListenerImpl::DynamicResourceListenerImpl(
    AllPullFinished on_all_pull_finished)
    : on_all_pull_finished_(std::move(on_all_pull_finished)) {}

DynamicResourceInfo DynamicResourceListenerImpl::InfoFrom(
    const PalloxModel& model) {
  DynamicResourceInfo info;
  info.res_id = model.id;
  info.path = model.localPath();
  // Subscribers read their files from this folder: the unpack folder of a
  // package, or the folder that holds a single file.
  std::error_code error;
  const std::filesystem::path local(info.path);
  // A file "/r/7/a.ttf" gives "/r/7", while a folder "/r/7" gives itself. A path that does not
  // exist counts as a file and yields its parent; an empty path stays empty. The error_code
  // overload avoids an exception here.
  if (!info.path.empty() && !std::filesystem::is_directory(local, error))
    info.source_path = local.parent_path().string();
  else
    info.source_path = info.path;
  info.md5 = model.md5;
  info.file_extra = model.fileExtra;
  return info;
}

uint64_t DynamicResourceListenerImpl::SubscribeListener(
    std::string_view res_id,
    std::shared_ptr<DynamicResourceListener> listener) {
  const uint64_t id = reinterpret_cast<uintptr_t>(listener.get());
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    // The table's transparent comparator allows a lookup by string_view; a std::string is built
    // only when a new id is inserted.
    auto entry = table_.find(res_id);
    if (entry == table_.end())
      entry =
          table_.emplace(std::string(res_id), decltype(table_)::mapped_type())
              .first;
    entry->second[id] = std::move(listener);
  }
  KLOG(6) << "subscribe resource: " << res_id << ", subscribe_id: " << id;
  return id;
}

void DynamicResourceListenerImpl::UnSubscribeListener(
    std::string_view res_id,
    uint64_t subscription_id) {
  KLOG(6) << "unsubscribe resource: " << res_id
          << ", subscribe_id: " << subscription_id;
  // Declared before the lock, so it is destroyed after the mutex is released. If this was the last
  // reference, the listener's destructor may then call back into this object without deadlock.
  std::shared_ptr<DynamicResourceListener> gone;
  std::lock_guard<std::mutex> lock(table_mutex_);
  auto entry = table_.find(res_id);
  // An id never seen before is entered too, with no listeners, and is from then on included in the
  // list given after a full pull.
  if (entry == table_.end())
    entry = table_.emplace(std::string(res_id), decltype(table_)::mapped_type())
                .first;
  auto found = entry->second.find(subscription_id);
  if (found != entry->second.end()) {
    gone = std::move(found->second);
    entry->second.erase(found);
  }
}

void DynamicResourceListenerImpl::UnSubscribeAll() {
  KLOG(6) << "unsubscribe all resource";
  // Declared before the lock for the same reason as in UnSubscribeListener. Unlike there, the swap
  // also forgets the resource ids, so a later full pull reports none of them.
  decltype(table_) gone;
  std::lock_guard<std::mutex> lock(table_mutex_);
  gone.swap(table_);
}

void DynamicResourceListenerImpl::onResFirstLoaded(
    std::string res_id,
    std::shared_ptr<PalloxModel> model) {
  Deliver(res_id, model, true);
}

void DynamicResourceListenerImpl::onResRefreshed(
    std::string res_id,
    std::shared_ptr<PalloxModel> model) {
  Deliver(res_id, model, false);
}

void DynamicResourceListenerImpl::Deliver(
    const std::string& res_id,
    const std::shared_ptr<PalloxModel>& model,
    bool first) {
  std::weak_ptr<DynamicResourceListenerImpl> weak = weak_from_this();
  // The id and the model pointer are captured by value, because the references passed in may be
  // gone by the time the task runs.
  PostNotice(FROM_HERE, [weak, res_id, model, first] {
    auto self = weak.lock();
    if (!self || !model)
      return;
    KLOG(6) << (first ? "resource first loaded: " : "resource refreshed: ")
            << Describe(*model);
    std::vector<std::shared_ptr<DynamicResourceListener>> listeners;
    {
      std::lock_guard<std::mutex> lock(self->table_mutex_);
      // Looked up when the task runs, not when it is posted: a listener that subscribes in between
      // is still told, and one that unsubscribes in between is not.
      auto entry = self->table_.find(res_id);
      if (entry == self->table_.end())
        return;
      // The copied pointers keep the listeners alive through the loop below. One that is
      // unsubscribed by an earlier listener's call in this round is still called once.
      for (const auto& [id, listener] : entry->second)
        listeners.push_back(listener);
    }
    const DynamicResourceInfo info = InfoFrom(*model);
    for (const auto& listener : listeners) {
      if (first)
        listener->OnFirstLoaded(info);
      else
        listener->OnUpdated(info);
    }
  });
}

void DynamicResourceListenerImpl::onResConfigInfoPullTypeAllFinished(
    std::map<std::string, std::shared_ptr<PalloxModel>> models) {
  // The models are not needed: the ids reported below come from the table, whether or not the pull
  // brought anything for them.
  models.clear();
  std::weak_ptr<DynamicResourceListenerImpl> weak = weak_from_this();
  PostNotice(FROM_HERE, [weak] {
    auto self = weak.lock();
    if (!self)
      return;
    std::vector<std::string> ids;
    {
      std::lock_guard<std::mutex> lock(self->table_mutex_);
      // Includes ids whose listeners have all left. The map yields them in sorted order, so "b"
      // and "a" are logged as "a,b,".
      for (const auto& [id, listeners] : self->table_)
        ids.push_back(id);
    }
    if (ids.empty())
      return;
    std::string text;
    for (const auto& id : ids)
      text += id + ",";
    KLOG(6) << "resource config info pull type all finished: [" << text << "]";
    // Called with the mutex released, so the callback may subscribe or unsubscribe. With an empty
    // table it is not called at all.
    if (self->on_all_pull_finished_)
      self->on_all_pull_finished_(ids);
  });
}

}  // namespace kevda
