// Tests only: statements run on a queue database with the sqlite3 tool, as
// a person looking at the file would see it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace vinsora::test {

inline std::string QueueSql(const std::string& db, const std::string& sql) {
  const std::string script = db + ".script.sql";
  std::ofstream(script, std::ios::trunc) << sql << "\n";
  const std::string command = "sqlite3 -batch '" + db + "' < '" + script + "'";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
    out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << sql;
  std::remove(script.c_str());
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

}  // namespace vinsora::test
