// Sign-ins and sign-outs from the shell's thread with every service of the
// library made and requests in flight: each listener hears every event on
// the main looper, once, in order. The services check their looper at their
// account entry points, so an event delivered elsewhere aborts the case.
// Each round also leaves a question streaming, a memory page, a favorites
// page and a knowledge-base upload on their way when its sign-out comes:
// each of them ends once, answered or cancelled, and nothing they hold is
// used after the sign-out let it go (the sanitizer builds watch for that).

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/services/account/account_service.h"
#include "kevda/services/conversation/chat_conversation_manager.h"
#include "kevda/services/conversation/conversation_biz_service.h"
#include "kevda/services/favorite/favorite_service_fixture_for_test.h"
#include "kevda/services/memory/memory_biz_service.h"
#include "kevda/services/project/project_knowledge_biz_service.h"
#include "kevda/services/upload/upload_biz_service.h"
#include "tests/peers/object_store/object_store_peer_for_test.h"

namespace kevda {
namespace {

using base::json::JsonValue;
using base::threading::LooperThread;

constexpr int kRounds = 20;
constexpr char kMemoryListPath[] = "api/memory/list";
constexpr char kBindPath[] = "api/v5/projectLogic/library/add-resource";

// Counts the events it hears and where it heard them.
class CountingListener : public AccountListener {
 public:
  void OnLoginSucceeded(const AccountInfo&) override {
    Note();
    ++logins;
  }
  void OnLogout() override {
    Note();
    ++logouts;
  }
  std::atomic<int> logins{0};
  std::atomic<int> logouts{0};
  std::atomic<int> off_main{0};

 private:
  void Note() {
    if (!LooperThread::IsCurrentLooper(LooperThread::MainLooper()))
      ++off_main;
  }
};

// How each round's requests ended: one line per end, keyed by the request
// ("question 3", "memory 3", ...), with where it was heard.
class Ends {
 public:
  void Add(const std::string& key, const std::string& how) {
    std::lock_guard lock(mutex_);
    if (!LooperThread::IsCurrentLooper(LooperThread::MainLooper()))
      ++off_main_;
    ends_[key].push_back(how);
  }
  // The requests of `kind` that ended, each with how many times.
  std::map<int, size_t> Of(const std::string& kind) {
    std::lock_guard lock(mutex_);
    std::map<int, size_t> found;
    for (const auto& [key, hows] : ends_) {
      if (key.rfind(kind + " ", 0) == 0)
        found[std::stoi(key.substr(kind.size() + 1))] = hows.size();
    }
    return found;
  }
  std::vector<std::string> HowsOf(const std::string& key) {
    std::lock_guard lock(mutex_);
    return ends_[key];
  }
  int off_main() {
    std::lock_guard lock(mutex_);
    return off_main_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> ends_;
  int off_main_ = 0;
};

// One round's knowledge-base upload, as the knowledge model runs it: the
// file to the object store, then, once stored, the file bound to the
// project. Lives as long as the case, so the upload service's plain pointer
// stays good whatever the sign-out does.
class KnowledgeUpload : public IUploadBizServiceDelegate {
 public:
  KnowledgeUpload(int round, Ends* ends) : round_(round), ends_(ends) {}

  void OnUploadFinish(const std::string&,
                      int32_t result,
                      const std::string& full_uri,
                      const ExtraParams&,
                      const UploadFailure&) override {
    ends_->Add(Key("upload"), "finish " + std::to_string(result));
    if (result != 0)
      return;
    ProjectKnowledgeBizService* knowledge = QueryProjectKnowledgeBizService();
    if (!knowledge) {
      ends_->Add(Key("bind"), "no service");
      return;
    }
    knowledge->BindingKnowledge(
        "p-" + std::to_string(round_), {{full_uri, 1000 + round_}},
        [ends = ends_, key = Key("bind")](
            bool ok, const project::BindingKnowledgeResult& reply) {
          ends->Add(key, std::string(ok ? "ok " : "failed ") +
                             std::to_string(reply.code));
        });
  }
  void OnUploadCanceled(const std::string&, const ExtraParams&) override {
    ends_->Add(Key("upload"), "canceled");
  }

 private:
  std::string Key(const std::string& kind) const {
    return kind + " " + std::to_string(round_);
  }
  int round_;
  Ends* ends_;
};

class AccountEventsAcrossServicesTest : public test::FavoriteServiceTest {
 protected:
  AccountEventsAcrossServicesTest()
      : store_dir_(MakeDir(log_.temp().Path("store"))), store_(store_dir_) {}

  void SetUp() override {
    ASSERT_NE(store_.port(), 0) << "object_store_peer.py did not start";
    ASSERT_TRUE(store_.trusted());
    ASSERT_NO_FATAL_FAILURE(test::FavoriteServiceTest::SetUp());
  }

  static std::string MakeDir(const std::string& dir) {
    std::filesystem::create_directories(dir);
    return dir;
  }

  // The lines of one source file that say `text`.
  size_t LinesOf(const std::string& file, const std::string& text) {
    std::istringstream lines(log_.Text());
    size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(file) != std::string::npos &&
          line.find(text) != std::string::npos)
        ++count;
    }
    return count;
  }

  static std::string ConversationOf(int round) {
    return "round-" + std::to_string(round);
  }

  // Every path the rounds use, answered late enough that each sign-out
  // finds it on its way: the favorites and memory pages after 200 ms, each
  // question's answer in three pieces 300 ms apart.
  void ScriptReplies() {
    JsonValue script(base::json::kJsonObject);
    auto add = [&script](const std::string& path, const std::string& json) {
      JsonValue reply;
      ASSERT_EQ(reply.ParseFromJson(json, json.size()), 0) << json;
      script.SetJsonObject("/" + path, std::move(reply));
    };
    add(test::kListPath, Page(50, 2, 200));
    add(kMemoryListPath,
        R"({"delay_ms": 200, "body": {"code": 0, "msg": "ok", "data": )"
        R"({"memoryList": [{"memoryId": "m1", "memoryContent": "tea", )"
        R"("updateId": "u1"}], "count": 1}}})");
    add(kBindPath, R"({"body": {"code": 0, "msg": "ok", "data": {}}})");
    JsonValue answer(base::json::kJsonObject);
    answer.SetJsonObject(
        "text", std::string("data: {\"type\":\"text\",\"msg\":\"Hel\"}\n\n"
                            "data: {\"type\":\"text\",\"msg\":\"lo\"}\n\n"
                            "data: [DONE]\n\n"));
    JsonValue headers(base::json::kJsonObject);
    headers.SetJsonObject("x-query-msgid", "q_1");
    headers.SetJsonObject("x-answer-msgid", "ans_2");
    answer.SetJsonObject("headers", std::move(headers));
    answer.SetJsonObject("pieces", 3);
    answer.SetJsonObject("piece_delay_ms", 300);
    for (int i = 0; i < kRounds; ++i)
      script.SetJsonObject("/api/chat/" + ConversationOf(i), answer);
    peer_.Script(script.ToStyledString());
    // The upload's credential answer waits, so that the sign-out finds the
    // upload before its file has left.
    store_.Control(R"({"auth_delay_ms": 150})");
  }

  // One round's requests, started on the main looper as the business models
  // start them.
  void StartRound(int round, test::ListCalls& pages) {
    favorites_->FetchFavoriteList(true, 1, 2, pages.Callback());

    QueryMemoryBizService()->GetMemoryList(
        20, "",
        [this, key = "memory " + std::to_string(round)](
            bool ok, MemoryListResult& reply) {
          ends_.Add(key, std::string(ok ? "ok " : "failed ") +
                             std::to_string(reply.memory_list.size()));
        });

    const std::string id = ConversationOf(round);
    ChatConversation* conversation =
        ChatConversationManager::GetInstance()->CreateConversation(id);
    conversation->SetAgentId("agent-1");
    ConversationChatOptions question;
    question.prompt = "question " + std::to_string(round);
    question.headers = {{"x-event-input-type", "text"},
                        {"x-event-chat-source", "test"}};
    QueryConversationBizService()->GenerateMessage(
        id, question,
        [this, key = "question " + std::to_string(round)](
            bool started, const CommonChatServiceResult& result) {
          ends_.Add(key, std::string(started ? "started " : "refused ") +
                             result.message);
        });

    UploadRequestParams file;
    file.file_path = files_[round];
    file.file_name = "notes-" + std::to_string(round) + ".txt";
    file.cgi_url = store_.CredentialUrl();
    file.cgi_body = {{"file_name", file.file_name}, {"doc_from", "localDoc"}};
    file.extra_params = {{"unique_id", "p-" + std::to_string(round)}};
    if (!QueryUploadBizService()->Upload(file, uploads_[round].get()))
      ends_.Add("upload " + std::to_string(round), "not started");
  }

  std::string store_dir_;
  test::ObjectStorePeer store_;
  Ends ends_;
  std::vector<std::string> files_;
  std::vector<std::unique_ptr<KnowledgeUpload>> uploads_;
};

TEST_F(AccountEventsAcrossServicesTest,
       TwentySignInsAndOutsFromTheShellThreadReachEveryServiceOnTheMainLooper) {
  // Every service of the registry's table, made on the main looper as the
  // models make them.
  OnMain([] {
#define KEVDA_SERVICE(category, id, ns, Interface, Accessor) \
  QueryService(category, id);
#define KEVDA_SERVICE_NO_ACCESSOR(category, id, ns, Interface) \
  QueryService(category, id);
#include "idl/services/service_table.inc"
#undef KEVDA_SERVICE
#undef KEVDA_SERVICE_NO_ACCESSOR
  });
  OnMain([] {
    ASSERT_NE(QueryMemoryBizService(), nullptr);
    ASSERT_NE(QueryConversationBizService(), nullptr);
    ASSERT_NE(QueryUploadBizService(), nullptr);
    ASSERT_NE(QueryProjectKnowledgeBizService(), nullptr);
  });
  CountingListener counter;
  OnMain([&] { QueryAccountService()->AddAccountListener(&counter); });
  // The knowledge model's own reset at sign-out, as it registers it.
  std::atomic<int> knowledge_resets{0};
  OnMain([&] {
    QueryProjectKnowledgeBizService()->RegisterKnowledgeUserLogout(
        [&knowledge_resets] { ++knowledge_resets; });
  });
  const char* kResetBy[] = {"project_biz_service_impl",
                            "project_knowledge_biz_service_impl",
                            "project_novice_guidance_biz_service_impl",
                            "recommend_biz_service_impl",
                            "favorite_biz_service_impl",
                            "conversation_data_biz_service_impl",
                            "memory_biz_service_impl"};
  std::vector<size_t> resets_before;
  for (const char* file : kResetBy)
    resets_before.push_back(LinesOf(file, "user logout"));

  ScriptReplies();
  for (int i = 0; i < kRounds; ++i) {
    files_.push_back(log_.temp().Path("notes-" + std::to_string(i) + ".txt"));
    std::ofstream(files_.back(), std::ios::trunc)
        << std::string(3000, static_cast<char>('a' + i));
    uploads_.push_back(std::make_unique<KnowledgeUpload>(i, &ends_));
  }

  // Each round signs in, has the main looper start its requests, and signs
  // out as soon as they are on their way.
  test::ListCalls pages;
  std::thread shell([&] {
    for (int i = 0; i < kRounds; ++i) {
      base::variant::Variant info(base::variant::kVariantTypeMap);
      info["user_id"] = "user-" + std::to_string(i);
      info["token"] = "token-" + std::to_string(i);
      PlatformLoginSucceeded(info);
      std::promise<void> started;
      LooperThread::MainLooper()->PostTask(FROM_HERE, [&, i] {
        StartRound(i, pages);
        started.set_value();
      });
      started.get_future().wait();
      PlatformLogout();
    }
  });
  shell.join();
  OnMain([] {});

  // Every request has ended, once, whatever the sign-out did to it.
  auto all_ended = [&](const std::string& kind) {
    return ends_.Of(kind).size() == static_cast<size_t>(kRounds);
  };
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] { return all_ended("memory") && all_ended("upload"); }, 30000));
  // A stored file is bound to its project, as the knowledge model does.
  size_t stored = 0;
  for (int i = 0; i < kRounds; ++i) {
    const std::vector<std::string> hows =
        ends_.HowsOf("upload " + std::to_string(i));
    stored += hows.size() == 1 && hows[0] == "finish 0";
  }
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] { return ends_.Of("bind").size() == stored; }, 30000));
  // Each answer that was streaming was cut off when its conversation went
  // with the sign-out; none reached its end.
  auto chat_requests = [&] {
    std::set<std::string> paths;
    for (JsonValue& request : peer_.Requests()) {
      const std::string path = request["path"].AsString();
      if (path.rfind("/api/chat/", 0) == 0)
        paths.insert(path);
    }
    return paths;
  };
  auto chat_closed = [&] {
    std::set<std::string> paths;
    for (const std::string& path : peer_.ClosedEarly()) {
      if (path.rfind("/api/chat/", 0) == 0)
        paths.insert(path);
    }
    return paths;
  };
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] { return chat_closed() == chat_requests(); }, 30000));
  OnMain([] {});
  OnMain([&] { QueryAccountService()->RemoveAccountListener(&counter); });

  EXPECT_EQ(counter.logins.load(), kRounds);
  EXPECT_EQ(counter.logouts.load(), kRounds);
  EXPECT_EQ(counter.off_main.load(), 0);
  EXPECT_EQ(knowledge_resets.load(), kRounds);
  for (size_t i = 0; i < std::size(kResetBy); ++i) {
    EXPECT_EQ(LinesOf(kResetBy[i], "user logout"), resets_before[i] + kRounds)
        << kResetBy[i];
  }
  // Counted above: its registration logs a line of its own.
  OnMain([] {
    QueryProjectKnowledgeBizService()->RegisterKnowledgeUserLogout(nullptr);
  });
  // Counted above: its registration logs a line of its own.
  OnMain([] {
    QueryProjectKnowledgeBizService()->RegisterKnowledgeUserLogout(nullptr);
  });
  EXPECT_EQ(ends_.off_main(), 0);
  for (const char* kind : {"question", "memory", "upload", "bind"}) {
    for (const auto& [round, count] : ends_.Of(kind))
      EXPECT_EQ(count, 1u) << kind << " " << round;
  }
  // Each question was sent; its answer never finished.
  EXPECT_EQ(ends_.Of("question").size(), static_cast<size_t>(kRounds));
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(ends_.HowsOf("question " + std::to_string(i)),
              std::vector<std::string>{"started "})
        << i;
  }
  OnMain([] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(ChatConversationManager::GetInstance()->GetConversation(
                    ConversationOf(i)),
                nullptr)
          << i;
    }
  });
  // Every favorites page ended once: with its server page, or with the
  // failure of the request its sign-out cut off (also one that the sign-out
  // found before its local page came back); the last sign-out left no list
  // behind.
  size_t ended = 0;
  for (const auto& call : pages.Take())
    ended += call.from_db ? 0 : 1;
  EXPECT_EQ(ended, static_cast<size_t>(kRounds));
  EXPECT_EQ(CachedSeqs(), "");
}

}  // namespace
}  // namespace kevda
