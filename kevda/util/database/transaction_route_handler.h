// The request handler of a database route that changes or reads the file in
// one transaction: its guards (a request, an open database, a payload) and
// an answer sent once runTransaction has returned — success only when the
// transaction committed, the route's failure code otherwise (also when it
// could not begin) — so every request gets exactly one answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/datarouter/data_router.h"
#include "base/log/log_writer.h"
#include "kevda/util/dr_request_handler.h"
#include "mardb/database.h"

namespace kevda::database {

// The answer codes a database's routes share.
struct RouteCodes {
  int32_t ok;
  int32_t no_request;
  int32_t no_database;
  int32_t no_payload;
};

// Writes every row of `list` (a result list: `Size()`, `At(i)`) with
// `write`, going on past a failed row so that each is tried and logged; true
// when every row was written. A false `Body` rolls the whole request back.
template <typename List, typename Write>
bool WriteEveryRow(const List& list, Write&& write) {
  bool ok = true;
  for (int32_t i = 0; i < list.Size(); ++i)
    ok = write(*list.At(i)) && ok;
  return ok;
}

class TransactionRouteHandler : public data::route::DefaultMARDBRequestHandler {
 protected:
  using DB = std::shared_ptr<MARDB::Database>;

  virtual RouteCodes Codes() const = 0;
  virtual int32_t FailureCode() const = 0;
  // What heads the handler's log lines.
  virtual std::string LogHead() const { return ""; }
  virtual const char* RetLine() const { return "Handle ret :"; }
  virtual const char* EmptyPayloadLine() const { return "request is empty"; }
  // Runs inside the transaction; true when every step succeeded. `answer`
  // is the payload of a successful answer.
  virtual bool Body(const DB& db,
                    void* payload,
                    std::shared_ptr<void>& answer) = 0;
  // Runs once the transaction was rolled back (or never began); `answer`,
  // empty unless set here, goes with the failure code, so that a caller
  // can learn what the file still holds.
  virtual void AfterRollback(const DB& /*db*/,
                             void* /*payload*/,
                             std::shared_ptr<void>& /*answer*/) {}

  void Run() override {
    DB db;
    void* payload = nullptr;
    if (!Guard(db, payload))
      return;
    std::shared_ptr<void> answer;
    const bool committed = db->runTransaction([&](MARDB::Handle&) {
      answer.reset();
      return Body(db, payload, answer);
    });
    KLOG(6) << LogHead() << RetLine() << (committed ? 1 : 0);
    if (!committed) {
      // What the failed body left is no answer.
      answer.reset();
      AfterRollback(db, payload, answer);
    }
    SendResponse(base::datarouter::CreateDataRouteResponsePacket(
                     committed ? Codes().ok : FailureCode(), "", answer),
                 FROM_HERE);
  }

  // The request's database and payload, or false once the refusal is sent
  // (for handlers that answer outside a transaction).
  bool Guard(DB& db, void*& payload) {
    if (!src_req_packet_) {
      KLOG(6) << LogHead() << "src_req_packet_ is empty";
      Answer(Codes().no_request);
      return false;
    }
    db = database_.lock();
    if (!db) {
      KLOG(6) << LogHead() << "db is empty";
      Answer(Codes().no_database);
      return false;
    }
    payload = src_req_packet_->GetData();
    if (!payload) {
      KLOG(6) << LogHead() << EmptyPayloadLine();
      Answer(Codes().no_payload);
      return false;
    }
    return true;
  }

  void Answer(int32_t code) {
    SendResponse(
        base::datarouter::CreateDataRouteResponsePacket(code, "", nullptr),
        FROM_HERE);
  }
};

}  // namespace kevda::database
