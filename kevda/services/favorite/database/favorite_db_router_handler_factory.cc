/*
 * Carries out the requests sent to the favorites routes, one handler class per route. The
 * factory's table picks the handler by route name; the shared transaction handler then passes the
 * open database and the untyped payload to Body, whose false result is answered with the handler's
 * FailureCode. The row handlers walk a list and stop at nothing less than success for every row,
 * the page query also hands back an answer object, and the database removal replaces Run to work
 * without a transaction. Each Body casts the payload to the type its route expects, so sender and
 * handler must agree on it.
 */
#include "kevda/services/favorite/database/favorite_db_router_handler_factory.h"

#include <memory>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/util/database/transaction_route_handler.h"
#include "mardb/database.h"

namespace kevda {

namespace {

using base::variant::Variant;
using data::route::DataRouterHandlerBuilder;
using H = FavoriteDBHelper;
using DB = std::shared_ptr<MARDB::Database>;

class FavoriteDBHandler : public database::TransactionRouteHandler {
 protected:
  // The codes shared by every route, given by position: success, no request, no database, no
  // payload. What a failed operation answers comes from each handler's FailureCode.
  database::RouteCodes Codes() const override {
    return {kFavoriteDBOk, kFavoriteDBNoRequest, kFavoriteDBNoDatabase,
            kFavoriteDBNoPayload};
  }
};

// The rows of a write request, as its interface.
struct Rows {
  const IFavoriteResult& list;
  // Narrowed to 32 bits to match the index type that At takes.
  int32_t Size() const { return static_cast<int32_t>(list.Size()); }
  const FavoriteColumnSaveInfo* At(int32_t i) const { return list.At(i); }
};

// The cast from void* checks and adjusts nothing, so the payload must point at the IFavoriteResult
// part of the list. The result only refers to that list and must not outlive the request.
Rows ListOf(void* payload) {
  return {*static_cast<const IFavoriteResult*>(payload)};
}

class InsertHandler : public FavoriteDBHandler {
 protected:
  const char* RetLine() const override { return "InsertHandler ret :"; }
  int32_t FailureCode() const override { return kFavoriteDBInsertFailed; }
  // One row that returns false fails the request, and the transaction around Body takes back the
  // rows already written. An empty list writes nothing and succeeds.
  bool Body(const DB& db, void* payload, std::shared_ptr<void>&) override {
    return database::WriteEveryRow(
        ListOf(payload), [&](const FavoriteColumnSaveInfo& row) {
          const bool done = H::InsertOrReplaceRow(db, row);
          KLOG(6) << "InsertOrReplaceRow seq_id" << row.seq_id << " type"
                  << row.type << " favorite_id" << row.favorite_id;
          return done;
        });
  }
};

class DeleteBySeqIdHandler : public FavoriteDBHandler {
 protected:
  const char* RetLine() const override { return "DeleteBySeqIdHandler ret :"; }
  int32_t FailureCode() const override { return kFavoriteDBDeleteFailed; }
  // Only the sequence of each row is used. It is not the table's key, so one entry may delete
  // several rows.
  bool Body(const DB& db, void* payload, std::shared_ptr<void>&) override {
    return database::WriteEveryRow(
        ListOf(payload), [&](const FavoriteColumnSaveInfo& row) {
          const bool done = H::DeleteRowBySeqId(db, row.seq_id);
          KLOG(6) << "DeleteRowBySeqId seq_id" << row.seq_id;
          return done;
        });
  }
};

class DeleteByFavoriteIdHandler : public FavoriteDBHandler {
 protected:
  const char* RetLine() const override {
    return "DeleteByFavoriteIdHandler ret :";
  }
  int32_t FailureCode() const override { return kFavoriteDBDeleteFailed; }
  // Only the favorite id of each row is read. An id that is not stored deletes nothing and does
  // not fail the request.
  bool Body(const DB& db, void* payload, std::shared_ptr<void>&) override {
    return database::WriteEveryRow(
        ListOf(payload), [&](const FavoriteColumnSaveInfo& row) {
          const bool done = H::DeleteRowByFavoriteId(db, row.favorite_id);
          KLOG(6) << "DeleteRowByFavoriteId favorite_id" << row.favorite_id;
          return done;
        });
  }
};

class QueryFavoriteListHandler : public FavoriteDBHandler {
 protected:
  const char* RetLine() const override {
    return "QueryFavoriteListHandler ret :";
  }
  const char* EmptyPayloadLine() const override {
    return "request is empty or reqest_array is empty";
  }
  int32_t FailureCode() const override { return kFavoriteDBQueryFailed; }
  bool Body(const DB& db,
            void* payload,
            std::shared_ptr<void>& answer) override {
    const auto& request = *static_cast<const FavoriteListReqInfo*>(payload);
    KLOG(6) << "query_seq_id:" << request.seq_id
            << "query_type:" << request.type << "query_limit:" << request.limit;
    // Created as an array up front, because the helper appends its row maps straight into
    // AsArray().
    Variant rows(base::variant::kVariantTypeArray);
    // On failure `answer` is left unset, so the caller gets the code alone and no page that could
    // pass for an empty one. The casts turn a negative limit into a large one: -1 becomes
    // 4294967295.
    if (!H::QueryFavoriteList(db, rows.AsArray(), request.seq_id,
                              static_cast<uint32_t>(request.type),
                              static_cast<uint32_t>(request.limit)))
      return false;
    KLOG(6) << "favorite_list size :" << rows.AsArray().size();
    auto resp = std::make_shared<QueryFavoriteResp>();
    resp->success = true;
    resp->favorite_list = std::move(rows);
    // The type is lost here; whoever receives the answer has to cast it back to QueryFavoriteResp.
    answer = std::move(resp);
    return true;
  }
};

class DeleteDatabaseHandler : public FavoriteDBHandler {
 protected:
  int32_t FailureCode() const override {
    return kFavoriteDBDeleteDatabaseFailed;
  }
  // Not reached by this route, as the Run below does its work without calling Body.
  bool Body(const DB&, void*, std::shared_ptr<void>&) override { return false; }
  // Closing and removing the files cannot sit inside a transaction.
  void Run() override {
    DB db;
    void* payload = nullptr;
    if (!Guard(db, payload))
      return;
    const bool ok = H::DeleteDatabase(db);
    // Answered only after the removal was tried, so a receiver of kFavoriteDBOk can count on the
    // files being gone.
    Answer(ok ? kFavoriteDBOk : kFavoriteDBDeleteDatabaseFailed);
    KLOG(6) << "Delete favorite database " << (ok ? "success!" : "failed!");
  }
};

}  // namespace

FavoritePushDBDataRouteHandlerFactory::FavoritePushDBDataRouteHandlerFactory(
    const std::string& db_dir_path)
    : MARDBRouteHandlerFactory(db_dir_path,
                               "[FavoriteDB]",
                               "favorite_database_response") {
  // A new route needs an entry here besides its name in the header; the builder stands for the
  // handler class, not for a shared instance.
  handler_builders_ = {
      {kRouteFavoriteInsert, DataRouterHandlerBuilder<InsertHandler>()},
      {kRouteFavoriteDeleteBySeqId,
       DataRouterHandlerBuilder<DeleteBySeqIdHandler>()},
      {kRouteFavoriteDeleteByFavoriteId,
       DataRouterHandlerBuilder<DeleteByFavoriteIdHandler>()},
      {kRouteFavoriteQueryList,
       DataRouterHandlerBuilder<QueryFavoriteListHandler>()},
      {kRouteFavoriteDeleteDatabase,
       DataRouterHandlerBuilder<DeleteDatabaseHandler>()},
  };
  KLOG(6) << "init favorite factory";
}

}  // namespace kevda
