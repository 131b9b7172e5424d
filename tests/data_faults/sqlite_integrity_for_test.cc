#include "sqlite_integrity_for_test.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>

namespace data_faults {

namespace {

namespace fs = std::filesystem;

// What the application names a damaged copy it set aside.
constexpr char kAsideMark[] = ".damaged-";
// A damaged database can give one line per page; the first few say enough.
constexpr size_t kLinesKept = 5;
// A process that ended may have left the last word of a write to the kernel;
// nothing that still runs should hold a lock this long.
constexpr int kBusyTimeoutMs = 5000;

bool IsDatabase(const fs::path& file) {
  static constexpr char kMagic[] = "SQLite format 3";  // and its NUL
  std::array<char, sizeof kMagic> header{};
  std::ifstream in(file, std::ios::binary);
  return in.read(header.data(), header.size()) &&
         std::equal(header.begin(), header.end(), kMagic);
}

// "ok", or what is wrong with the database at `path`.
std::string Check(const fs::path& path) {
  sqlite3* db = nullptr;
  std::string said;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    said = std::string("cannot be opened: ") +
           (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return said;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement,
                         nullptr) != SQLITE_OK) {
    said = sqlite3_errmsg(db);
  } else {
    size_t lines = 0;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      if (lines++ == kLinesKept) {
        said += "; ...";
        break;
      }
      const unsigned char* line = sqlite3_column_text(statement, 0);
      if (!said.empty())
        said += "; ";
      said += line ? reinterpret_cast<const char*>(line) : "";
    }
    if (step != SQLITE_ROW && step != SQLITE_DONE)
      said = sqlite3_errmsg(db);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return said;
}

}  // namespace

IntegrityReport CheckSqliteIntegrity(const fs::path& root) {
  IntegrityReport report;
  std::vector<fs::path> databases;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file() &&
        it->path().filename().string().find(kAsideMark) == std::string::npos &&
        IsDatabase(it->path())) {
      databases.push_back(it->path());
    }
  }
  if (ec)
    report.failures.push_back(root.string() +
                              ": cannot be read: " + ec.message());
  std::sort(databases.begin(), databases.end());
  for (const fs::path& path : databases) {
    const std::string relative = fs::relative(path, root).string();
    report.checked.push_back(relative);
    if (std::string said = Check(path); said != "ok")
      report.failures.push_back(relative + ": " + said);
  }
  return report;
}

::testing::AssertionResult EveryDatabaseIsSound(const fs::path& root,
                                                size_t at_least) {
  const IntegrityReport report = CheckSqliteIntegrity(root);
  if (report.failures.empty() && report.checked.size() >= at_least)
    return ::testing::AssertionSuccess();
  ::testing::AssertionResult result = ::testing::AssertionFailure();
  result << report.checked.size() << " databases below " << root.string()
         << " (at least " << at_least << " expected)";
  for (const std::string& failure : report.failures)
    result << "\n  " << failure;
  return result;
}

}  // namespace data_faults
