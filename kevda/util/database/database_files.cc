#include "kevda/util/database/database_files.h"

#include <cerrno>
#include <memory>
#include <utility>

#include "base/async/file_ops.h"

namespace kevda::database {

void RemoveDatabaseFiles(base::AsyncTaskScope& scope,
                         const std::string& file,
                         std::function<void(bool ok)> done) {
  struct Removal {
    int pending = 3;
    bool ok = true;
    std::function<void(bool)> done;
  };
  auto removal = std::make_shared<Removal>();
  removal->done = std::move(done);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    base::async::RemoveFile(scope, file + suffix, [removal](int code) {
      if (code != 0 && code != ENOENT)
        removal->ok = false;
      if (--removal->pending == 0 && removal->done)
        removal->done(removal->ok);
    });
  }
}

}  // namespace kevda::database
