// The memory cache of the project service: the project list as server and
// database pages filled it, the application list, when each was last
// complete, and the projects that came from the database, so that one the
// server no longer lists can be reported gone. Main looper only, no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/variant/variant.h"

namespace kevda::project {

class ProjectCacheManager {
 public:
  using ProjectRemovedCallback = std::function<void(const std::string&)>;

  // Seconds of the wall clock; tests give a clock of their own.
  using Clock = std::function<uint64_t()>;

  ProjectCacheManager();
  explicit ProjectCacheManager(Clock clock);
  ~ProjectCacheManager();
  ProjectCacheManager(const ProjectCacheManager&) = delete;
  ProjectCacheManager& operator=(const ProjectCacheManager&) = delete;

  void SetProjectRemovedCallback(ProjectRemovedCallback callback);
  // Writes `list` over positions offset.. of the list. A page shorter than
  // `page_size` is the last one: the list ends behind it and, for a server
  // page, the refresh is complete. A negative offset is refused.
  void UpdateProjectList(const base::variant::Variant& list,
                         int32_t offset,
                         int32_t page_size,
                         bool from_db);
  // Ends a refresh that stopped paging early: the list is current as it
  // stands. Nothing is cut or reported gone, as no last page said so.
  void FinishProjectListRefresh();
  // Forgets and reports the database projects the list no longer holds.
  void CheckDatabaseDiffAndRemoved();
  const base::variant::Variant& GetCachedProjectList() const;
  bool HasProjectListCache() const;
  bool ShouldUpdateProjectListCache() const;
  void ClearProjectListCache();

  // A normal project goes behind the last pinned one, a system project to
  // the front; an id already cached is refused and left as it was.
  bool AddNormalProjectToCache(const std::string& project_id,
                               const base::variant::Variant& project);
  bool AddSystemProjectToCache(const std::string& project_id,
                               const base::variant::Variant& project);
  // Reports the id gone (also when it was not cached).
  bool RemoveProjectFromCache(const std::string& project_id);
  bool ModifyProjectNameFromCache(const std::string& project_id,
                                  const std::string& name);

  void UpdateApplicationList(const base::variant::Variant& list);
  const base::variant::Variant& GetApplicationList() const { return app_list_; }
  bool HasApplicationListCache() const;
  bool ShouldUpdateApplicationListCache() const;
  void ClearApplicationCache();

 private:
  friend class ProjectCacheTestPeer;
  bool Contains(const std::string& project_id) const;
  bool IsDue(uint64_t stored) const;

  Clock now_;

  uint64_t app_list_update_time_ = 0;
  base::variant::Variant app_list_;
  uint64_t project_list_update_time_ = 0;
  base::variant::Variant project_list_;
  ProjectRemovedCallback project_removed_callback_;
  std::unordered_set<std::string> db_project_ids_;
};

}  // namespace kevda::project
