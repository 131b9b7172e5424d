// The entry of tavelin: the start-up sequence, the application's main loop
// and the end, all on this thread. The exit status is the application's
// exit code, 0 when another instance took the start over, and 101 after a
// fatal failure.
#include <string>
#include <vector>

#include "startup/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  tavelin::startup::set_process_arguments(std::move(arguments));
  return tavelin::startup::shell_main();
}
