// What the project request managers share: the common head of their
// results, the common answer step, the send path, and the process-wide
// instance each of them is reached through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/json/json_value.h"
#include "base/singleton.h"
#include "kevda/cgi/http_request.h"
#include "kevda/util/scope_singleton_cell.h"

namespace kevda::project {

struct ProjectCommonCgiResult {
  bool success = true;
  int32_t status_code = 200;
  // The envelope's code; stays 0 when the HTTP status is not 200.
  int32_t biz_code = 0;
  std::string msg;
};

// Fills the common head from `reply`: a success is HTTP 200 with the code 0
// or 200; any other status is "http error".
void HandleProjectCommonCgiResponse(const cgi::HttpResponse& reply,
                                    ProjectCommonCgiResult& result);

// Marks a reply whose data is not of the form its request promises: a
// failure with the code -1, so that no caller takes it for an empty page.
void MarkMalformedProjectCgiData(ProjectCommonCgiResult& result);

// POSTs `body` to the API path through `scope`. The URL goes to the level-6
// line "<prefix><name> url: <url>"; the body may hold names and texts of the
// user, so it is written only at level 7.
void SendProjectCgiRequest(cgi::HttpRequestScope& scope,
                           const std::string& send_line,
                           const char* path,
                           const base::json::JsonValue& body,
                           cgi::HttpRequestScope::Callback on_reply);

// The instance of T in `cell`, made on first use under the cell's spin flag
// and released with the base library's scope singletons.
template <typename T>
void ReleaseSharedScopeSingleton(base::ScopeSingletonContext* cell) {
  delete TakeScopeSingleton<std::shared_ptr<T>>(*cell);
}

template <typename T>
std::shared_ptr<T> SharedScopeSingleton(base::ScopeSingletonContext& cell) {
  ScopeCellLock lock(cell);
  if (cell.instance == nullptr) {
    cell.instance = new std::shared_ptr<T>(std::make_shared<T>());
    base::RegisterScopeSingleton(&cell, &ReleaseSharedScopeSingleton<T>);
  }
  return *static_cast<std::shared_ptr<T>*>(cell.instance);
}

}  // namespace kevda::project
