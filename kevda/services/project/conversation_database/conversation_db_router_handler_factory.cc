#include "kevda/services/project/conversation_database/conversation_db_router_handler_factory.h"

#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "kevda/services/project/conversation_database/conversation_database_records.h"
#include "kevda/services/project/conversation_database/conversation_db_sqlite_open_helper.h"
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
using H = ConversationDBHelper;
using DB = std::shared_ptr<MARDB::Database>;

class ConversationDBHandler : public database::TransactionRouteHandler {
 protected:
  virtual const char* Name() const = 0;
  database::RouteCodes Codes() const override {
    return {kConversationDBOk, kConversationDBNoRequest,
            kConversationDBNoDatabase, kConversationDBNoPayload};
  }
  std::string LogHead() const override {
    return std::string("[ConversationDB] ") + Name() + " ";
  }
};

const IConversationResult& ListOf(void* payload) {
  return *static_cast<const ConversationColumnInfoList*>(payload);
}

}  // namespace

class InsertOrReplaceConversation : public ConversationDBHandler {
 protected:
  const char* Name() const override { return "InsertOrReplaceConversation"; }
  const char* RetLine() const override { return "Handler ret :"; }
  int32_t FailureCode() const override { return kConversationDBInsertFailed; }
  bool Body(const DB& db, void* payload, std::shared_ptr<void>&) override {
    return database::WriteEveryRow(
        ListOf(payload), [&](const ConversationColumnInfo& row) {
          return H::InsertOrReplaceConversationRow(db, row);
        });
  }
  // A refused page is refused whole: what the file already holds of its
  // conversations tells the manager which of them are really not saved.
  // Reading needs no room, so this works on a full disk too.
  void AfterRollback(const DB& db,
                     void* payload,
                     std::shared_ptr<void>& answer) override {
    const IConversationResult& list = ListOf(payload);
    std::vector<std::string> ids;
    ids.reserve(static_cast<size_t>(list.Size()));
    for (int32_t i = 0; i < list.Size(); ++i)
      ids.push_back(list.At(i)->id);
    auto stored = std::make_shared<StoredConversationRows>();
    if (!ids.empty() && !H::QueryConversationRowsById(db, ids, stored->rows)) {
      KLOG(3) << "[ConversationDB] InsertOrReplaceConversation stored rows "
                 "not read";
      return;
    }
    answer = std::move(stored);
  }
};

class DeleteConversationById : public ConversationDBHandler {
 protected:
  const char* Name() const override { return "DeleteConversationById"; }
  int32_t FailureCode() const override { return kConversationDBDeleteFailed; }
  bool Body(const DB& db, void* payload, std::shared_ptr<void>&) override {
    return database::WriteEveryRow(
        ListOf(payload), [&](const ConversationColumnInfo& row) {
          const bool done = H::DeleteConversationRowById(db, row.id);
          KLOG(6)
              << "[ConversationDB] DeleteConversationById DeleteRowBySeqId id"
              << row.id;
          return done;
        });
  }
};

class DeleteConversationByProjectId : public ConversationDBHandler {
 protected:
  const char* Name() const override { return "DeleteConversationByProjectId"; }
  int32_t FailureCode() const override { return kConversationDBDeleteFailed; }
  bool Body(const DB& db, void* payload, std::shared_ptr<void>&) override {
    return database::WriteEveryRow(
        ListOf(payload), [&](const ConversationColumnInfo& row) {
          const bool done =
              H::DeleteConversationRowByProjectId(db, row.project_id);
          KLOG(6) << "[ConversationDB] DeleteConversationByProjectId "
                     "DeleteRowBySeqId id"
                  << row.id;
          return done;
        });
  }
};

class UpdateConversationName : public ConversationDBHandler {
 protected:
  const char* Name() const override { return "UpdateConversationName"; }
  const char* RetLine() const override { return "Handler ret :"; }
  int32_t FailureCode() const override { return kConversationDBUpdateFailed; }
  bool Body(const DB& db, void* payload, std::shared_ptr<void>&) override {
    return database::WriteEveryRow(
        ListOf(payload), [&](const ConversationColumnInfo& row) {
          const bool done = H::UpdateConversationNameRow(db, row.id, row.title);
          KLOG(6) << "[ConversationDB] UpdateConversationName project_id"
                  << row.project_id;
          return done;
        });
  }
};

class QueryConversationList : public ConversationDBHandler {
 protected:
  const char* Name() const override { return "QueryConversationList"; }
  const char* EmptyPayloadLine() const override {
    return "request is empty or request_array is empty";
  }
  int32_t FailureCode() const override { return kConversationDBQueryFailed; }
  bool Body(const DB& db,
            void* payload,
            std::shared_ptr<void>& answer) override {
    const auto* request = static_cast<const ConversationReqInfo*>(payload);
    Variant rows(base::variant::kVariantTypeArray);
    if (!H::QueryConversationList(db, rows.AsArray(), request))
      return false;
    KLOG(6) << "[ConversationDB] QueryConversationList conversation_list size :"
            << rows.AsArray().size();
    const int64_t count = H::QueryConversationListSize(db, request->project_id);
    auto resp = std::make_shared<QueryConversationResp>();
    resp->success = true;
    resp->value = Variant(base::variant::kVariantTypeMap);
    resp->value.Set("data", std::move(rows));
    resp->value.Set("total_count", Variant(static_cast<uint64_t>(count)));
    answer = std::move(resp);
    return true;
  }
};

class QueryConversationByTimeInterval : public ConversationDBHandler {
 protected:
  const char* Name() const override {
    return "QueryConversationByTimeInterval";
  }
  const char* EmptyPayloadLine() const override {
    return "request is empty or request_array is empty";
  }
  int32_t FailureCode() const override { return kConversationDBQueryFailed; }
  bool Body(const DB& db,
            void* payload,
            std::shared_ptr<void>& answer) override {
    const auto& request =
        *static_cast<const QueryConversationTimeIntervalReqInfo*>(payload);
    Variant rows(base::variant::kVariantTypeArray);
    if (!H::QueryConversationListByTimeInterval(db, rows.AsArray(), request))
      return false;
    KLOG(6) << "[ConversationDB] QueryConversationByTimeInterval "
               "conversation_list size :"
            << rows.AsArray().size();
    auto resp = std::make_shared<QueryConversationResp>();
    resp->success = true;
    resp->value = std::move(rows);
    answer = std::move(resp);
    return true;
  }
};

class DeleteExcessHistoryConversation : public ConversationDBHandler {
 protected:
  const char* Name() const override {
    return "DeleteExcessHistoryConversation";
  }
  const char* RetLine() const override { return "Handler ret :"; }
  int32_t FailureCode() const override { return kConversationDBUpdateFailed; }
  bool Body(const DB& db, void* payload, std::shared_ptr<void>&) override {
    const auto& request =
        *static_cast<const DeleteExcessHistoryConversationReq*>(payload);
    return H::DeleteExcessHistoryConversation(db, request.per_project_limit);
  }
};

class DeleteConversationDatabase : public ConversationDBHandler {
 protected:
  const char* Name() const override { return "DeleteConversationDatabase"; }
  int32_t FailureCode() const override {
    return kConversationDBDeleteDatabaseFailed;
  }
  bool Body(const DB&, void*, std::shared_ptr<void>&) override { return false; }
  void Run() override {
    DB db;
    void* payload = nullptr;
    if (!Guard(db, payload))
      return;
    const bool ok = H::DeleteDatabase(db);
    KLOG(6) << "[ConversationDB] DeleteConversationDatabase Handle "
            << (ok ? "success!" : "failed!");
    Answer(ok ? kConversationDBOk : kConversationDBDeleteDatabaseFailed);
  }
};

ConversationPushDBDataRouteHandlerFactory::
    ConversationPushDBDataRouteHandlerFactory(std::string db_dir_path)
    : MARDBRouteHandlerFactory(std::move(db_dir_path),
                               "[ConversationDB]",
                               "conversation_database_response") {
  handler_builders_ = {
      {kRouteConversationInsert,
       DataRouterHandlerBuilder<InsertOrReplaceConversation>()},
      {kRouteConversationDeleteById,
       DataRouterHandlerBuilder<DeleteConversationById>()},
      {kRouteConversationDeleteByProjectId,
       DataRouterHandlerBuilder<DeleteConversationByProjectId>()},
      {kRouteConversationQueryList,
       DataRouterHandlerBuilder<QueryConversationList>()},
      {kRouteConversationQueryByTimeInterval,
       DataRouterHandlerBuilder<QueryConversationByTimeInterval>()},
      {kRouteConversationDeleteDatabase,
       DataRouterHandlerBuilder<DeleteConversationDatabase>()},
      {kRouteConversationUpdateName,
       DataRouterHandlerBuilder<UpdateConversationName>()},
      {kRouteConversationDeleteExcess,
       DataRouterHandlerBuilder<DeleteExcessHistoryConversation>()},
  };
}

}  // namespace kevda
