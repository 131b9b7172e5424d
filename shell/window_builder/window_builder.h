// How the shell's windows are made: the address of their first page with
// the launch parameters every page reads at its start.
#pragma once

#include <string>
#include <string_view>

namespace tavelin::appstate {
class AppState;
}  // namespace tavelin::appstate

namespace tavelin::window {

// What every page learns from its address: the theme setting's text form,
// the application's language and the system's locale name.
struct LaunchParams {
  std::string app_theme;
  std::string app_lang;
  std::string system_lang;
};

LaunchParams read_launch_params(appstate::AppState& state);

// The content address of `page` (which may carry a query of its own) with
// "app_theme", "app_lang" and "system_lang" added to its query, each value
// percent-encoded. An address with a scheme ("https://...") is kept as it
// is, with the parameters added all the same.
std::string build_window_url(std::string_view page, const LaunchParams& params);

}  // namespace tavelin::window
