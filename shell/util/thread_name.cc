/*
 * Stores a thread's name twice, whole in a thread-local and cut in the system, and reads the whole
 * one back first.
 */
#include "util/thread_name.h"

#include <pthread.h>

#include <optional>

namespace tavelin::util {

namespace {

thread_local std::optional<std::string> t_name;

}  // namespace

void set_current_thread_name(const std::string& name) {
  t_name = name;
  // pthread_setname_np refuses a name longer than 15 bytes plus its null and would leave the old
  // one.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string current_thread_name() {
  if (t_name)
    return *t_name;
  char buffer[16] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof(buffer)) == 0 &&
      buffer[0] != '\0')
    return buffer;
  return "<unnamed>";
}

}  // namespace tavelin::util
