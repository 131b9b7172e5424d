// The owner of one user's chat database behind the data router: opens it on
// the router's looper, builds one handler per request (the six routes of
// chat_message_db_route_records.h) and reopens the database when it was
// found damaged and deposited.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/datarouter/data_router.h"
#include "kevda/util/database/sqlite_mardb_helper.h"
#include "kevda/util/dr_request_handler.h"

namespace kevda {

class ChatMessagePushDBDataRouteHandlerFactory
    : public base::datarouter::DataRouter::HandlerFactory,
      public database::SqliteMARDBDelegate {
 public:
  explicit ChatMessagePushDBDataRouteHandlerFactory(std::string db_dir_path);
  ~ChatMessagePushDBDataRouteHandlerFactory() override;

  // Opens the database; when it cannot be opened every request answers 6.
  void Init() override;
  std::shared_ptr<base::datarouter::DataRouter::Handler> CreateHandler(
      std::shared_ptr<base::datarouter::DataRouter::ReqPacket> request)
      override;

  // Any thread: the damaged file was deposited; opens a fresh one.
  void OnDBCorrupted() override;

  // The open database (null before Init or when it could not be opened).
  std::shared_ptr<MARDB::Database> database() const;

 private:
  void Open(const char* what);

  const std::string db_dir_path_;
  data::route::HandlerBuilderMap builders_;
  mutable std::mutex mutex_;
  std::shared_ptr<MARDB::Database> database_;
  std::string registered_path_;
};

}  // namespace kevda
