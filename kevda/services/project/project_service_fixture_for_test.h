// Tests only: the project service as the registry makes it, on a started
// runtime whose main looper runs on its own thread, with the HTTPS API peer
// behind a.test, real database files and the fake remote configuration.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "kevda/services/project/history_database_fixture_for_test.h"
#include "kevda/services/project/project_biz_service_impl.h"
#include "kevda/util/domain/static_domains.h"
#include "tests/peers/api/api_peer_for_test.h"

namespace kevda::project {

// Reaches the service's private parts from the tests.
class ProjectBizServiceTestPeer {
 public:
  explicit ProjectBizServiceTestPeer(ProjectBizServiceImpl* service)
      : service_(service) {}
  ProjectCacheManager& cache() { return service_->cache_manager_; }
  std::unordered_map<int, bool>& tasks() {
    return service_->project_list_tasks_;
  }
  bool project_switch() const { return service_->enable_project_db_cache_; }
  bool conversation_switch() const {
    return service_->conversation_db_cache_enable_;
  }
  int64_t per_project_limit() const { return service_->per_project_limit_; }
  const std::string& last_project_id() const {
    return service_->last_project_id_;
  }
  void Notify(int32_t type, const base::variant::Variant& data) {
    service_->HandleNotifyCallback(type, data);
  }
  void Load(int offset,
            int page_size,
            const ProjectBizService::ProjectListCallback& cb) {
    service_->LoadProjectListFromDatabase(offset, page_size, cb);
  }
  void Save(const base::variant::Variant& list) {
    service_->SaveProjectListToDatabase(0, 100, list);
  }
  void Delete(const std::string& id) {
    service_->DeleteProjectFromDatabase(id);
  }
  void Rename(const std::string& id, const std::string& name) {
    service_->ModifyProjectNameFromDatabase(id, name);
  }
  void Pin(const std::string& id, uint64_t top_time) {
    service_->ModifyProjectTopStatusFromDatabase(id, top_time);
  }

 private:
  ProjectBizServiceImpl* service_;
};

}  // namespace kevda::project

namespace kevda::test {

// A copy of an answer, for the test's thread.
struct Outcome {
  bool ok = false;
  int32_t code = 0;
  std::string message;
  base::variant::Variant data;
};

// One callback's answer, set on the main looper and read on the test's.
struct Reply {
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  bool ok = false;
  int32_t code = 0;
  std::string message;
  base::variant::Variant data;
  bool from_db = false;

  void Set(bool success, const project::CommonProjectResult& result) {
    std::lock_guard lock(mutex);
    ++calls;
    ok = success;
    code = result.code;
    message = result.message;
    data = result.data;
    cv.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20),
                       [&] { return calls > 0; });
  }
  int Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
  Outcome Take() {
    std::lock_guard lock(mutex);
    return {ok, code, message, data};
  }
};

constexpr char kConversationDbKey[] =
    "session.project.conversation_list_db_cache_map";
constexpr char kProjectDbKey[] = "enable_project_db_cache";
constexpr char kNetworkError[] = "网络异常，操作失败";

class ProjectServiceTest : public HistoryDatabaseRuntimeTest {
 protected:
  ProjectServiceTest() : peer_(log_.temp().Path("")) {}

  void SetUp() override {
    ASSERT_NE(peer_.port(), 0);
    ASSERT_TRUE(peer_.trusted());
    adapters_.config->Set(kProjectDbKey, true);
    adapters_.config->Set(kConversationDbKey,
                          std::string(R"({"db_cache_enable": true})"));
    ASSERT_NO_FATAL_FAILURE(StartRuntime());
    OnMain([this] {
      utils::domain::StaticDomainsInterceptorImpl::GetInstance()->SetDomain(
          utils::domain::kApi, "a.test:" + std::to_string(peer_.port()));
      service_ = dynamic_cast<project::ProjectBizServiceImpl*>(
          QueryProjectBizService());
    });
    ASSERT_NE(service_, nullptr);
    history_file_ = dir_ + "history_conversation.db";
    project_file_ = dir_ + "project.db";
  }

  void TearDown() override {
    service_ = nullptr;
    StopRuntime();
  }

  project::ProjectBizServiceTestPeer Peer() {
    return project::ProjectBizServiceTestPeer(service_);
  }

  // Changes a configuration key and reports it as the remote configuration
  // does.
  void Configure(const std::string& key, base::variant::Variant value) {
    adapters_.config->Set(key, std::move(value));
    OnMain([&] { adapters_.config->Fire(key, key); });
    OnMain([] {});
  }

  void Script(const std::string& path, const std::string& reply) {
    peer_.Script("{\"/" + path + "\": " + reply + "}");
  }

  std::vector<base::json::JsonValue> BodiesTo(const std::string& path) {
    std::vector<base::json::JsonValue> bodies;
    for (base::json::JsonValue& request : peer_.Requests()) {
      if (request["path"].AsString() != "/" + path)
        continue;
      base::json::JsonValue body;
      const std::string text = request["body"].AsString();
      if (body.ParseFromJson(text, text.size()) == 0)
        bodies.push_back(std::move(body));
    }
    return bodies;
  }

  static std::vector<std::string> KeysOf(const base::json::JsonValue& object) {
    std::vector<std::string> keys;
    for (const auto& member : object)
      keys.push_back(member.first);
    return keys;
  }

  // Reads `file` with the sqlite3 tool, waiting out a lock that the
  // database's own connection holds for a moment (as when it closes).
  static std::string Query(const std::string& file, const std::string& sql) {
    const std::string command =
        "/usr/bin/sqlite3 -batch -cmd '.timeout 5000' '" + file + "' \"" + sql +
        "\" 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"),
                                               ::pclose);
    std::string out;
    if (!pipe)
      return "popen failed";
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe.get())) > 0;)
      out.append(buffer, n);
    while (!out.empty() && out.back() == '\n')
      out.pop_back();
    return out;
  }

  // Waits until the log holds `text` at least `count` times.
  bool WaitForLog(const std::string& text, size_t count) {
    return base::threading::test::WaitUntil(
        [&] { return log_.Count(text) >= count; }, 20000);
  }

  ApiPeer peer_;
  ScopedTestHosts hosts_;
  ScopedNetworkAdapters adapters_;
  project::ProjectBizServiceImpl* service_ = nullptr;
  std::string history_file_;
  std::string project_file_;
};

}  // namespace kevda::test
