/*
 * Keeps a project list and an application list in memory, each with the time of its last refresh.
 * Pages are written into the project list by offset; database pages also leave their ids in a set
 * that outlives a cleared list. A server page that ends the list stamps the time and compares that
 * set with the list, reporting ids that are gone through the callback. Local adds, removals and
 * renames edit the same list between refreshes without moving its time. A time of 0 means never
 * refreshed, or cleared since.
 */
#include "kevda/services/project/project_cache_manager.h"

#include <utility>

#include "base/log/log_writer.h"
#include "util/time/time_util.h"

namespace kevda::project {

namespace {

constexpr uint64_t kRefreshSeconds = 180;

uint64_t WallClock() {
  return static_cast<uint64_t>(util::time::GetTimestamp());
}

}  // namespace

ProjectCacheManager::ProjectCacheManager() : ProjectCacheManager(&WallClock) {}

// Both lists must be arrays from the start: the methods call AsArray() on them without testing the
// type.
ProjectCacheManager::ProjectCacheManager(Clock clock)
    : now_(std::move(clock)),
      app_list_(base::variant::kVariantTypeArray),
      project_list_(base::variant::kVariantTypeArray) {
  KLOG(6) << "construct";
}

ProjectCacheManager::~ProjectCacheManager() {
  KLOG(6) << "destruct";
}

// The limit itself is not due: a list stored at 1000000 is still current at 1000180 and due at
// 1000181. The limit is added to the stored time, not the age subtracted from the clock, so a
// clock set back gives no unsigned wrap, and the list then counts as current.
bool ProjectCacheManager::IsDue(uint64_t stored) const {
  return now_() > stored + kRefreshSeconds;
}

void ProjectCacheManager::SetProjectRemovedCallback(
    ProjectRemovedCallback callback) {
  project_removed_callback_ = std::move(callback);
}

void ProjectCacheManager::UpdateProjectList(const base::variant::Variant& list,
                                            int32_t offset,
                                            int32_t page_size,
                                            bool from_db) {
  const int32_t count =
      list.IsArray() ? static_cast<int32_t>(list.AsArray().size()) : 0;
  KLOG(6) << "update project list with count:" << count << ", offset:" << offset
          << ", page size:" << page_size << ", from db:" << (from_db ? 1 : 0);
  // Offsets come from the callers' pages; a negative one would address
  // before the list and must not resize or clear it.
  if (offset < 0) {
    KLOG(1) << "refuse project page with negative offset:" << offset;
    return;
  }
  if (from_db) {
    for (int32_t i = 0; i < count; ++i)
      db_project_ids_.insert(list.AsArray()[i].GetString("project_id"));
  }
  base::variant::VariantArray& cached = project_list_.AsArray();
  if (count == 0) {
    // An empty page at 0 means the whole list is empty; at a later offset, as 2 after [a, b], it
    // only says that paging is over.
    if (offset == 0)
      cached.clear();
    if (from_db)
      return;
    project_list_update_time_ = now_();
    CheckDatabaseDiffAndRemoved();
    return;
  }
  const size_t end = static_cast<size_t>(offset) + static_cast<size_t>(count);
  bool check = false;
  // With offset 1, one entry and a page size of 2, end is 2: a list of four is cut to two. A full
  // page goes to the other branch and may only lengthen the list, as more pages can follow.
  if (count < page_size) {
    cached.resize(end);
    if (!from_db) {
      project_list_update_time_ = now_();
      check = true;
    }
  } else if (cached.size() < end) {
    cached.resize(end);
  }
  for (int32_t i = 0; i < count; ++i)
    cached[static_cast<size_t>(offset + i)] = list.AsArray()[i];
  // The comparison waits until the entries are written; before that, ids new on this page would be
  // missing from the list and could be reported as removed.
  if (check)
    CheckDatabaseDiffAndRemoved();
}

void ProjectCacheManager::FinishProjectListRefresh() {
  KLOG(6) << "project list refresh ended early, keeping count:"
          << project_list_.AsArray().size();
  project_list_update_time_ = now_();
}

void ProjectCacheManager::CheckDatabaseDiffAndRemoved() {
  std::unordered_set<std::string> listed;
  for (const base::variant::Variant& project : project_list_.AsArray())
    listed.insert(project.GetString("project_id"));
  // Gathered first, as erasing from the set while looping over it would invalidate the iterator in
  // use.
  std::vector<std::string> removed;
  for (const std::string& id : db_project_ids_) {
    if (listed.count(id) == 0)
      removed.push_back(id);
  }
  KLOG(6) << "found " << removed.size()
          << " is removed, db size:" << db_project_ids_.size()
          << ", current size:" << project_list_.AsArray().size();
  for (const std::string& id : removed) {
    // Forgotten before the callback runs, so the id is not reported again even if the callback
    // leads to another check.
    db_project_ids_.erase(id);
    if (project_removed_callback_)
      project_removed_callback_(id);
  }
}

const base::variant::Variant& ProjectCacheManager::GetCachedProjectList()
    const {
  KLOG(6) << "project cache count:" << project_list_.AsArray().size();
  return project_list_;
}

bool ProjectCacheManager::HasProjectListCache() const {
  return project_list_update_time_ != 0;
}

bool ProjectCacheManager::ShouldUpdateProjectListCache() const {
  const bool due = IsDue(project_list_update_time_);
  KLOG(6) << "should update project list cache? " << (due ? 1 : 0);
  return due;
}

void ProjectCacheManager::ClearProjectListCache() {
  project_list_update_time_ = 0;
  project_list_.AsArray().clear();
}

bool ProjectCacheManager::Contains(const std::string& project_id) const {
  for (const base::variant::Variant& project : project_list_.AsArray()) {
    if (project.GetString("project_id") == project_id)
      return true;
  }
  return false;
}

bool ProjectCacheManager::AddNormalProjectToCache(
    const std::string& project_id,
    const base::variant::Variant& project) {
  if (project.GetInt32("type") != 2) {
    KLOG(4) << "skip add project " << project_id
            << " to cache, not normal project";
    return false;
  }
  // The argument is compared, not the id inside the record, so both must name the same project.
  if (Contains(project_id)) {
    KLOG(6) << "project " << project_id << "exists, skip to avoid dirty";
    return false;
  }
  KLOG(6) << "inset normal project " << project_id << " to memory cache";
  base::variant::VariantArray& cached = project_list_.AsArray();
  size_t position = 0;
  // Counts down to 1 and reads i - 1, so an empty list skips the loop and the unsigned index
  // cannot wrap. Top times {0, 7, 0} give position 2; with no pinned project the position stays 0,
  // the front.
  for (size_t i = cached.size(); i > 0; --i) {
    if (cached[i - 1].GetUint64("top_time") != 0) {
      position = i;
      break;
    }
  }
  cached.insert(cached.begin() + static_cast<std::ptrdiff_t>(position),
                project);
  return true;
}

bool ProjectCacheManager::AddSystemProjectToCache(
    const std::string& project_id,
    const base::variant::Variant& project) {
  if (project.GetInt32("type") != 1) {
    KLOG(4) << "skip add project " << project_id
            << " to cache, not system project";
    return false;
  }
  if (Contains(project_id)) {
    KLOG(6) << "project " << project_id << "exists, skip to avoid dirty";
    return false;
  }
  KLOG(6) << "inset system project " << project_id << " to memory cache";
  base::variant::VariantArray& cached = project_list_.AsArray();
  cached.insert(cached.begin(), project);
  return true;
}

bool ProjectCacheManager::RemoveProjectFromCache(
    const std::string& project_id) {
  base::variant::VariantArray& cached = project_list_.AsArray();
  const size_t before = cached.size();
  std::erase_if(cached, [&](const base::variant::Variant& project) {
    return project.GetString("project_id") == project_id;
  });
  const bool removed = cached.size() != before;
  KLOG(6) << "erase project " << project_id << "from cache "
          << (removed ? 1 : 0);
  if (project_removed_callback_) {
    // Erased first, so a later complete list without this project does not report it a second
    // time.
    db_project_ids_.erase(project_id);
    project_removed_callback_(project_id);
  }
  return removed;
}

bool ProjectCacheManager::ModifyProjectNameFromCache(
    const std::string& project_id,
    const std::string& name) {
  for (base::variant::Variant& project : project_list_.AsArray()) {
    if (project.GetString("project_id") != project_id)
      continue;
    if (project.GetString("name") == name)
      return false;
    project["name"] = name;
    // The name is the user's: only the debug level writes it.
    KLOG(6) << "modify project " << project_id << " name in cache";
    KLOG(7) << "modify project " << project_id << " to name:" << name;
    return true;
  }
  KLOG(6) << "modify project " << project_id << "failed, not found";
  return false;
}

void ProjectCacheManager::UpdateApplicationList(
    const base::variant::Variant& list) {
  KLOG(6) << "update app list with count:"
          << (list.IsArray() ? list.AsArray().size() : 0);
  app_list_update_time_ = now_();
  // Anything but an array is stored as an empty one and still counts as a refresh, so readers can
  // rely on AsArray().
  app_list_ = list.IsArray()
                  ? list
                  : base::variant::Variant(base::variant::kVariantTypeArray);
}

bool ProjectCacheManager::HasApplicationListCache() const {
  return app_list_update_time_ != 0;
}

bool ProjectCacheManager::ShouldUpdateApplicationListCache() const {
  const bool due = IsDue(app_list_update_time_);
  KLOG(6) << "should update app list cache? " << (due ? 1 : 0);
  return due;
}

void ProjectCacheManager::ClearApplicationCache() {
  KLOG(6) << "clear application cache";
  app_list_update_time_ = 0;
  app_list_.AsArray().clear();
}

}  // namespace kevda::project
