// The analytics event queue: every request not yet accepted by the collector
// lives in a SQLite file, so that events survive failures, restarts and
// crashes. Rows carry a `running` flag while a transport manager holds their
// request in memory, so that no row is loaded twice, also when several
// processes of one app key share the file. Used only on the transport thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;

namespace vinsora {

struct VinsoraConfig;
class VinsoraRequest;

// Where the queue of `app_key` lives: `data_dir`, or the user's data folder
// "Halvenor/vinsora" when that is empty.
std::string RequestStorageFolder(const std::string& data_dir);
std::string RequestStoragePath(const std::string& data_dir,
                               const std::string& app_key);

class RequestStorage {
 public:
  RequestStorage();
  ~RequestStorage();
  RequestStorage(const RequestStorage&) = delete;
  RequestStorage& operator=(const RequestStorage&) = delete;

  // Opens (or creates) the file, makes the table and resets the running
  // flags when this is the first process of the app key.
  bool Init(const std::string& data_dir, const VinsoraConfig& config);
  bool CreateTableIfNotExist();
  bool UpdateRequestState();

  // Records `request` before its first attempt; `row_id` stays 0 on failure.
  bool RecordRequest(const VinsoraRequest& request,
                     int running,
                     int64_t* row_id);
  bool DeleteRequest(int64_t row_id);
  // After a failed attempt that is retried at once (running stays).
  bool UpdateRequest(const VinsoraRequest& request);
  // After the last immediate attempt failed: the row rests (running 0).
  bool UpdateFailedRequest(const VinsoraRequest& request);
  // The eligible rows, best first, each marked running in the same
  // transaction. A row that cannot be read is deleted; a load that fails
  // returns nothing, so that no request is held while its row says it is not.
  std::vector<std::shared_ptr<VinsoraRequest>> LoadPendingRequests(int limit);

  const std::string& path() const { return path_; }

 private:
  bool Exec(const char* function, const std::string& sql);
  bool WriteContent(const char* function,
                    const std::string& sql,
                    const VinsoraRequest& request);

  std::shared_ptr<sqlite3> db_;
  std::string path_;
  std::string app_key_;
};

// This process's instance locks, which only the tests' peer
// (request_storage_for_test.h) forgets.
class InstanceLocks {
 private:
  friend class InstanceLocksTestPeer;
  // A fresh storage of a key already opened counts as the first process
  // again.
  static void ReleaseAll();
};

}  // namespace vinsora
