// The process status line of /proc/<pid>/stat, whose second field is a name
// any process may give itself (spaces and parentheses included).
//
// Contract: any text is read without fault; a text that is read gives the
// name between the first '(' and the last ')'; and a status line built
// around any name reads back with that name, its parent and its times.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "kevda/services/performance/process_facts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint32_t parent = 0;
  std::string comm;
  uint64_t ticks = 0;
  if (kevda::performance::ParseProcStat(text, &parent, &comm, &ticks)) {
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    FUZZ_CHECK(open != std::string::npos && close != std::string::npos,
               "a read line has its parentheses");
    FUZZ_CHECK(comm == text.substr(open + 1, close - open - 1),
               "the name runs to the last parenthesis");
  }

  // The kernel writes the name as it is, at most 15 bytes; any bytes here.
  const std::string name = text.substr(0, 64);
  const std::string line = "4242 (" + name +
                           ") S 77 1 1 0 -1 4194560 10 0 0 0 31 11 0 0 20 0 "
                           "1 0 100 1000 10 18446744073709551615";
  FUZZ_CHECK(kevda::performance::ParseProcStat(line, &parent, &comm, &ticks),
             "a status line reads");
  FUZZ_CHECK(comm == name, "the name reads back whole");
  FUZZ_CHECK(parent == 77, "the parent follows the name");
  FUZZ_CHECK(ticks == 42, "utime + stime follow");
  return 0;
}
