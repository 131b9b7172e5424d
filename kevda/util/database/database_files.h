// The files one SQLite database is kept in, removed together.
#pragma once

#include <functional>
#include <string>

#include "base/async/async_task_scope.h"

namespace kevda::database {

// Removes `file` with its log and shared-memory files ("-wal", "-shm") on
// `scope`: a log left behind would be replayed into the next file of the
// same name. `done` runs once, after all three answered, with true when
// each is gone (a file that was not there counts as gone).
void RemoveDatabaseFiles(base::AsyncTaskScope& scope,
                         const std::string& file,
                         std::function<void(bool ok)> done);

}  // namespace kevda::database
