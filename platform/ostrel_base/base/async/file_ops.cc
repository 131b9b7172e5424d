/*
 * Runs a blocking removal on the file looper and carries its code back to the looper of the
 * caller. Both public functions differ just in the operation they pass to RunOnFileLooper, which
 * shares the pending-reply states of Async so that an AsyncTaskScope can cancel `done`.
 */
#include "base/async/file_ops.h"

#include <cerrno>
#include <memory>
#include <utility>

#include "base/async/async.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "util/file/file_util.h"

namespace base::async {
namespace {

using threading::LooperThread;

// `what` is kept as a bare pointer and read later on the file looper, so it must be a string
// literal or live as long.
void RunOnFileLooper(AsyncTaskScope& scope,
                     const char* what,
                     std::string path,
                     RemoveDone done,
                     const Location& from,
                     int (*operation)(const std::string&)) {
  internal::PendingReply pending = internal::NewPendingReply();
  // Bound before anything is posted, so the state is certain to be found in the registry.
  scope.Add(pending.id);
  // CurrentLooper() is evaluated here, on the calling thread; inside the posted task it would name
  // the file looper.
  auto reply = [reply_looper = LooperThread::CurrentLooper(),
                state = std::move(pending.state), done = std::move(done),
                from](int code) mutable {
    if (!reply_looper)
      return;
    reply_looper->PostTask(from, [state = std::move(state),
                                  done = std::move(done), code]() mutable {
      // An empty `done` is allowed, but calling it would dereference null.
      if (!internal::IsReplyCancelled(*state) && done)
        done(code);
    });
  };

  std::shared_ptr<threading::Looper> file_looper = LooperThread::FileLooper();
  if (!file_looper) {
    KLOG(3) << what << " without a file looper, from " << from.file() << ":"
            << from.line();
    // Goes the same way as a real result, so `done` is posted and not called from within this
    // function.
    reply(ECANCELED);
    return;
  }
  file_looper->PostTask(from, [what, path = std::move(path), operation,
                               reply = std::move(reply)]() mutable {
    const int code = operation(path);
    // ENOENT still reaches `done`; it is just not logged, since the path is absent as wanted.
    if (code != 0 && code != ENOENT) {
      KLOG(4) << what << " " << path << " failed, errno " << code;
    }
    reply(code);
  });
}

}  // namespace

void RemoveFile(AsyncTaskScope& scope,
                const std::string& path,
                RemoveDone done,
                const Location& from) {
  RunOnFileLooper(scope, "RemoveFile", path, std::move(done), from,
                  &util::file::RemoveFile);
}

void RemoveDir(AsyncTaskScope& scope,
               const std::string& path,
               RemoveDone done,
               const Location& from) {
  RunOnFileLooper(scope, "RemoveDir", path, std::move(done), from,
                  &util::file::RemoveDir);
}

}  // namespace base::async
