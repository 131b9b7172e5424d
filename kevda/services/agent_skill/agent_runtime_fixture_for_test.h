// Tests only: the agent, skill, quick-bar and account-list services as the
// registry makes them, on a started runtime whose main looper runs on its own
// thread, with the HTTPS API peer behind a.test, store files in a temporary
// XDG tree and pushes delivered through the server push service.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "kevda/services/project/history_database_fixture_for_test.h"
#include "kevda/services/server_push/pb/directed.pb.h"
#include "kevda/services/server_push/server_push_service_impl.h"
#include "kevda/util/domain/static_domains.h"
#include "tests/peers/api/api_peer_for_test.h"

namespace kevda::test {

class AgentRuntimeTest : public HistoryDatabaseRuntimeTest {
 protected:
  AgentRuntimeTest() : peer_(log_.temp().Path("")) {}

  void Start(bool signed_in = true) {
    ASSERT_NE(peer_.port(), 0);
    ASSERT_TRUE(peer_.trusted());
    ASSERT_NO_FATAL_FAILURE(StartRuntime(signed_in));
    OnMain([this] {
      utils::domain::StaticDomainsInterceptorImpl::GetInstance()->SetDomain(
          utils::domain::kApi, "a.test:" + std::to_string(peer_.port()));
    });
  }

  void TearDown() override { StopRuntime(); }

  // Scripts the replies, {"api/x": {...}, ...} with paths without "/".
  void Script(const std::vector<std::pair<std::string, std::string>>& paths) {
    std::string json = "{";
    for (const auto& [path, reply] : paths)
      json += (json.size() > 1 ? "," : "") + std::string("\"/") + path +
              "\": " + reply;
    peer_.Script(json + "}");
  }

  std::vector<base::json::JsonValue> BodiesTo(const std::string& path) {
    std::vector<base::json::JsonValue> bodies;
    for (base::json::JsonValue& request : peer_.Requests()) {
      if (request["path"].AsString() != "/" + path)
        continue;
      base::json::JsonValue body;
      const std::string text = request["body"].AsString();
      body.ParseFromJson(text, text.size());
      bodies.push_back(std::move(body));
    }
    return bodies;
  }

  void Login(const std::string& user) {
    OnMain([&] {
      base::variant::Variant info(base::variant::kVariantTypeMap);
      info["user_id"] = user;
      info["token"] = "t-" + user;
      PlatformLoginSucceeded(info);
    });
  }
  void Logout() {
    OnMain([] { PlatformLogout(); });
  }

  // The signed-in user's Preferences file `name`; empty when nobody is
  // signed in.
  static std::string PrefsFile(const std::string& name) {
    std::string file;
    OnMain([&] {
      if (std::optional<std::string> dir = GetCurrentUserPreferencesDirPath())
        file = *dir + "/" + name;
    });
    return file;
  }

  // The text stored under `key` in the store `file`, read with the sqlite3
  // tool (empty when there is no such file), waiting out a lock that the
  // store's own connection holds for a moment.
  static std::string StoredText(const std::string& file,
                                const std::string& key) {
    // The tool would make an empty database of a missing file.
    if (!std::filesystem::exists(file))
      return "";
    const std::string command =
        "/usr/bin/sqlite3 -batch -cmd '.timeout 5000' '" + file +
        "' \"SELECT value FROM kv WHERE key='" + key + "';\" 2>&1";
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

  void PushThroughService(uint32_t type, const std::string& content) {
    vrpc::tavelin_conn::push::DirectedPush push;
    push.set_type(type);
    push.set_content(content);
    const std::string body = push.SerializeAsString();
    OnMain([&] {
      auto* service = dynamic_cast<server_push::ServerPushServiceImpl*>(
          server_push::QueryServerPushService());
      ASSERT_NE(service, nullptr);
      service->OnLongConnectionPush("directed", body);
    });
  }

  bool WaitForLog(const std::string& text, size_t count = 1) {
    return base::threading::test::WaitUntil(
        [&] { return log_.Count(text) >= count; }, 20000);
  }

  ApiPeer peer_;
  ScopedTestHosts hosts_;
  ScopedNetworkAdapters adapters_;
};

}  // namespace kevda::test
