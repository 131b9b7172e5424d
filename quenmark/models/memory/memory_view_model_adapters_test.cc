// The JSON adapters of the memory pages (types 38, 49 and 50) as a page
// meets them: through the exported view-model functions, over the real view
// models, kMemory and the memory service.
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/generated/memory/memory_view_model_json.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/models/memory/memory_fixture_for_test.h"

namespace tv::Memory {
namespace {

using test::JsonValue;
using test::ListData;
using test::Memories;
using test::OnMain;
using test::Reply;

constexpr char kKey[] = "parser json key error,key name:";

std::string Args(const char* vm, const char* record) {
  return std::string("parser json to TV::Memory::") + vm +
         "ViewModelStub::" + record + "Args error";
}

// The last value a state callback wrote, without its state name.
struct Watch {
  explicit Watch(void* handle, int state_id) {
    KEVDAViewModelObserveState(handle, state_id, &tv::test::Recorder::OnText,
                               recorder.Descriptor());
  }
  std::string Last(std::string* name = nullptr) {
    std::vector<std::string> texts = recorder.Texts();
    if (texts.empty())
      return "";
    JsonValue value;
    const std::string& text = texts.back();
    if (value.ParseFromJson(text, text.size()) != base::json::kJsonParseOk ||
        value.Size() != 1)
      return "bad: " + text;
    for (const auto& member : value) {
      if (name)
        *name = member.first;
      return member.second.ToCompactString();
    }
    return "";
  }
  tv::test::Recorder recorder;
};

class MemoryAdaptersTest : public test::MemoryRuntimeTest {
 protected:
  MemoryAdaptersTest() {
    Script(test::kListPath, Reply(ListData(Memories(0, 3), 3)));
  }
  ~MemoryAdaptersTest() override {
    for (void* handle : handles_)
      KEVDAViewModelRelease(handle);
    Settle();
    Settle();  // released view models end on a later task
    watches_.clear();
  }
  void* Open(int type) {
    void* handle = KEVDAViewModelOf(type, 3);
    EXPECT_NE(handle, nullptr) << type;
    handles_.push_back(handle);
    Settle();
    return handle;
  }
  static void Settle() {
    OnMain([] {});
  }
  Watch& Observe(void* handle, int state) {
    watches_.push_back(std::make_unique<Watch>(handle, state));
    Settle();
    return *watches_.back();
  }

  std::vector<void*> handles_;
  std::vector<std::unique_ptr<Watch>> watches_;
};

TEST_F(MemoryAdaptersTest, ActionsThroughTheExports) {
  struct Row {
    int type;
    int action;
    std::string text;
    bool accepted;
    std::string log;  // lines the row writes, each once, '|' between them
  };
  const std::string list_key = kKey;
  const Row rows[] = {
      // List page.
      {49, 0, "{}", true, ""},
      {49, 0, "null", false, Args("MemoryList", "AllSelect")},
      {49, 2, "[]", false, Args("MemoryList", "Delete")},
      {49, 3, "7", false, Args("MemoryList", "LoadMore")},
      {49, 3, "", false,
       "json parser failed|" + Args("MemoryList", "LoadMore")},
      {49, 1, R"({"memory_id":""})", true, ""},
      {49, 1, "{}", false,
       list_key + "memory_id|" + Args("MemoryList", "SingleSelect")},
      {49, 4, R"({"memory_id":12})", false,
       list_key + "memory_id|" + Args("MemoryList", "SingleDelete")},
      {49, 5, R"({"enable":true})", false,
       list_key + "selected_memory_id|" +
           Args("MemoryList", "EnterEditingModel")},
      {49, 5, R"({"selected_memory_id":"m1","enable":1})", false,
       list_key + "enable|" + Args("MemoryList", "EnterEditingModel")},
      {49, 6, "{}", false, "can not find struct_name by action_id:6"},
      // Search page.
      {38, 0, R"({"keyword":""})", true, ""},
      {38, 0, "{}", false,
       list_key + "keyword|" + Args("MemorySearch", "Search")},
      {38, 0, R"({"keyword":5})", false, list_key + "keyword"},
      {38, 3, R"({"id":"m9","more":[1]})", true, ""},
      {38, 3, R"({"id":null})", false,
       list_key + "id|" + Args("MemorySearch", "DeleteMemory")},
      {38, 1, "[]", false, Args("MemorySearch", "LoadMore")},
      {38, 2, "null", false, Args("MemorySearch", "Refresh")},
      {38, 4, "{}", true, ""},
      {38, 5, "{}", false, "can not find struct_name by action_id:5"},
      // Switch.
      {50, 1, R"({"anything":1})", true, ""},
      {50, 1, "null", false, Args("MemoryConfig", "GetMemoryConfig")},
      {50, 0, "", false, Args("MemoryConfig", "OpenSwitch")},
      {50, 2, "{}", false, "can not find struct_name by action_id:2"},
      {50, -1, "{}", false, "can not find struct_name by action_id:4294967295"},
  };
  void* handles[51] = {};
  for (int type : {38, 49, 50})
    handles[type] = Open(type);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.type) + " " + std::to_string(row.action) +
                 " " + row.text);
    std::vector<std::string> needles;
    std::istringstream split(row.log);
    for (std::string needle; std::getline(split, needle, '|');)
      needles.push_back(needle);
    std::vector<size_t> before;
    for (const std::string& needle : needles)
      before.push_back(Logged(needle));
    const size_t errors = Logged("HandleVmActionInternal error;");
    KEVDAViewModelHandle(handles[row.type], row.action, row.text.c_str());
    Settle();
    EXPECT_EQ(Logged("HandleVmActionInternal error;"),
              errors + (row.accepted ? 0 : 1));
    for (size_t i = 0; i < needles.size(); ++i)
      EXPECT_EQ(Logged(needles[i]), before[i] + 1) << needles[i];
  }
}

TEST_F(MemoryAdaptersTest, StatesAsThePageReadsThem) {
  void* list = Open(49);
  void* config = Open(50);
  ASSERT_TRUE(
      test::WaitOnMain([&] { return Logged("[memory list] result: 1") > 0; }));
  Settle();
  std::string name;
  Watch& rows = Observe(list, 0);
  EXPECT_EQ(rows.Last(&name).substr(0, 15), R"({"memory_list":)");
  EXPECT_EQ(name, "memory_list");
  JsonValue value;
  std::string text = rows.Last();
  ASSERT_EQ(value.ParseFromJson(text, text.size()), base::json::kJsonParseOk);
  EXPECT_EQ(value["total_count"].ToCompactString(),
            R"({"_value":"3","_type":"uint32"})");
  EXPECT_EQ(value["has_more"].ToCompactString(), "false");
  EXPECT_EQ(value["memory_list"][0].ToCompactString(),
            R"({"content":"memory 0","timestamp":{"_value":"1700000000",)"
            R"("_type":"uint32"},"type":1,"memory_id":"m0",)"
            R"("update_id":"u-m0","is_selected":false})");
  EXPECT_EQ(Observe(list, 1).Last(), R"({"type":0})");
  EXPECT_EQ(Observe(list, 3).Last(), R"("https://x.test/m")");
  Watch& editing = Observe(list, 4);
  Watch& empty = Observe(list, 5);
  std::string editing_name;
  std::string empty_name;
  EXPECT_EQ(editing.Last(&editing_name), "false");
  EXPECT_EQ(empty.Last(&empty_name), "false");
  EXPECT_EQ(editing_name, "is_editing_mode");
  EXPECT_EQ(empty_name, "empty_view_visible");
  Watch& none = Observe(list, 6);
  EXPECT_TRUE(none.recorder.Texts().empty());
  EXPECT_EQ(Observe(config, 0).Last(&name),
            R"({"enable":true,"is_full":false,"description":"",)"
            R"("more_info_url":"https://x.test/m"})");
  EXPECT_EQ(name, "config_result");

  // A refused EnterEditingModel leaves nothing behind for the next one.
  KEVDAViewModelHandle(list, 5, R"({"selected_memory_id":"m1"})");
  KEVDAViewModelHandle(list, 5, R"({"selected_memory_id":"","enable":true})");
  Settle();
  EXPECT_EQ(editing.Last(), "true");
  text = rows.Last();
  ASSERT_EQ(value.ParseFromJson(text, text.size()), base::json::kJsonParseOk);
  EXPECT_EQ(value["selected_total_count"].ToCompactString(),
            R"({"_value":"0","_type":"uint32"})");
}

TEST(MemoryRecordJson, CountsAreWrittenUnsigned) {
  MemoryList list;
  list.total_count = std::numeric_limits<uint32_t>::max();
  Memorydata row;
  row.timestamp = std::numeric_limits<uint32_t>::max();
  list.memory_list.push_back(row);
  JsonValue json = RecordToJson(list);
  EXPECT_EQ(json["total_count"].ToCompactString(),
            R"({"_value":"4294967295","_type":"uint32"})");
  EXPECT_EQ(json["memory_list"][0]["timestamp"].ToCompactString(),
            R"({"_value":"4294967295","_type":"uint32"})");
  EXPECT_EQ(RecordToJson(SearchResult()).ToCompactString(),
            R"({"result_list":[],"keyword":""})");
}

}  // namespace
}  // namespace tv::Memory
