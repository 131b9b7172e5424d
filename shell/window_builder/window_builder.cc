#include "window_builder/window_builder.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "appstate/app_state.h"
#include "locale_manager/locale_manager.h"
#include "theme_manager/theme_manager.h"
#include "util/app_util.h"
#include "window_builder/page_url.h"

namespace tavelin::window {

LaunchParams read_launch_params(appstate::AppState& state) {
  LaunchParams params;
  {
    auto setting = state.theme_setting.lock_ignoring_poison();
    params.app_theme = theme::ToText(*setting);
  }
  {
    auto manager = state.locale_manager.lock_ignoring_poison();
    params.app_lang = locale::get_language(*manager);
  }
  params.system_lang = util::get_user_locale_name();
  return params;
}

std::string build_window_url(std::string_view page,
                             const LaunchParams& params) {
  std::string address = page.find("://") == std::string_view::npos
                            ? content_page_url(page)
                            : std::string(page);
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed)
    return address;
  boost::urls::url url(*parsed);
  auto query = url.params();
  query.append({"app_theme", params.app_theme});
  query.append({"app_lang", params.app_lang});
  query.append({"system_lang", params.system_lang});
  return std::string(url.buffer());
}

}  // namespace tavelin::window
