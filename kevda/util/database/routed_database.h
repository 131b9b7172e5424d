// What the managers of the signed-in user's databases share: their one
// process-wide instance, the data router that carries their requests to the
// route handlers on the worker looper, its start when a user's database
// directory is known and its end when the file went away, one answer per
// request (at once when there is no router), and the clear of the database
// through its route or, with the router closed, by removing its files.
//
// Used on kevda's main looper only, as the managers are: the router and the
// file removal answer on the sender's looper, so every completion runs there
// too, and the router and the clearing flag are only touched there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/async/async_task_scope.h"
#include "base/datarouter/data_router.h"
#include "base/singleton.h"
#include "base/threading/looper_checker.h"
#include "kevda/util/scope_singleton_cell.h"

namespace kevda::database {

// The one instance of `T` in a shared pointer (so that its completions can
// hold it through a weak one), made on first use and released when the base
// library ends its singleton scope.
template <typename T>
class SharedScopeSingleton {
 public:
  static T* Get() {
    return ScopeSingletonOf<std::shared_ptr<T>>(cell_, &Release, &Make)->get();
  }

 private:
  static std::shared_ptr<T>* Make() {
    return new std::shared_ptr<T>(std::make_shared<T>());
  }
  static void Release(void* cell) {
    delete TakeScopeSingleton<std::shared_ptr<T>>(
        *static_cast<base::ScopeSingletonContext*>(cell));
  }

  static inline base::ScopeSingletonContext cell_;
};

// A request payload owning a heap copy of `value`, deleted as `DeleteAs` (an
// interface the handlers read it through, or `T` itself).
template <typename T, typename DeleteAs = T>
base::datarouter::DataRouter::ReqPacket::Payload OwnedPayload(T value) {
  DeleteAs* copy = new T(std::move(value));
  return base::datarouter::DataRouter::ReqPacket::Payload(
      static_cast<void*>(copy),
      [](void* p) { delete static_cast<DeleteAs*>(p); });
}

// A `FactoryOf` for a handler factory made from the directory alone.
template <typename Factory>
std::unique_ptr<base::datarouter::DataRouter::HandlerFactory> FactoryFor(
    const std::string& dir) {
  return std::make_unique<Factory>(dir);
}

// The log lines of one manager; each is followed by its value where it has
// one. Those without a default name the database.
struct RoutedDatabaseTexts {
  const char* already_open;  // null: opening while open replaces the router
  const char* no_worker;
  const char* clear;
  const char* head = "";  // before "<operation> called off kevda's main looper"
  const char* path_null = "path null";
  const char* path_empty = "path empty";
  const char* opened = "init database manager db dir:";  // + directory
  const char* closed = "UnInit db";
  const char* file_missing = "uninit database by !IsFileExist";
  const char* request = "db route requesdt:";               // + route
  const char* answer = "RunDataRouterRequest error code:";  // + code
  const char* clear_answered = "ClearDatabase";
  // + 1 or 0 (the directory is empty), " file exist:0 file path:" and the
  // file
  const char* clear_nothing = "dir_path empty:";
  const char* clear_remove = "remove db file";  // + file
  const char* clear_removed = "remove file";
};

class RoutedDatabase {
 public:
  using Router = base::datarouter::DataRouter;
  using Response = std::shared_ptr<Router::RspPacket>;
  // The database file in a user's database directory.
  using FileOf = std::string (*)(const std::string& dir);
  // The handler factory of the routes for a user's database directory.
  using FactoryOf =
      std::unique_ptr<Router::HandlerFactory> (*)(const std::string& dir);

  // `event` names the quality event every answer is reported under.
  RoutedDatabase(const RoutedDatabaseTexts& texts,
                 const char* event,
                 FileOf file_of,
                 FactoryOf factory_of);
  ~RoutedDatabase();
  RoutedDatabase(const RoutedDatabase&) = delete;
  RoutedDatabase& operator=(const RoutedDatabase&) = delete;

  // Ends the process (debug and test builds) when called off kevda's main
  // looper, naming the database by its event and `what`.
  void AssertOnMainLooper(const char* what) const;

  // Starts the router for the signed-in user's database directory; without
  // one (nobody signed in) it stays closed.
  void Open();
  // Ends the router, and with it the handlers' hold on the database.
  void Close();
  // Closes the router of a file that went away, then opens one when none.
  void Check();
  // For a destructor, which may run on any thread: ends the router with its
  // log line.
  void Release();

  bool is_open() const { return router_ != nullptr; }
  bool clearing() const { return clearing_; }
  // The database file of the signed-in user (none when nobody is).
  std::optional<std::string> File() const;

  // Sends `payload` on `route` and reports the answer; `done` gets it on
  // this looper while `owner` lives (never once it has gone). Without a
  // router `done` gets a null response at once: every request is answered
  // once.
  void Send(const std::string& route,
            Router::ReqPacket::Payload payload,
            std::weak_ptr<void> owner,
            std::function<void(Response)> done);

  // Deletes the database: through `route` with `payload` while the router is
  // open (operations are refused until its answer has closed the router),
  // else by removing its files. `done` gets whether it is gone, once it is.
  void Clear(const std::string& route,
             Router::ReqPacket::Payload payload,
             std::weak_ptr<void> owner,
             std::function<void(bool)> done);

 private:
  const RoutedDatabaseTexts& texts_;
  const char* event_;
  FileOf file_of_;
  FactoryOf factory_of_;
  const base::threading::LooperChecker checker_;
  std::shared_ptr<Router> router_;
  // The file the open router's database lives in: looked at before every
  // request, so it is kept rather than asked of the user's directories.
  std::string open_file_;
  base::AsyncTaskScope task_scope_;
  bool clearing_ = false;
};

}  // namespace kevda::database
