// Every key-value store the application keeps, damaged before a start as a
// failing disk or a torn write leaves it (random bytes; the file cut to
// half), with the real shell and libquenmark.so against the service
// stand-in: the start shows its window, the damaged file is set aside as
// "<name>.damaged-<time>" and a new store takes its place, the next start
// shows its window too, and after each run every database of the data
// folder passes SQLite's integrity check.
//
// The stores are found in the data folder after a first, signed-in start by
// what their files say they are (a database of the key-value store's
// application id), so that a store added later is damaged too; the stores
// named below must be among them. The per-user stores are only opened for
// a signed-in user, so the sign-in record is damaged in starts of its own,
// after the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "sqlite_integrity_for_test.h"
#include "window_harness.h"
#include "window_run_test.h"

// The accessibility client keeps what its bus connection set up in glib's
// allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libatspi.so\nleak:libdbus-1.so\n";
}

namespace data_faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::threading::test::WaitUntil;
using chat_window::AccessibleNode;
using chat_window::FindNode;
using chat_window::HasState;
using chat_window::ProcessRuns;
using chat_window::TailOf;

// Stores the application opens at every start, below its data folder ("*"
// is the signed-in user's folder).
struct NamedStore {
  const char* path;
  const char* what;
};
constexpr NamedStore kNamedStores[] = {
    {"Global/Database/common", "the pages' global store"},
    {"Global/Database/tv_au_inf", "the sign-in record"},
    {"Users/*/Preferences/skills_info_zkv_file", "skills"},
    {"Users/*/Preferences/skills_pin_info_zkv_file", "skill pins"},
};
// The speech settings (Users/*/asr/asr_user_config) and records
// (Users/*/tts/tts_record_info_file_zkv) are opened at the first voice input
// or read-aloud, not at a start: a start never meets them damaged.
constexpr char kSignInRecord[] = "Global/Database/tv_au_inf";
constexpr char kAsideMark[] = ".damaged-";

enum class Damage { kRandomBytes, kCutToHalf };

const char* NameOf(Damage damage) {
  return damage == Damage::kRandomBytes ? "random bytes" : "cut to half";
}

// Whether `relative` is `pattern`, a "*" standing for one whole component.
bool Matches(const std::string& pattern, const std::string& relative) {
  const fs::path p(pattern), r(relative);
  auto pi = p.begin(), ri = r.begin();
  for (; pi != p.end() && ri != r.end(); ++pi, ++ri) {
    if (*pi != "*" && *pi != *ri)
      return false;
  }
  return pi == p.end() && ri == r.end();
}

// Whether the file is a key-value store: an SQLite database whose header
// holds the store's application id (big-endian, at byte 68).
bool IsStore(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::array<unsigned char, 72> header{};
  if (!in.read(reinterpret_cast<char*>(header.data()), header.size()))
    return false;
  static constexpr char kMagic[] = "SQLite format 3";
  return std::equal(kMagic, kMagic + sizeof kMagic, header.begin()) &&
         header[68] == 0x5A && header[69] == 0x4B && header[70] == 0x56 &&
         header[71] == 0x01;
}

// The stores below `root`, by their paths relative to it.
std::vector<std::string> StoresBelow(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file() || name.find(kAsideMark) != std::string::npos ||
        !IsStore(it->path())) {
      continue;
    }
    out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// How many damaged copies of `store` were set aside beside it.
size_t CopiesAside(const fs::path& store) {
  const std::string prefix = store.filename().string() + kAsideMark;
  size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(store.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name.find("-wal") == std::string::npos &&
        name.find("-shm") == std::string::npos &&
        name.find("-journal") == std::string::npos) {
      ++count;
    }
  }
  return count;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items)
    out += "\n  " + item;
  return out;
}

void DamageFile(const fs::path& file, Damage damage, std::mt19937_64* random) {
  const uintmax_t size = fs::file_size(file);
  if (damage == Damage::kCutToHalf) {
    fs::resize_file(file, size / 2);
    return;
  }
  std::string bytes(std::max<uintmax_t>(size, 4096), '\0');
  for (char& byte : bytes)
    byte = static_cast<char>((*random)() & 0xff);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

class DamagedStoresTest : public chat_window::WindowRunTest {
 protected:
  fs::path DataRoot() const {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    return fs::path(data_home ? data_home : "") / "com.halvenor.tavelin";
  }

  // The shell's main window is up and the shell still runs: the start did
  // not end (with the start's failure status or any other).
  void ExpectWindow(const std::string& start) {
    ASSERT_TRUE(WaitUntil(
        [&] {
          return run_.MainWindow() != 0 || !ProcessRuns(run_.shell_pid());
        },
        120000))
        << start << ": no window\n"
        << TailOf(run_.Output());
    ASSERT_NE(run_.MainWindow(), 0u)
        << start << ": the shell ended with status "
        << run_.WaitForShellExit(5s) << " and no window\n"
        << TailOf(run_.Output());
  }

  // Damages `stores` before a start, starts the shell and checks that it
  // shows its window and set each aside and opened it anew.
  void StartWithDamaged(const std::vector<std::string>& stores, Damage damage) {
    const std::string start =
        std::string("a start with ") + NameOf(damage) + " in" + Join(stores);
    std::map<std::string, size_t> aside_before;
    for (const std::string& store : stores) {
      aside_before[store] = CopiesAside(DataRoot() / store);
      DamageFile(DataRoot() / store, damage, &random_);
    }
    if (damage == Damage::kCutToHalf) {
      // The check after the run sees this damage (random bytes are no
      // database to it; the stores' own check above finds those): its pass
      // is the start's doing.
      const IntegrityReport before =
          CheckSqliteIntegrity(DataRoot().parent_path());
      EXPECT_EQ(before.failures.size(), stores.size())
          << start << ":" << Join(before.failures);
    }
    std::string error;
    ASSERT_TRUE(run_.StartShell(&error)) << error;
    ASSERT_NO_FATAL_FAILURE(ExpectWindow(start));
    // A store is opened when the service that keeps it starts, which may be
    // a moment after the window.
    std::vector<std::string> left;
    const bool all = WaitUntil(
        [&] {
          left.clear();
          for (const std::string& store : stores) {
            const fs::path path = DataRoot() / store;
            if (CopiesAside(path) != aside_before[store] + 1 ||
                !IsStore(path)) {
              left.push_back(store);
            }
          }
          return left.empty();
        },
        60000);
    EXPECT_TRUE(all) << start << ": not set aside and made anew:" << Join(left)
                     << "\n"
                     << run_.LogLines("zkv") << TailOf(run_.Output());
    EXPECT_TRUE(ProcessRuns(run_.shell_pid())) << TailOf(run_.Output());
    EXPECT_EQ(run_.StopShell(), 0) << start << "\n" << TailOf(run_.Output());
    ExpectSoundDatabases(start);
  }

  // Every database of the data folder (the stores made anew and those left
  // alone) passes SQLite's own check once the shell has ended.
  void ExpectSoundDatabases(const std::string& start) {
    EXPECT_TRUE(EveryDatabaseIsSound(DataRoot().parent_path()))
        << "after " << start;
  }

  std::mt19937_64 random_{179};
};

TEST_F(DamagedStoresTest, EachStoreDamagedIsSetAsideAndTheStartGoesOn) {
  chat_window::WindowRun::Options options;
  options.standin_flags = {"--instant"};
  std::string error;
  ASSERT_TRUE(run_.Start(options, &error)) << error;
  ASSERT_NO_FATAL_FAILURE(ExpectWindow("the first start"));
  ASSERT_TRUE(WaitFor(
      "the sign-in",
      [](const AccessibleNode& t) {
        return HasState(FindNode(t, "push button", "Sign in"), "focused");
      },
      120s));
  ASSERT_TRUE(run_.Key("Return"));
  // Signed in: every store named is there (the per-user ones are opened
  // for the user who signed in).
  std::vector<std::string> stores;
  std::vector<std::string> missing;
  WaitUntil(
      [&] {
        stores = StoresBelow(DataRoot());
        missing.clear();
        for (const NamedStore& named : kNamedStores) {
          if (std::none_of(stores.begin(), stores.end(),
                           [&](const std::string& s) {
                             return Matches(named.path, s);
                           })) {
            missing.push_back(std::string(named.path) + " (" + named.what +
                              ")");
          }
        }
        return missing.empty();
      },
      120000);
  ASSERT_TRUE(missing.empty()) << "stores never made:" << Join(missing)
                               << "\nthere are:" << Join(stores) << "\n"
                               << TailOf(run_.Output());
  ASSERT_EQ(run_.StopShell(), 0) << TailOf(run_.Output());
  ExpectSoundDatabases("the first start");

  // Each damage on a store that holds what the first start wrote, then on
  // the one made anew. The sign-in record goes last, and with it the stores
  // of a start with nobody signed in ("Users/0"), which only such a start
  // opens: the user who signed in is gone with the record. The stores are
  // looked for again before each start, as a start may make new ones.
  const auto signed_out = [](const std::string& s) {
    return s == kSignInRecord || Matches("Users/0/*/*", s);
  };
  for (const auto& [when_signed_out, damage] :
       std::vector<std::pair<bool, Damage>>{{false, Damage::kCutToHalf},
                                            {false, Damage::kRandomBytes},
                                            {true, Damage::kCutToHalf},
                                            {true, Damage::kRandomBytes}}) {
    std::vector<std::string> which;
    for (const std::string& store : StoresBelow(DataRoot())) {
      if (signed_out(store) == when_signed_out)
        which.push_back(store);
    }
    ASSERT_NO_FATAL_FAILURE(StartWithDamaged(which, damage));
    ASSERT_FALSE(HasFailure());
  }
  // And the start after the last damage.
  ASSERT_TRUE(run_.StartShell(&error)) << error;
  ASSERT_NO_FATAL_FAILURE(ExpectWindow("the start after"));
  EXPECT_EQ(run_.StopShell(), 0) << TailOf(run_.Output());
  ExpectSoundDatabases("the start after");
}

}  // namespace
}  // namespace data_faults
