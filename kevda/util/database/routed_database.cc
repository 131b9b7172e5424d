#include "kevda/util/database/routed_database.h"

#include <sys/stat.h>

#include <cassert>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/util/database/database_error_report.h"
#include "kevda/util/database/database_files.h"
#include "kevda/util/report_util.h"

namespace kevda::database {

namespace {

// No router, or a router that ended before it answered.
constexpr int32_t kNoAnswerCode = -1000;

bool FileExists(const std::string& file) {
  struct stat st;
  return !file.empty() && ::stat(file.c_str(), &st) == 0;
}

}  // namespace

RoutedDatabase::RoutedDatabase(const RoutedDatabaseTexts& texts,
                               const char* event,
                               FileOf file_of,
                               FactoryOf factory_of)
    : texts_(texts),
      event_(event),
      file_of_(file_of),
      factory_of_(factory_of),
      checker_(event) {}

RoutedDatabase::~RoutedDatabase() = default;

void RoutedDatabase::AssertOnMainLooper(const char* what) const {
  CHECK_ON_LOOPER(checker_, what);
}

void RoutedDatabase::Open() {
  AssertOnMainLooper("InitDatabaseManager");
  if (router_ && texts_.already_open) {
    KLOG(3) << texts_.already_open;
    return;
  }
  std::optional<std::string> dir = GetCurrentUserDatabaseDirPath();
  if (!dir) {
    KLOG(3) << texts_.path_null;
    return;
  }
  if (dir->empty()) {
    KLOG(3) << texts_.path_empty;
    return;
  }
  router_ = base::datarouter::CreateDataRouter(
      base::threading::LooperThread::WorkerLooper(), FROM_HERE);
  if (!router_) {
    KLOG(3) << texts_.no_worker;
    return;
  }
  open_file_ = file_of_(*dir);
  router_->RegisterService(CreateDataRouteService(factory_of_(*dir)));
  router_->Start(FROM_HERE);
  KLOG(6) << texts_.opened << *dir;
}

void RoutedDatabase::Close() {
  AssertOnMainLooper("UnInitDatabaseManager");
  Release();
}

void RoutedDatabase::Release() {
  if (!router_)
    return;
  router_.reset();
  open_file_.clear();
  KLOG(6) << texts_.closed;
}

void RoutedDatabase::Check() {
  if (router_ && !FileExists(open_file_)) {
    KLOG(6) << texts_.file_missing;
    Close();
  }
  if (!router_)
    Open();
}

std::optional<std::string> RoutedDatabase::File() const {
  std::optional<std::string> dir = GetCurrentUserDatabaseDirPath();
  // An empty directory would name a file in the working directory.
  if (!dir || dir->empty())
    return std::nullopt;
  return file_of_(*dir);
}

void RoutedDatabase::Send(const std::string& route,
                          Router::ReqPacket::Payload payload,
                          std::weak_ptr<void> owner,
                          std::function<void(Response)> done) {
  KLOG(6) << texts_.request << route;
  if (!router_) {
    // Nothing to send through; the caller still hears once.
    done(nullptr);
    return;
  }
  std::shared_ptr<Router::Request> request =
      base::datarouter::CreateDataRouterRequest(router_, route,
                                                std::move(payload));
  request->Send(
      [this, route, done = std::move(done), owner = std::move(owner), request](
          Router::Request*, Response response) mutable {
        // The owner holds this object: while it lives, so does `this`.
        if (std::shared_ptr<void> alive = owner.lock()) {
          const int32_t code = response ? response->GetCode() : kNoAnswerCode;
          KLOG(6) << texts_.answer << code;
          kevda::utils::ReportQualityEvent(
              event_, {{"MV501", route}, {"MV502", std::to_string(code)}});
          done(std::move(response));
        }
        request.reset();
      },
      FROM_HERE);
}

void RoutedDatabase::Clear(const std::string& route,
                           Router::ReqPacket::Payload payload,
                           std::weak_ptr<void> owner,
                           std::function<void(bool)> done) {
  AssertOnMainLooper("ClearDatabase");
  KLOG(6) << texts_.clear;
  auto finish = [done = std::move(done)](bool ok) {
    if (done)
      done(ok);
  };
  if (router_) {
    clearing_ = true;
    // The caller hears the real outcome, once the router is closed and
    // later operations may run again.
    Send(route, std::move(payload), std::move(owner),
         [this, finish](Response response) {
           const bool ok = response && response->GetCode() == 0;
           KLOG(6) << texts_.clear_answered;
           Close();
           clearing_ = false;
           finish(ok);
         });
    return;
  }
  std::optional<std::string> dir = GetCurrentUserDatabaseDirPath();
  if (!dir) {
    finish(true);  // nobody's database: nothing stored
    return;
  }
  const std::string file = file_of_(*dir);
  // Without a directory the file name alone would be looked for (and
  // removed) in the working directory: never anyone's database.
  const bool exists = !dir->empty() && FileExists(file);
  if (!exists) {
    KLOG(6) << texts_.clear_nothing << (dir->empty() ? 1 : 0)
            << " file exist:" << 0 << " file path:" << file;
    finish(true);  // nothing stored
    return;
  }
  KLOG(6) << texts_.clear_remove << file;
  clearing_ = true;
  RemoveDatabaseFiles(
      task_scope_, file,
      [this, texts = &texts_, owner = std::move(owner), finish](bool ok) {
        KLOG(6) << texts->clear_removed;
        // `this` only while its owner lives.
        if (std::shared_ptr<void> alive = owner.lock()) {
          Close();
          clearing_ = false;
        }
        finish(ok);
      });
}

}  // namespace kevda::database
