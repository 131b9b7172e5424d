/*
 * Keeps three application pointers in separate atomics, so filling one leaves the others empty.
 * The setters share one helper that accepts a slot's first non-null pointer; the getters only load
 * and never wait for a fill.
 */
#include "util/app_handle.h"

#include <atomic>

#include "log/shell_panic.h"

namespace tavelin::util {

namespace {

std::atomic<webshell::App*> g_emit_slot{nullptr};
std::atomic<webshell::App*> g_util_slot{nullptr};
std::atomic<webshell::App*> g_web_db_slot{nullptr};

void Fill(std::atomic<webshell::App*>& slot, webshell::App* app) {
  // The exchange succeeds only from null, so of two threads filling one slot at once exactly one
  // wins and the other panics.
  webshell::App* expected = nullptr;
  if (app == nullptr ||
      !slot.compare_exchange_strong(expected, app, std::memory_order_acq_rel))
    shell_panic("app handle init failed");
}

}  // namespace

void set_emit_app_handle(webshell::App* app) {
  Fill(g_emit_slot, app);
}

void set_util_app_handle(webshell::App* app) {
  Fill(g_util_slot, app);
}

void set_web_db_app_handle(webshell::App* app) {
  Fill(g_web_db_slot, app);
}

ShellResult<webshell::App*> get_util_app_handle() {
  // Acquire pairs with the release in Fill: a thread that sees the pointer also sees what was
  // written before it was stored.
  webshell::App* app = g_util_slot.load(std::memory_order_acquire);
  if (app == nullptr)
    return ShellError::InitFailed("get app handle");
  return app;
}

webshell::App* get_global_app_handle() {
  return g_emit_slot.load(std::memory_order_acquire);
}

webshell::App* get_web_db_app_handle() {
  return g_web_db_slot.load(std::memory_order_acquire);
}

namespace testing {

void clear_app_handle_slots() {
  g_emit_slot.store(nullptr, std::memory_order_release);
  g_util_slot.store(nullptr, std::memory_order_release);
  g_web_db_slot.store(nullptr, std::memory_order_release);
}

}  // namespace testing

}  // namespace tavelin::util
