/*
 * Turns each project route into a handler that works on the open database. A handler supplies only
 * what differs: its log line, its failure code and a Body that casts the untyped payload and calls
 * ProjectDBHelper, whose false result makes the request fail with that code and keep nothing.
 * Payloads travel as void pointers, so the sender of a route and its handler must agree on the
 * type. Deleting the database replaces Run itself, since it closes the connection a transaction
 * would need.
 */
#include "kevda/services/project/database/project_db_router_handler_factory.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/services/project/database/project_database_records.h"
#include "kevda/services/project/database/project_db_sqlite_open_helper.h"
#include "kevda/util/database/database_error_report.h"
#include "kevda/util/database/sqlite_performance_monitor.h"
#include "kevda/util/database/transaction_route_handler.h"
#include "mardb/database.h"

namespace kevda {

namespace {

using base::datarouter::CreateDataRouteResponsePacket;
using base::variant::Variant;
using data::route::DataRouterHandlerBuilder;
using data::route::DefaultMARDBRequestHandler;
using H = ProjectDBHelper;
using DB = std::shared_ptr<MARDB::Database>;

// Holds the codes shared by all project handlers. They are matched by position: 0 for success,
// then 5, 6 and 7 for a missing request, database and payload, so their order must not change.
class ProjectDBHandler : public database::TransactionRouteHandler {
 protected:
  database::RouteCodes Codes() const override {
    return {kProjectDBOk, kProjectDBNoRequest, kProjectDBNoDatabase,
            kProjectDBNoPayload};
  }
};

// A void pointer may only be cast back to the type it was made from, so the cast names the
// concrete list and the step to the interface follows from there. The payload must not be null.
const IProjectResult& ListOf(void* payload) {
  return *static_cast<const ProjectColumnSaveInfoList*>(payload);
}

}  // namespace

// A row whose project_id is already stored replaces the old one. The first row that fails makes
// Body false, and the rows written before it are rolled back.
class InsertProject : public ProjectDBHandler {
 protected:
  const char* RetLine() const override { return "InsertHandler ret :"; }
  int32_t FailureCode() const override { return kProjectDBInsertFailed; }
  bool Body(const DB& db, void* payload, std::shared_ptr<void>&) override {
    return database::WriteEveryRow(
        ListOf(payload), [&](const ProjectColumnSaveInfo& row) {
          return H::InsertOrReplaceProjectRow(db, row);
        });
  }
};

class DeleteProject : public ProjectDBHandler {
 protected:
  const char* RetLine() const override { return "DeleteBySeqIdHandler ret :"; }
  int32_t FailureCode() const override { return kProjectDBDeleteFailed; }
  // Only project_id is read from each row, so callers may pass whole rows.
  bool Body(const DB& db, void* payload, std::shared_ptr<void>&) override {
    return database::WriteEveryRow(
        ListOf(payload), [&](const ProjectColumnSaveInfo& row) {
          const std::string id = row.project_id;
          const bool done = H::DeleteProjectRow(db, id);
          KLOG(6) << "DeleteRowBySeqId id" << id;
          return done;
        });
  }
};

// Reads project_id and name and ignores the other fields of the row. It shares failure code 8 with
// the top_time update; the route name in the error event tells the two apart.
class ProjectUpdateProjectName : public ProjectDBHandler {
 protected:
  const char* RetLine() const override { return "UpdateProjectName ret :"; }
  int32_t FailureCode() const override { return kProjectDBUpdateFailed; }
  bool Body(const DB& db, void* payload, std::shared_ptr<void>&) override {
    return database::WriteEveryRow(
        ListOf(payload), [&](const ProjectColumnSaveInfo& row) {
          const bool done =
              H::UpdateProjectNameRow(db, row.project_id, row.name);
          KLOG(6) << "UpdateProjectName project_id" << row.project_id;
          return done;
        });
  }
};

// Reads project_id and top_time only, so a new name in the same row is not stored.
class ProjectUpdateProjectTopTime : public ProjectDBHandler {
 protected:
  const char* RetLine() const override { return "UpdateProjectTopTime ret :"; }
  int32_t FailureCode() const override { return kProjectDBUpdateFailed; }
  bool Body(const DB& db, void* payload, std::shared_ptr<void>&) override {
    return database::WriteEveryRow(
        ListOf(payload), [&](const ProjectColumnSaveInfo& row) {
          const bool done =
              H::UpdateProjectTopTimeRow(db, row.project_id, row.top_time);
          KLOG(6) << "UpdateProjectTopTime project_id" << row.project_id;
          return done;
        });
  }
};

// Takes a page request as its payload, unlike the write handlers with their row list. `answer` is
// set only after a successful select, so a failed one leaves just the code.
class QueryProjectList : public ProjectDBHandler {
 protected:
  const char* RetLine() const override {
    return "QueryProjectListHandler ret :";
  }
  const char* EmptyPayloadLine() const override {
    return "request is empty or reqest_array is empty";
  }
  int32_t FailureCode() const override { return kProjectDBQueryFailed; }
  bool Body(const DB& db,
            void* payload,
            std::shared_ptr<void>& answer) override {
    Variant rows(base::variant::kVariantTypeArray);
    if (!H::QueryProjectList(db, rows.AsArray(),
                             static_cast<const ProjectReqInfo*>(payload)))
      return false;
    KLOG(6) << "project_list size :" << rows.AsArray().size();
    auto resp = std::make_shared<QueryProjectResp>();
    resp->success = true;
    // The size is logged before this line because the move empties `rows`.
    resp->value = std::move(rows);
    // The pointer loses its type here but still destroys a QueryProjectResp correctly; the
    // receiver has to cast it back to exactly that type.
    answer = std::move(resp);
    return true;
  }
};

// Runs without the base's transaction, as no commit could follow once the database is closed. Body
// is there only to satisfy the interface, and this Run does not call it.
class ProjectDeleteDatabase : public ProjectDBHandler {
 protected:
  const char* RetLine() const override { return "Delete Project database "; }
  int32_t FailureCode() const override {
    return kProjectDBDeleteDatabaseFailed;
  }
  bool Body(const DB&, void*, std::shared_ptr<void>&) override { return false; }
  void Run() override {
    DB db;
    void* payload = nullptr;
    // Guard fills in the database handle. When it refuses, Run ends without an answer of its own.
    if (!Guard(db, payload))
      return;
    const bool ok = H::DeleteDatabase(db);
    // Sent only after the removal has returned, so code 0 means that the files are already gone.
    Answer(ok ? kProjectDBOk : kProjectDBDeleteDatabaseFailed);
    KLOG(6) << "Delete Project database " << (ok ? "success!" : "failed!");
  }
};

ProjectPushDBDataRouteHandlerFactory::ProjectPushDBDataRouteHandlerFactory(
    const std::string& db_dir_path)
    : MARDBRouteHandlerFactory(db_dir_path,
                               "[ProjectDB]",
                               "project_database_response") {
  // Each route must be paired with the handler that expects its payload: the query reads a
  // ProjectReqInfo, the four row writes a ProjectColumnSaveInfoList. A new route needs an entry
  // here besides its constant in the header.
  handler_builders_ = {
      {kRouteProjectInsert, DataRouterHandlerBuilder<InsertProject>()},
      {kRouteProjectDelete, DataRouterHandlerBuilder<DeleteProject>()},
      {kRouteProjectQueryList, DataRouterHandlerBuilder<QueryProjectList>()},
      {kRouteProjectUpdateName,
       DataRouterHandlerBuilder<ProjectUpdateProjectName>()},
      {kRouteProjectUpdateTopTime,
       DataRouterHandlerBuilder<ProjectUpdateProjectTopTime>()},
      {kRouteProjectDeleteDatabase,
       DataRouterHandlerBuilder<ProjectDeleteDatabase>()},
  };
  KLOG(6) << "init Project factory";
}

}  // namespace kevda
