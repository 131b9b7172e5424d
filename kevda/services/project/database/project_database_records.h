// The payloads of the project routes: the list of rows for the write routes
// and the page request of the query and delete-database routes.
#pragma once

#include <cstdint>
#include <vector>

#include "base/variant/variant.h"
#include "kevda/services/project/database/project_db_sqlite_open_helper.h"

namespace kevda {

class IProjectResult {
 public:
  virtual ~IProjectResult() = default;
  virtual int32_t Size() const = 0;
  // Null for an index outside [0, Size()).
  virtual const ProjectColumnSaveInfo* At(int32_t index) const = 0;
};

struct ProjectColumnSaveInfoList : public IProjectResult {
  std::vector<ProjectColumnSaveInfo> column_info_list;

  int32_t Size() const override {
    return static_cast<int32_t>(column_info_list.size());
  }
  const ProjectColumnSaveInfo* At(int32_t index) const override {
    if (index < 0 || index >= Size())
      return nullptr;
    return &column_info_list[static_cast<size_t>(index)];
  }
};

struct ProjectReqInfo {
  int32_t page_size = 40;
  int64_t offset = 0;
};

// The answer of the query route.
struct QueryProjectResp {
  bool success = true;
  base::variant::Variant value;
};

}  // namespace kevda
