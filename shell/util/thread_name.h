// The full name of the calling thread, for the panic hook: the system keeps
// only 15 bytes of a thread's name, so the shell's threads also keep theirs
// in a thread-local.
#pragma once

#include <string>

namespace tavelin::util {

// Names the calling thread (the system's copy cut to 15 bytes).
void set_current_thread_name(const std::string& name);
// The full name given by set_current_thread_name, else the system's name,
// else "<unnamed>".
std::string current_thread_name();

}  // namespace tavelin::util
