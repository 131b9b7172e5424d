// The events the windows manager turns into page events, placement saves
// and registry clean-up, for every window of the application.
#pragma once

namespace webshell {
class App;
}  // namespace webshell

namespace tavelin::appstate {
class AppState;
}  // namespace tavelin::appstate

namespace tavelin::window {

// Each window's page then receives "bridge_api://window_show",
// "window_hide", "window_minimize", "window_will_enter_full_screen",
// "window_post_enter_full_screen", "window_did_exit_full_screen" and
// "display_changed" (no payload) and "window_dpi_changed" (the scale
// factor); a desktop theme change while the theme setting is "system" sends
// "bridge_api://tavelin_theme_setting_changed". A window's placement is
// saved when it hides and when it goes; a destroyed window is announced to
// every page. Main thread, once per application.
void install_window_events(webshell::App& app, appstate::AppState& state);

}  // namespace tavelin::window
