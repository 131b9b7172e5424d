// The data of a project API reply, read by the list, search and home-page
// steps of the project request managers.
//
// Contract: a conversation or project list is a page only when the data is an
// object with its array ("list", "items"); anything else is a failure of code
// -1 with nothing read. A page holds one entry per object element, in order;
// the other readers never take more entries than their arrays hold.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/services/project/project_conv_cgi_manager.h"
#include "kevda/services/project/project_folder_cgi_manager.h"

using base::json::JsonValue;
namespace project = kevda::project;

namespace project_reply_fuzz {

size_t Objects(const JsonValue& array) {
  size_t count = 0;
  for (size_t i = 0; i < array.Size(); ++i)
    count += array[i].IsObject() ? 1 : 0;
  return count;
}

bool HasArray(const JsonValue& data, const char* key) {
  return data.IsObject() && data.Contain(key) && data[key].IsArray();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  fuzz::Input in(bytes, size);
  const uint8_t which = in.Byte() % 4;
  const std::string text(in.Rest());
  JsonValue data;
  if (data.ParseFromJson(text, text.size()) != 0)
    data = JsonValue(text);

  switch (which) {
    case 0: {
      project::ProjectConvListResult result;
      project::ReadProjectConvListData(data, result);
      const bool page = HasArray(data, "list");
      FUZZ_CHECK(result.malformed == !page, "only a list array is a page");
      FUZZ_CHECK(result.success == page, "a malformed page is a failure");
      FUZZ_CHECK(page || result.biz_code == -1, "a failure has code -1");
      FUZZ_CHECK(result.list.size() == (page ? Objects(data["list"]) : 0),
                 "one conversation per object element");
      for (size_t i = 0, n = 0; page && i < data["list"].Size(); ++i) {
        if (!data["list"][i].IsObject())
          continue;
        FUZZ_CHECK(result.list[n++].id == data["list"][i]["id"].AsString(),
                   "conversations keep their order");
      }
      break;
    }
    case 1: {
      project::ProjectFolderListCgiResult result;
      project::ReadProjectFolderListData(data, result);
      const bool page = HasArray(data, "items");
      FUZZ_CHECK(result.success == page, "only an items array is a page");
      FUZZ_CHECK(page || result.biz_code == -1, "a failure has code -1");
      FUZZ_CHECK(result.folders.size() == (page ? Objects(data["items"]) : 0),
                 "one project per object element");
      break;
    }
    case 2: {
      project::SearchConvInProjectResult result;
      project::ReadSearchConvInProjectData(data, result);
      FUZZ_CHECK(result.success, "a search reply of any shape is a success");
      FUZZ_CHECK(result.items.size() ==
                     (HasArray(data, "items") ? Objects(data["items"]) : 0),
                 "one hit per object element");
      break;
    }
    default: {
      project::ProjectFolderInfo folder;
      project::ReadProjectFolderInfoData(data, "p", folder);
      const JsonValue& library = data["knowledge"]["library_config"];
      const JsonValue& formats = library["file_upload_config"]["formats"];
      FUZZ_CHECK(folder.file_upload_config.formats.size() <=
                     (formats.IsArray() ? formats.Size() : 0),
                 "formats come only from the array");
      break;
    }
  }
  return 0;
}

}  // namespace project_reply_fuzz
