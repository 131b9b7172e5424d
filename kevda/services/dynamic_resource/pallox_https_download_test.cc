#include "base/json/json_value.h"
#include "kevda/services/dynamic_resource/quarne_crypto_impl.h"
#include "kevda/services/dynamic_resource/quarne_download_impl.h"
#include "kevda/services/dynamic_resource/quarne_download_peer_for_test.h"
#include "kevda/services/dynamic_resource/quarne_network_impl.h"
#include "pallox/core/load_manager/pallox_file_downloader.h"
#include "pallox/core/pallox.h"
#include "pallox/core/pallox_center.h"
#include "pallox/core/pallox_test_support.h"
#include "pallox/core/util/pallox_util.h"
#include "tests/peers/kestrand/config_peer_for_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/json/json_value.h"
#include "base/net/download/http_downloader.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kestrand/core/kestrand_service.h"
#include "kevda/services/dynamic_resource/quarne_crypto_impl.h"
#include "kevda/services/dynamic_resource/quarne_download_impl.h"
#include "kevda/services/dynamic_resource/quarne_download_peer_for_test.h"
#include "kevda/services/dynamic_resource/quarne_network_impl.h"
#include "pallox/core/load_manager/pallox_file_downloader.h"
#include "pallox/core/pallox.h"
#include "pallox/core/pallox_center.h"
#include "pallox/core/pallox_test_support.h"
#include "pallox/core/util/pallox_util.h"
#include "tests/peers/kestrand/config_peer_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace pallox_https_download_test {
namespace {

using namespace std::chrono_literals;
using base::threading::test::RunLooperUntilIdle;
using base::threading::test::WaitUntil;
using kevda::dynamic_resource::QuarneDownloadImpl;
using kevda::dynamic_resource::QuarneDownloadTestPeer;
using kevda::test::ConfigPeer;
using pallox::testing::LineSink;
namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The HTTP peer over TLS with a CA the process trusts, serving `files_`.
class HttpsFiles {
 public:
  HttpsFiles()
      : trusted_(base::net::test::MakeTestCertificates(certs_.path(),
                                                       "pallox",
                                                       "127.0.0.1") &&
                 base::net::AddTrustedCaFile(certs_.Path("pallox_ca.pem"))),
        peer_({"--cert", certs_.Path("pallox_cert.pem"), "--key",
               certs_.Path("pallox_key.pem"), "--files", files_.path()}) {}
  bool ok() const { return trusted_ && peer_.port() > 0; }
  std::string Url(const std::string& name) const {
    return "https://127.0.0.1:" + std::to_string(peer_.port()) + "/files/" +
           name;
  }
  // Another route of the peer (see http_peer.py).
  std::string RouteUrl(const std::string& route) const {
    return "https://127.0.0.1:" + std::to_string(peer_.port()) + route;
  }
  std::string Put(const std::string& name, const std::string& data) {
    WriteAll(files_.Path(name), data);
    return files_.Path(name);
  }
  std::string path() const { return files_.path(); }
  // The names asked for so far.
  std::vector<std::string> Asked() const {
    std::ifstream in(files_.path() + "/requests.log");
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);)
      names.push_back(line);
    return names;
  }

 private:
  util::file::TempDirForTest certs_;
  util::file::TempDirForTest files_;
  bool trusted_;
  base::net::test::TestPeer peer_;
};

// What one transfer reported.
struct Transfer {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  int32_t code = 0;
  PalloxErrorPtr error;
  std::vector<std::pair<int32_t, int32_t>> progress;
  bool on_file_looper = true;

  PalloxDownloadProgress Progress() {
    return [this](int32_t done, int32_t total) {
      std::lock_guard<std::mutex> lock(mutex);
      progress.push_back({done, total});
    };
  }
  PalloxDownloadCompletion Completion() {
    return [this](int32_t c, PalloxErrorPtr e) {
      std::lock_guard<std::mutex> lock(mutex);
      on_file_looper = base::threading::LooperThread::FileLooper()->IsCurrent();
      ++calls;
      code = c;
      error = std::move(e);
      changed.notify_all();
    };
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 30s, [this] { return calls > 0; });
  }
};

class QuarneDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::threading::LooperOptions options;
    options.create_main = false;
    options.create_worker = false;
    options.create_compute = false;
    base::threading::LooperThread::InitializeLoopers("pallox_download",
                                                     options);
    ASSERT_TRUE(files_.ok()) << "the https peer did not start";
  }
  void TearDown() override {
    tasks_.clear();
    base::threading::LooperThread::UnInitializeLoopers();
  }
  std::shared_ptr<MORVDownloadTaskProtocol> Download(const std::string& url,
                                                     const std::string& path,
                                                     Transfer& transfer) {
    auto task = QuarneDownloadImpl::GetInstance()->download(
        url, path, 7, transfer.Progress(), transfer.Completion());
    tasks_.push_back(task);
    return task;
  }
  // The package's bytes: not one repeated letter, so that a part in the
  // wrong place shows.
  static std::string Package(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
      data[i] = static_cast<char>((i * 31 + i / 251) % 256);
    return data;
  }

  HttpsFiles files_;
  util::file::TempDirForTest dir_;
  std::vector<std::shared_ptr<MORVDownloadTaskProtocol>> tasks_;
};

TEST_F(QuarneDownloadTest, AWholeTransferIs200WithTheFileInPlace) {
  const std::string data = Package(300000);
  files_.Put("p.zip", data);
  Transfer transfer;
  ASSERT_NE(Download(files_.Url("p.zip"), dir_.Path("out/p.zip"), transfer),
            nullptr);
  ASSERT_TRUE(transfer.Wait());
  EXPECT_EQ(transfer.code, 200);
  EXPECT_EQ(transfer.error, nullptr);
  EXPECT_TRUE(transfer.on_file_looper);
  EXPECT_EQ(ReadAll(dir_.Path("out/p.zip")), data);
  ASSERT_FALSE(transfer.progress.empty());
  // (done, total) in that order.
  EXPECT_EQ(transfer.progress.back(),
            std::make_pair(int32_t{300000}, int32_t{300000}));
  EXPECT_EQ(QuarneDownloadImpl::GetInstance()->downloadLimit(), 10);
  // The finish notice removed the record.
  EXPECT_EQ(
      QuarneDownloadTestPeer::TaskCount(*QuarneDownloadImpl::GetInstance()),
      0u);
}

// The hub's token holds the task and the task the hub's callbacks, which
// hold the token: once the result is in, the task lets go of them.
TEST_F(QuarneDownloadTest, AFinishedTaskLetsGoOfTheCallbacks) {
  files_.Put("p.zip", Package(1000));
  auto held = std::make_shared<int>(0);
  std::promise<int32_t> done;
  auto task = QuarneDownloadImpl::GetInstance()->download(
      files_.Url("p.zip"), dir_.Path("p.zip"), 0, [held](int32_t, int32_t) {},
      [held, &done](int32_t code, PalloxErrorPtr) { done.set_value(code); });
  ASSERT_NE(task, nullptr);
  auto result = done.get_future();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get(), 200);
  EXPECT_TRUE(WaitUntil([&] { return held.use_count() == 1; }, 5000));
}

// Every failure reaches the hub as something other than 200, with the
// downloader's error record.
TEST_F(QuarneDownloadTest, FailuresAreNever200) {
  files_.Put("p.zip", Package(200000));
  struct Case {
    const char* name;
    std::string url;
    int32_t code;  // 0: any code but 200
  };
  const std::string plain =
      "http" + files_.Url("p.zip").substr(std::string("https").size());
  const Case cases[] = {
      {"missing file", files_.Url("none.zip"), 404},
      {"cut short", files_.Url("p.zip") + "?cut=1", 0},
      {"plain http", plain, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer transfer;
    const std::string out = dir_.Path(std::string("out/") + c.name);
    auto task = Download(c.url, out, transfer);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(transfer.Wait());
    EXPECT_NE(transfer.code, 200);
    if (c.code != 0) {
      EXPECT_EQ(transfer.code, c.code);
    }
    ASSERT_NE(transfer.error, nullptr);
    EXPECT_EQ(transfer.error->code, 1001);
    EXPECT_EQ(transfer.error->message, "download has error http code");
    EXPECT_FALSE(fs::exists(out));
  }
  // The plain URL was refused before anything was sent.
  EXPECT_EQ(files_.Asked(), (std::vector<std::string>{"none.zip", "p.zip"}));
}

TEST_F(QuarneDownloadTest, ABrokenTransferResumesWhereItBroke) {
  const std::string data = Package(400000);
  files_.Put("p.zip", data);
  const std::string out = dir_.Path("out/p.zip");
  const std::string url = files_.Url("p.zip") + "?cut_once=1";
  Transfer first;
  Download(url, out, first);
  ASSERT_TRUE(first.Wait());
  ASSERT_NE(first.code, 200);
  // The same URL asks for the rest only.
  Transfer second;
  Download(url, out, second);
  ASSERT_TRUE(second.Wait());
  EXPECT_EQ(second.code, 200);
  EXPECT_EQ(ReadAll(out), data);
  const auto asked = files_.Asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], "p.zip");
  EXPECT_EQ(asked[1].rfind("p.zip bytes=", 0), 0u) << asked[1];
  EXPECT_NE(asked[1], "p.zip bytes=0-");
}

// A package the hub gave no size for, from a server whose body does not
// stop (256 MiB of it, ended by closing): the transfer ends at the resource
// ceiling as a failure, never as a whole package, and nothing of it stays.
TEST_F(QuarneDownloadTest, ABodyWithoutASizeEndsAtTheResourceCeiling) {
  Transfer transfer;
  const std::string out = dir_.Path("out/endless.zip");
  ASSERT_NE(Download(files_.RouteUrl("/endless"), out, transfer), nullptr);
  ASSERT_TRUE(transfer.Wait());
  EXPECT_EQ(transfer.code, base::net::HttpDownloader::kSizeMismatch);
  ASSERT_NE(transfer.error, nullptr);
  EXPECT_EQ(transfer.error->code, 1001);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(fs::is_empty(dir_.Path("out")));
}

TEST_F(QuarneDownloadTest, AStalledTransferEndsWhenCancelled) {
  files_.Put("p.zip", Package(200000));
  Transfer transfer;
  auto task =
      Download(files_.Url("p.zip") + "?stall=1", dir_.Path("s.zip"), transfer);
  ASSERT_NE(task, nullptr);
  // The answer began (its head is reported), then the peer holds the rest:
  // once the IO looper and then the file looper, where the result is told,
  // have run what came, the transfer is still open.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(transfer.mutex);
        return !transfer.progress.empty();
      },
      5000));
  ASSERT_TRUE(RunLooperUntilIdle(base::threading::LooperThread::IOLooper()));
  ASSERT_TRUE(RunLooperUntilIdle(base::threading::LooperThread::FileLooper()));
  {
    std::lock_guard<std::mutex> lock(transfer.mutex);
    EXPECT_EQ(transfer.calls, 0);
  }
  EXPECT_TRUE(task->cancel());
  ASSERT_TRUE(transfer.Wait());
  EXPECT_NE(transfer.code, 200);
  EXPECT_NE(transfer.error, nullptr);
  EXPECT_FALSE(fs::exists(dir_.Path("s.zip")));
}

// A pull answer that stores `values` (key -> config_value text), given for
// the next pulls.
std::string Answer(
    const std::vector<std::pair<std::string, std::string>>& values) {
  base::json::JsonValue configs(base::json::kJsonArray);
  for (const auto& [key, text] : values) {
    base::json::JsonValue value(base::json::kJsonObject);
    value.SetJsonObject("config_value", text);
    base::json::JsonValue config(base::json::kJsonObject);
    config.SetJsonObject("key", key);
    config.SetJsonObject("op", 1);
    config.SetJsonObject("value", value.ToCompactString());
    configs.AddaJsonObject(std::move(config));
  }
  base::json::JsonValue answer(base::json::kJsonObject);
  answer.SetJsonObject("configs", std::move(configs));
  answer.SetJsonObject("context", "c1");
  base::json::JsonValue entry(base::json::kJsonObject);
  entry.SetJsonObject("answer", std::move(answer));
  base::json::JsonValue script(base::json::kJsonArray);
  for (int i = 0; i < 8; ++i)
    script.AddaJsonObject(entry);
  return script.ToCompactString();
}

struct Loaded {
  bool ok = false;
  PalloxErrorPtr error;
  std::shared_ptr<PalloxModel> model;
  std::vector<float> progress;
};

// A hub of the real center whose items come from the configuration peer
// and whose packages come over HTTPS through the desktop's downloader.
class HubLoadTest : public QuarneDownloadTest {
 protected:
  void SetUp() override {
    QuarneDownloadTest::SetUp();
    ASSERT_GT(config_peer_.port(), 0);
    ASSERT_TRUE(config_peer_.trusted());
    auto param = pallox::testing::MakeParam(root_.path());
    param->customProperties = {{"channelId", "c0"}};
    param->protocols.download = QuarneDownloadImpl::GetInstance();
    param->protocols.network =
        std::make_shared<kevda::dynamic_resource::QuarneNetworkImpl>(
            kevda::dynamic_resource::ConfigHosts{config_peer_.Origin(),
                                                 config_peer_.Origin(),
                                                 config_peer_.Origin()});
    param->protocols.rsa =
        std::make_shared<kevda::dynamic_resource::QuarneKSRSAImpl>();
    param->protocols.aes =
        std::make_shared<kevda::dynamic_resource::QuarneKSAESImpl>();
    auto center = PalloxCenter::GetInstance();
    center->setSettingCompleter([](kestrand::KestrandSettingParam& setting) {
      setting.sign_text = ConfigPeer::kSignText;
      setting.service_public_key = ConfigPeer::PublicKey();
    });
    center->initWithParam(param);
    hub_ = center->hubWithAppId("hub", ConfigPeer::kAppKey, "online");
    ASSERT_NE(hub_, nullptr);
  }
  void TearDown() override {
    // Let answered pulls unwind before the client goes: each has its
    // outcome (the client keeps its listener until then), and the loopers
    // that delivered answers and transfers have returned from them.
    auto fetch = hub_ ? hub_->configFetchManager() : nullptr;
    auto client = fetch ? std::dynamic_pointer_cast<kestrand::KestrandService>(
                              fetch->service())
                        : nullptr;
    if (client) {
      EXPECT_TRUE(WaitUntil(
          [&] { return client->manager()->PendingPulls() == 0; }, 5000));
    }
    EXPECT_TRUE(RunLooperUntilIdle(base::threading::LooperThread::IOLooper()));
    EXPECT_TRUE(
        RunLooperUntilIdle(base::threading::LooperThread::FileLooper()));
    hub_.reset();
    PalloxCenter::GetInstance()->removeAllHubs();
    PalloxCenter::GetInstance()->setSettingCompleter(nullptr);
    PalloxCenter::GetInstance()->initWithParam(nullptr);
    QuarneDownloadTest::TearDown();
  }
  // The item of resource `id`: a zip of `files` at `name` on the peer;
  // with `declare_size` the item gives the zip's size.
  std::string Item(const std::string& id,
                   const std::string& name,
                   const std::string& query = "",
                   bool declare_size = false) {
    const std::string zip = files_.path() + "/" + name;
    base::json::JsonValue layout(base::json::kJsonArray);
    base::json::JsonValue entry(base::json::kJsonObject);
    entry.SetJsonObject("name", "sampling_config.json");
    entry.SetJsonObject("data", std::string(5000, 'z') + id);
    layout.AddaJsonObject(std::move(entry));
    int status = -1;
    pallox::testing::RunCommand(
        std::string(TAVELIN_PYTHON) + " " + TAVELIN_SOURCE_DIR +
            "/pallox/core/testdata/make_zip.py " + pallox::testing::Quote(zip) +
            " " + pallox::testing::Quote(layout.ToCompactString()),
        &status);
    EXPECT_EQ(status, 0);
    PalloxConfigItem item;
    item.id = id;
    item.version = 1;
    item.md5 = PalloxUtil::fileMD5(zip);
    if (declare_size) {
      item.size = static_cast<int32_t>(fs::file_size(zip));
    }
    item.downloadUrl = files_.Url(name) + query;
    return item.toJsonString();
  }
  Loaded Load(const std::string& id) {
    auto loaded = std::make_shared<Loaded>();
    auto mutex = std::make_shared<std::mutex>();
    std::promise<void> done;
    hub_->loadLatestWithId(
        id,
        [loaded, mutex](float value) {
          std::lock_guard<std::mutex> lock(*mutex);
          loaded->progress.push_back(value);
        },
        [loaded, mutex, &done](bool ok, PalloxErrorPtr error,
                               std::shared_ptr<PalloxModel> model) {
          {
            std::lock_guard<std::mutex> lock(*mutex);
            loaded->ok = ok;
            loaded->error = error;
            loaded->model = model;
          }
          done.set_value();
        });
    EXPECT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    std::lock_guard<std::mutex> lock(*mutex);
    return *loaded;
  }

  util::file::TempDirForTest root_;
  util::file::TempDirForTest peer_dir_;
  ConfigPeer config_peer_{peer_dir_.path()};
  LineSink sink_;
  std::shared_ptr<Pallox> hub_;
};

TEST_F(HubLoadTest, APackageOfTheServiceIsDownloadedCheckedAndUnpacked) {
  config_peer_.Script(Answer({{"res_a", Item("res_a", "a.zip")}}));
  const Loaded loaded = Load("res_a");
  ASSERT_TRUE(loaded.ok) << (loaded.error ? loaded.error->message : "");
  EXPECT_EQ(loaded.error, nullptr);
  ASSERT_NE(loaded.model, nullptr);
  EXPECT_TRUE(fs::exists(loaded.model->localPath() + "/sampling_config.json"))
      << loaded.model->localPath();
  ASSERT_FALSE(loaded.progress.empty());
  EXPECT_FLOAT_EQ(loaded.progress.back(), 1.0f);
  // The pull was the hub's: system 10010, its app id, the properties.
  auto requests = config_peer_.Requests();
  ASSERT_FALSE(requests.empty());
  auto body = requests.back()["body"];
  EXPECT_EQ(body["appID"].AsString(), "hub");
  EXPECT_EQ(body["systemID"].ToCompactString(), "10010");
  EXPECT_EQ(body["pullParams"]["customProperties"]["channelId"].AsString(),
            "c0");
}

TEST_F(HubLoadTest, AMissingPackageFailsWithItsStatus) {
  std::string item = Item("res_b", "b.zip");
  fs::remove(files_.path() + "/b.zip");
  config_peer_.Script(Answer({{"res_b", item}}));
  const Loaded loaded = Load("res_b");
  EXPECT_FALSE(loaded.ok);
  ASSERT_NE(loaded.error, nullptr);
  EXPECT_EQ(loaded.error->code, 2001);
  EXPECT_EQ(loaded.error->message.rfind(
                std::string("全量文件下载HTTP错误, 错误码:404"), 0),
            0u)
      << loaded.error->message;
  EXPECT_EQ(loaded.model, nullptr);
}

TEST_F(HubLoadTest, ACutTransferFailsAndTheNextLoadResumesIt) {
  config_peer_.Script(
      Answer({{"res_c", Item("res_c", "c.zip", "?cut_once=1")}}));
  const Loaded first = Load("res_c");
  EXPECT_FALSE(first.ok);
  ASSERT_NE(first.error, nullptr);
  const Loaded second = Load("res_c");
  ASSERT_TRUE(second.ok) << (second.error ? second.error->message : "");
  ASSERT_NE(second.model, nullptr);
  const auto asked = files_.Asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked[1].find("bytes="), std::string::npos) << asked[1];
}

// The package's size from its item bounds the transfer: a served file
// longer than that (here held after its first half, as a server whose body
// never ends would be) fails at once as a download failure, and nothing of
// it stays below the hub's folder; the right size loads.
TEST_F(HubLoadTest, ThePackageSizeOfTheItemBoundsTheTransfer) {
  struct {
    const char* id;
    uint64_t extra;  // bytes the served file has past the declared size
    bool ok;
  } cases[] = {
      {"res_sized", 0, true},
      {"res_longer", 8u << 20, false},
  };
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& c : cases) {
    const std::string name = std::string(c.id) + ".zip";
    values.push_back({c.id, Item(c.id, name, "?stall=1", true)});
    if (c.extra == 0) {
      // Served whole: the stall is only for the longer one.
      values.back() = {c.id, Item(c.id, name, "", true)};
    } else {
      std::ofstream(files_.path() + "/" + name,
                    std::ios::binary | std::ios::app)
          << std::string(c.extra, 'j');
    }
  }
  config_peer_.Script(Answer(values));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto started = std::chrono::steady_clock::now();
    const Loaded loaded = Load(c.id);
    EXPECT_EQ(loaded.ok, c.ok)
        << (loaded.error ? loaded.error->message : "no error");
    if (c.ok) {
      continue;
    }
    // Not the read time-out of a stalled transfer: the size decided.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_NE(loaded.error, nullptr);
    EXPECT_EQ(loaded.error->code, 2001);
    EXPECT_EQ(loaded.error->message.rfind(
                  std::string("全量文件下载HTTP错误, 错误码:6"), 0),
              0u)
        << loaded.error->message;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_.path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) {
        continue;
      }
      // The package is some kilobytes; its longer copy would be megabytes.
      EXPECT_LT(it->file_size(ec), 1u << 20) << it->path();
      const std::string file = it->path().filename().string();
      EXPECT_FALSE(file.size() > 5 &&
                   file.compare(file.size() - 5, 5, ".part") == 0)
          << it->path();
    }
  }
}

// Four transfers of all hubs run at once: with four stalled, a fifth waits
// until one of them ends, and then goes out.
TEST_F(QuarneDownloadTest, AtMostFourTransfersRunAtOnce) {
  auto param = pallox::testing::MakeParam(dir_.Path("hub"));
  param->protocols.download = QuarneDownloadImpl::GetInstance();
  PalloxCenter::GetInstance()->initWithParam(param);
  files_.Put("p.zip", Package(100000));
  files_.Put("q.zip", Package(1000));
  auto downloader = PalloxFileDownloader::shared();
  std::vector<std::shared_ptr<PalloxFileDownloadToken>> stalled;
  std::vector<std::unique_ptr<Transfer>> transfers;
  for (int i = 0; i < 4; ++i) {
    transfers.push_back(std::make_unique<Transfer>());
    stalled.push_back(downloader->download(
        files_.Url("p.zip") + "?stall=" + std::to_string(i),
        dir_.Path("s" + std::to_string(i)), 0, nullptr,
        transfers.back()->Completion()));
  }
  Transfer fifth;
  downloader->download(files_.Url("q.zip"), dir_.Path("q.zip"), 0, nullptr,
                       fifth.Completion());
  EXPECT_TRUE(WaitUntil([&] { return files_.Asked().size() == 4; }, 5000));
  // The four are held by the peer. A place frees only with a result, told
  // on the file looper from what the IO looper read: with both idle, none
  // came, and the fifth still waits.
  ASSERT_TRUE(RunLooperUntilIdle(base::threading::LooperThread::IOLooper()));
  ASSERT_TRUE(RunLooperUntilIdle(base::threading::LooperThread::FileLooper()));
  EXPECT_EQ(downloader->runningCount(), 4u);
  EXPECT_EQ(downloader->waitingCount(), 1u);
  EXPECT_EQ(files_.Asked().size(), 4u);
  // The oldest ends: the fifth takes its place and completes.
  EXPECT_TRUE(stalled[0]->cancel());
  ASSERT_TRUE(transfers[0]->Wait());
  ASSERT_TRUE(fifth.Wait());
  EXPECT_EQ(fifth.code, 200);
  EXPECT_EQ(files_.Asked().back(), "q.zip");
  for (size_t i = 1; i < stalled.size(); ++i) {
    stalled[i]->cancel();
    transfers[i]->Wait();
  }
  EXPECT_TRUE(WaitUntil([&] { return downloader->runningCount() == 0; }, 5000));
  PalloxCenter::GetInstance()->initWithParam(nullptr);
}

}  // namespace
}  // namespace pallox_https_download_test
