// What a test build of tavelin says about itself as it ends, so that an
// end-to-end test can see from outside what only the process knows: the
// data strings as the library answers them, and the threads still there
// once the application and the library stack have stopped.
#pragma once

#include <string>
#include <vector>

namespace tavelin::startup {

// The data strings the start writes or has the library publish, as
// "key=value" read back through the library's GetDataString; a key that
// cannot be read is left out. None of them is a secret.
std::vector<std::string> read_back_data_strings();

// The names of the process's threads (/proc/self/task) other than the
// calling one.
std::vector<std::string> other_thread_names();

// One line per item on standard error: "[exit report] data string K=V",
// then "[exit report] thread NAME", then "[exit report] end".
void write_exit_report();

}  // namespace tavelin::startup
