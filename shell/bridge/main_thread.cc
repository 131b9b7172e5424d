#include "bridge/main_thread.h"

#include <mutex>
#include <utility>

#include "webshell/app.h"

namespace tavelin::bridge {

namespace {

// Held while posting, so that a detach waits for posts in flight and the
// application is never used after it.
std::mutex g_app_mutex;
webshell::App* g_app = nullptr;

}  // namespace

void attach_main_thread_app(webshell::App* app) {
  std::lock_guard<std::mutex> lock(g_app_mutex);
  g_app = app;
}

bool post_to_main_thread(const base::Location& from, base::OnceClosure task) {
  std::lock_guard<std::mutex> lock(g_app_mutex);
  if (!g_app)
    return false;
  return g_app->PostToMainThread(from, std::move(task));
}

}  // namespace tavelin::bridge

namespace tavelin::bridge {

bool is_main_thread() {
  std::lock_guard<std::mutex> lock(g_app_mutex);
  return g_app && g_app->IsMainThread();
}

}  // namespace tavelin::bridge
