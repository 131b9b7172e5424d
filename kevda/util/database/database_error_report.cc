#include "kevda/util/database/database_error_report.h"

#include <string>

#include "kevda/util/report_util.h"
#include "mardb/database.h"

namespace kevda::database {

const char* MARDBErrorCodeName(int code) {
  switch (code) {
    case 0:
      return "OK";
    case 1:
      return "Error";
    case 2:
      return "Internal";
    case 3:
      return "Permission";
    case 4:
      return "Abort";
    case 5:
      return "Busy";
    case 6:
      return "Locked";
    case 7:
      return "NoMemory";
    case 8:
      return "Readonly";
    case 9:
      return "Interrupt";
    case 10:
      return "IOError";
    case 11:
      return "Corrupt";
    case 12:
      return "NotFound";
    case 13:
      return "Full";
    case 14:
      return "CantOpen";
    case 15:
      return "Protocol";
    case 16:
      return "Empty";
    case 17:
      return "Schema";
    case 18:
      return "Exceed";
    case 19:
      return "Constraint";
    case 20:
      return "Mismatch";
    case 21:
      return "Misuse";
    case 22:
      return "NoLargeFileSupport";
    case 23:
      return "Authorization";
    case 24:
      return "Format";
    case 25:
      return "Range";
    case 26:
      return "NotADatabase";
    case 27:
      return "Notice";
    case 28:
      return "Warning";
    case 100:
      return "Row";
    case 101:
      return "Done";
    case 1000:
      return "ZstdError";
    default:
      return "Unknown";
  }
}

void ReportMARDBError(const char* event, const MARDB::Error& error) {
  if (error.level != MARDB::Error::Level::kError &&
      error.level != MARDB::Error::Level::kFatal) {
    return;
  }
  kevda::utils::ReportQualityEvent(
      event, {{"MV501", MARDBErrorCodeName(error.code)},
              {"MV502", std::to_string(error.getExtCode())},
              {"MV503", error.getSQL()},
              {"MV504", error.getDescription()},
              {"MV505", error.getMessage()}});
}

std::unique_ptr<base::datarouter::DataRouteService> CreateDataRouteService(
    std::unique_ptr<base::datarouter::DataRouter::HandlerFactory> factory) {
  return std::make_unique<base::datarouter::DataRouteService>(
      std::move(factory));
}

}  // namespace kevda::database
