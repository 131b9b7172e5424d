// The entry of tavelin: the start-up sequence, the application's main loop
// and the end, all on this thread. The exit status is the application's
// exit code, 0 when another instance took the start over, and 101 after a
// fatal failure.
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "startup/startup.h"

#ifdef TAVELIN_EXIT_REPORT
#include "startup/exit_report.h"
#endif

int main(int argc, char** argv) {
  // Each SQLite connection would otherwise start with a block for 20 cached
  // pages, all of it touched at once; the shell's stores are small and
  // mostly hold a page or two, so pages are taken as they are read.
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  std::vector<std::string> arguments(argv, argv + argc);
  tavelin::startup::set_process_arguments(std::move(arguments));
  const int status = tavelin::startup::shell_main();
#ifdef TAVELIN_EXIT_REPORT
  // Test builds only, and only when asked: the end-to-end test reads it.
  if (std::getenv("TAVELIN_EXIT_REPORT"))
    tavelin::startup::write_exit_report();
#endif
  return status;
}
