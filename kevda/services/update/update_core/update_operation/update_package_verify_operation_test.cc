// Package verification against package files, keys and signatures made here
// with the minisign tool, the main looper and the file looper on threads of
// their own as in the application.
#include "kevda/services/update/update_core/update_operation/update_package_verify_operation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "util/crypto/crypto.h"
#include "util/crypto/minisign_for_test.h"

namespace UPDATE_CORE {
namespace update_package_verify_operation_test {
namespace {

using base::threading::LooperThread;
using base::threading::test::RunOnMainLooper;
using util::crypto::test::MinisignKeyPair;
using util::crypto::test::WriteWholeFile;

constexpr char kVersion[] = "2.1.0";
// The query is there on purpose: kFile is the last path segment alone, so each case that keeps
// this address and passes also shows that "?sig=abc" stays out of the compared name.
constexpr char kUrl[] =
    "https://dl.example.test/packages/tavelin-2.1.0-linux.zip?sig=abc";
constexpr char kFile[] = "tavelin-2.1.0-linux.zip";

// Builds the trusted comment as tab-separated key:value fields. Version "2.1.0", file "a.zip" and
// target "linux-x" give "version:2.1.0", "file:a.zip" and "target:linux-x" with a tab between
// them; a case spoils one field at a time.
std::string Comment(const std::string& version,
                    const std::string& file,
                    const std::string& target) {
  return "version:" + version + "\tfile:" + file + "\ttarget:" + target;
}

// Answers of one operation: the value, whether it came before StartCheck
// returned, and whether it came on the main looper.
class Answers {
 public:
  struct Answer {
    bool value;
    bool before_return;
    bool on_main;
  };
  // Runs on the main looper while the test thread waits. Notifying under the lock keeps a waiter
  // from leaving WaitFor, and dropping the condition variable, before notify_all has returned.
  void Add(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(answer);
    changed_.notify_all();
  }
  // The predicate is tested before any sleep, so an answer that came before StartCheck returned is
  // found at once. False means the limit passed with fewer than `count` answers.
  bool WaitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return answers_.size() >= count; });
  }
  std::vector<Answer> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

// Public: the cases' edits reach the files and keys.
class UpdatePackageVerifyTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The file looper is not switched off like the others, because the package is read there.
    base::threading::LooperOptions options;
    options.create_io = false;
    options.create_worker = false;
    options.create_compute = false;
    options.async_worker_count = 1;
    LooperThread::InitializeLoopers("updverify", options);
    trusted_ = MinisignKeyPair::Make(log_.temp().path(), "trusted");
    other_ = MinisignKeyPair::Make(log_.temp().path(), "other");
    // A fatal failure here makes gtest skip the test body, though TearDown still runs.
    ASSERT_TRUE(trusted_.ok() && other_.ok()) << "minisign made no keys";
    kevda::utils::NetSettings settings;
    settings.update.public_key = util::crypto::Encode64(trusted_.PublicText());
    kevda::utils::SetNetSettingsForTest(settings);
    package_ = log_.temp().Path("package.zip");
    content_ = std::string(300 * 1024, '\0');
    // i * 31 repeats every 256 bytes, and i >> 10 shifts the pattern by one every 1024, so
    // neighbouring blocks differ: byte 0 is 0 and byte 1024 is 1. A block read twice or out of
    // order next to its neighbour would therefore change the digest.
    for (size_t i = 0; i < content_.size(); ++i)
      content_[i] = static_cast<char>(i * 31 + (i >> 10));
    WriteWholeFile(package_, content_);
  }
  void TearDown() override {
    LooperThread::UnInitializeLoopers();
    kevda::utils::SetNetSettingsForTest(saved_net_settings_);
  }

  // The Base64 of a signature of the package file as it is now.
  std::string Sign(const MinisignKeyPair& key, const std::string& comment) {
    // The file on disk is signed, not `content_`, so what was last written to `package_` decides
    // what the signature covers. An empty result is only an EXPECT, since gtest's ASSERT macros
    // cannot be used in a function that returns a value.
    const std::string sig = key.Sign(package_, false, comment);
    EXPECT_FALSE(sig.empty());
    return util::crypto::Encode64(sig);
  }

  // Call it only while the file on disk holds `content_`: MD5 and size come from memory but the
  // signature comes from the file, and a difference would spoil the good case.
  VerifyParam GoodParam() {
    VerifyParam param;
    param.path = package_;
    param.md5 = util::crypto::Md5(content_);
    param.size = static_cast<int64_t>(content_.size());
    param.signature =
        Sign(trusted_, Comment(kVersion, kFile,
                               UpdatePackageVerifyOperation::PlatformTarget()));
    param.version = kVersion;
    param.package_url = kUrl;
    return param;
  }

  // Starts one check on the main looper; the operation lives there until
  // its answer drops it, as the callers do.
  void Check(const VerifyParam& param, Answers& answers) {
    ASSERT_TRUE(RunOnMainLooper([&] {
      auto op = std::make_shared<UpdatePackageVerifyOperation>();
      // The callback owns the holder and the holder owns the operation, which keeps the operation
      // alive after this task ends. The callback breaks that circle by emptying the holder;
      // without the holder the operation would go with `op` and never answer.
      auto holder =
          std::make_shared<std::shared_ptr<UpdatePackageVerifyOperation>>(op);
      // Shared because the callback may run after this lambda is gone. It turns true only once
      // StartCheck has returned, so a callback that still reads false ran inside the call.
      auto returned = std::make_shared<bool>(false);
      op->StartCheck(param, [holder, returned, &answers](bool value) {
        answers.Add(
            {value, !*returned,
             LooperThread::IsCurrentLooper(LooperThread::MainLooper())});
        holder->reset();
      });
      *returned = true;
    }));
  }

  // The process's own settings (ctest's loopback hosts), for the cases after.
  const kevda::utils::NetSettings saved_net_settings_ =
      kevda::utils::GetNetSettings();
  // Its temporary directory also holds the keys and the package.
  kevda::test::LogCaptureForTest log_;
  MinisignKeyPair trusted_, other_;
  std::string package_, content_;
};

TEST_F(UpdatePackageVerifyTest, AnswersByPathSizeDigestAndSignature) {
  const std::string target = UpdatePackageVerifyOperation::PlatformTarget();
  struct Case {
    const char* name;
    // Gets the fixture as an argument so that it can rewrite the file or sign again, and runs
    // after GoodParam has filled in matching values.
    std::function<void(UpdatePackageVerifyTest*, VerifyParam&)> change;
    bool expected;
    // Whether the answer needs no reading and comes before StartCheck
    // returns.
    bool at_once;
    // Text that must be logged during the case. Many cases share the same false answer, and this
    // tells which check refused.
    const char* log;
  };
  const Case cases[] = {
      {"good package", [](auto*, VerifyParam&) {}, true, false, "md5 match!"},
      {"no MD5 expected: the signature alone decides",
       [](auto*, VerifyParam& p) { p.md5.clear(); }, true, false,
       "md5 miss, only the signature decides"},
      {"one byte changed after signing",
       [](auto* t, VerifyParam&) {
         // The signature and MD5 were taken before this edit. Flipping one bit keeps the length at
         // 307200, so the size check passes and the digest has to catch it.
         std::string changed = t->content_;
         changed[changed.size() / 2] ^= 1;
         WriteWholeFile(t->package_, changed);
       },
       false, false, "md5 does not match"},
      {"one byte changed, no MD5 expected",
       [](auto* t, VerifyParam& p) {
         std::string changed = t->content_;
         changed[7] ^= 1;
         WriteWholeFile(t->package_, changed);
         // With the MD5 gone, the same kind of damage is left for the signature to find.
         p.md5.clear();
       },
       false, false, "signature verification failed"},
      {"right MD5, signed by another key",
       [&](auto* t, VerifyParam& p) {
         // The file is untouched, so size and MD5 still match and only the key differs.
         p.signature = t->Sign(t->other_, Comment(kVersion, kFile, target));
       },
       false, false, "made with another key"},
      {"signed for another version",
       [&](auto* t, VerifyParam& p) {
         p.signature = t->Sign(t->trusted_, Comment("2.0.9", kFile, target));
       },
       false, false, "version \"2.0.9\""},
      {"signed for another file",
       [&](auto* t, VerifyParam& p) {
         p.signature =
             t->Sign(t->trusted_, Comment(kVersion, "tavelin-1.0.zip", target));
       },
       false, false, "file \"tavelin-1.0.zip\""},
      {"signed for another target",
       [&](auto* t, VerifyParam& p) {
         p.signature =
             t->Sign(t->trusted_, Comment(kVersion, kFile, "windows-x86_64"));
       },
       false, false, "target \"windows-x86_64\""},
      {"the signature names no target",
       [&](auto* t, VerifyParam& p) {
         p.signature =
             t->Sign(t->trusted_, "version:2.1.0\tfile:" + std::string(kFile));
       },
       false, false, "does not name its target"},
      {"an escaped file name in the address",
       [&](auto* t, VerifyParam& p) {
         // Both parts of the name rule are used: "%20" becomes a space and "#top" is dropped,
         // which leaves "tavelin 2.1.zip".
         p.package_url = "https://dl.example.test/p/tavelin%202.1.zip#top";
         p.signature =
             t->Sign(t->trusted_, Comment(kVersion, "tavelin 2.1.zip", target));
       },
       true, false, "package signature verified"},
      {"a signature that is not Base64",
       [](auto*, VerifyParam& p) { p.signature = "%%%"; }, false, false,
       "package signature refused"},
      {"no signature", [](auto*, VerifyParam& p) { p.signature.clear(); },
       false, true, "signature missing"},
      {"no update key in the settings",
       [](auto*, VerifyParam&) {
         // Lasts for this case only, as the loop puts the key back before the next one.
         kevda::utils::SetNetSettingsForTest(kevda::utils::NetSettings());
       },
       false, true, "update public key missing"},
      {"empty path", [](auto*, VerifyParam& p) { p.path.clear(); }, false, true,
       "path is empty"},
      {"one byte longer than expected",
       [](auto*, VerifyParam& p) { p.size -= 1; }, false, true,
       "size not match"},
      {"absent file, nothing expected",
       [](auto* t, VerifyParam& p) {
         p.path = t->log_.temp().Path("absent.zip");
         // An expected size of 0 lets the absent file past the length check, so the refusal comes
         // from opening it on the file looper and therefore after StartCheck has returned.
         p.size = 0;
       },
       false, false, "cannot open the package"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases may have changed the file or the settings. Both are put back before GoodParam,
    // which signs whatever is on disk.
    WriteWholeFile(package_, content_);
    kevda::utils::NetSettings settings;
    settings.update.public_key = util::crypto::Encode64(trusted_.PublicText());
    kevda::utils::SetNetSettingsForTest(settings);
    VerifyParam param = GoodParam();
    c.change(this, param);
    // The log grows over all cases, so only a rise in the count shows that this case wrote the
    // text.
    const size_t before = log_.Count(c.log);
    Answers answers;
    Check(param, answers);
    ASSERT_TRUE(answers.WaitFor(1, std::chrono::seconds(20)));
    // Lets a second answer, if one were queued, arrive before the count is checked to be exactly
    // one.
    ASSERT_TRUE(
        base::threading::test::RunLooperUntilIdle(LooperThread::MainLooper()));
    const auto got = answers.Get();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value, c.expected);
    EXPECT_EQ(got[0].before_return, c.at_once);
    EXPECT_TRUE(got[0].on_main);
    EXPECT_GT(log_.Count(c.log), before) << log_.Text();
  }
}

TEST_F(UpdatePackageVerifyTest, NoAnswerAfterCancelOrRelease) {
  // A package large enough that the read is still going when the check is
  // given up, at once or a moment later.
  content_.assign(48u << 20, 'p');
  WriteWholeFile(package_, content_);
  // Signed once for all rounds, since nothing below changes the file.
  const VerifyParam param = GoodParam();
  enum class End { kCancel, kRelease };
  for (const End end : {End::kCancel, End::kRelease}) {
    // With 0 the check is given up in the same main looper task that started it; with 20 it is
    // given up from a later task, when the file looper has had time to begin.
    for (const int delay_ms : {0, 20}) {
      SCOPED_TRACE(::testing::Message()
                   << (end == End::kCancel ? "cancel" : "release") << " after "
                   << delay_ms << " ms");
      Answers answers;
      std::shared_ptr<UpdatePackageVerifyOperation> op;
      ASSERT_TRUE(RunOnMainLooper([&] {
        op = std::make_shared<UpdatePackageVerifyOperation>();
        op->StartCheck(param, [&answers](bool value) {
          answers.Add({value, false, true});
        });
        if (delay_ms == 0 && end == End::kCancel)
          op->Cancel();
        if (delay_ms == 0 && end == End::kRelease)
          op.reset();
      }));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      // Cancelling and releasing happen on the main looper, where the operation lives. In the
      // rounds without delay this is a second cancel, or finds `op` already empty.
      ASSERT_TRUE(RunOnMainLooper([&] {
        if (end == End::kCancel && op)
          op->Cancel();
        op.reset();
      }));
      // The reading ends soon after; whatever it found reaches nobody.
      ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
          LooperThread::FileLooper(), 20000));
      // The file looper is drained first because its job may still post a result here; the other
      // way round, that post could arrive after the main looper was found idle. `answers` must
      // also outlive any such task.
      ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
          LooperThread::MainLooper()));
      EXPECT_TRUE(answers.Get().empty());
    }
  }
  // The same operation checks again after a cancel and answers that check.
  Answers answers;
  std::shared_ptr<UpdatePackageVerifyOperation> op;
  ASSERT_TRUE(RunOnMainLooper([&] {
    op = std::make_shared<UpdatePackageVerifyOperation>();
    op->StartCheck(param, [&answers](bool v) {
      answers.Add({v, false, true});
    });
    // Both checks report to the same `answers`, so a late answer from the cancelled one would make
    // the count two instead of one.
    op->Cancel();
    op->StartCheck(param, [&answers](bool v) {
      answers.Add({v, false, true});
    });
  }));
  ASSERT_TRUE(answers.WaitFor(1, std::chrono::seconds(30)));
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
      LooperThread::FileLooper(), 20000));
  ASSERT_TRUE(
      base::threading::test::RunLooperUntilIdle(LooperThread::MainLooper()));
  ASSERT_EQ(answers.Get().size(), 1u);
  EXPECT_TRUE(answers.Get()[0].value);
  ASSERT_TRUE(RunOnMainLooper([&] { op.reset(); }));
}

TEST(UpdatePackageFileNameTest, LastSegmentOfTheAddressUnescaped) {
  // A slash in the query does not start a new segment: "pkg%2B1.zip?x=/y" gives "pkg+1.zip", not
  // "y". A path that ends in a slash, or no path at all, gives an empty name.
  const struct {
    const char* url;
    const char* file;
  } cases[] = {
      {"https://h.test/a/b/pkg-1.zip", "pkg-1.zip"},
      {"https://h.test/a/pkg%2B1.zip?x=/y", "pkg+1.zip"},
      {"https://h.test/a/dir/", ""},
      {"https://h.test", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UpdatePackageVerifyOperation::PackageFileName(c.url), c.file)
        << c.url;
}

}  // namespace
}  // namespace update_package_verify_operation_test
}  // namespace UPDATE_CORE
