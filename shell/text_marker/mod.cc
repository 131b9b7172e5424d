#include "text_marker/mod.h"

#include "log/shell_log.h"
#include "util/main_thread_work.h"
#include "window/windows_manager.h"

namespace tavelin::text_marker {

void hide_sysmenu_on_key() {
  std::shared_ptr<webshell::Window> sysmenu =
      window::window_by_label(kSysmenuLabel);
  if (!sysmenu || !sysmenu->IsVisible())
    return;
  log::shell_log(log::kInfo, "text_marker/mod",
                 "get keyboard input event sysmenu window hide");
  sysmenu->SetAlwaysOnTop(false);
  sysmenu->Hide();
  (void)util::post_sysmenu_hide_event();
}

}  // namespace tavelin::text_marker
