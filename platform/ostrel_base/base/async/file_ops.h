// File removal off the calling looper: the work runs on the file looper and
// `done` gets its result (0, or the errno that stopped it) back on the looper
// of the calling thread, failures included:
//
//   base::async::RemoveFile(task_scope_, path, [weak](int code) {...},
//                           FROM_HERE);
//
// As with Async::PostTask, `done` is bound to `scope`: once the scope is
// reset or gone it is dropped unrun (the removal itself still happens), and
// it is dropped when the calling thread has no looper. Without a file looper
// nothing is removed and `done` gets ECANCELED.
#pragma once

#include <string>

#include "base/async/async_task_scope.h"
#include "base/callback.h"
#include "base/location.h"

namespace base::async {

using RemoveDone = OnceCallback<void(int code)>;

// Removes one file or symbolic link (never a directory: EISDIR).
void RemoveFile(AsyncTaskScope& scope,
                const std::string& path,
                RemoveDone done,
                const Location& from = Location::Current());

// Removes the directory `path` with everything below it (ENOENT when nothing
// is there, ENOTDIR for a file).
void RemoveDir(AsyncTaskScope& scope,
               const std::string& path,
               RemoveDone done,
               const Location& from = Location::Current());

}  // namespace base::async
