// What the local databases share when they report a database error: the
// name of mardb's primary result code and the quality event every data-route
// factory sends for errors of level 5 and 6.
#pragma once

#include <memory>

#include "base/datarouter/data_router.h"

namespace MARDB {
class Error;
}  // namespace MARDB

namespace kevda::database {

// "OK", "Error", ... "ZstdError"; "Unknown" for a code outside the list.
const char* MARDBErrorCodeName(int code);

// Reports `error` as `event` with "MV501" (code name), "MV502" (extended
// code), "MV503" (SQL), "MV504" (description) and "MV505" (message) when its
// level is 5 or 6; lower levels are not reported.
void ReportMARDBError(const char* event, const MARDB::Error& error);

// A data-route service that owns `factory`, for a database manager's router.
std::unique_ptr<base::datarouter::DataRouteService> CreateDataRouteService(
    std::unique_ptr<base::datarouter::DataRouter::HandlerFactory> factory);

}  // namespace kevda::database
