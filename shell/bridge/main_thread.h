// Where the bridge delivers what the library's threads hand over: GTK's main
// thread of the running application. Until an application is attached (and
// after it is detached) deliveries are dropped with a log line, so that no
// library thread ever waits for the shell.
#pragma once

#include "base/callback.h"
#include "base/location.h"

namespace webshell {
class App;
}  // namespace webshell

namespace tavelin::bridge {

// Not owned; the caller detaches it (null) before destroying it.
void attach_main_thread_app(webshell::App* app);

// Posts `task` to the attached application's main thread; false, with the
// task dropped, when there is none or it has stopped taking tasks.
bool post_to_main_thread(const base::Location& from, base::OnceClosure task);

}  // namespace tavelin::bridge

namespace tavelin::bridge {

// Whether the caller runs on the attached application's main thread.
bool is_main_thread();

}  // namespace tavelin::bridge
