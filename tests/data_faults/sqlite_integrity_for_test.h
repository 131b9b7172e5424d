// Tests only: whether the databases a run of the application left in its data
// folder are sound, as SQLite's own "PRAGMA integrity_check" judges them.
// Called once the processes that wrote them have ended.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace data_faults {

struct IntegrityReport {
  // The databases checked, by their paths relative to the folder.
  std::vector<std::string> checked;
  // "<relative path>: <what the check or the open said>", one for each
  // database that did not pass.
  std::vector<std::string> failures;
};

// Every SQLite database below `root`, found by its header whatever its name
// (the stores, the chat databases, the web engine's), but for the damaged
// copies the application set aside ("<name>.damaged-<time>"), which are
// kept as they were found. Each is opened as the next start opens it (a
// journal or write-ahead log left by a process that was killed is rolled
// back or in), so a database still locked by a process that did not end is
// a failure too.
IntegrityReport CheckSqliteIntegrity(const std::filesystem::path& root);

// Success when every database below `root` passes; otherwise the failures,
// one a line. `at_least` databases must have been found: a check that found
// none, where the run must have made some, proves nothing.
::testing::AssertionResult EveryDatabaseIsSound(
    const std::filesystem::path& root,
    size_t at_least = 1);

}  // namespace data_faults
