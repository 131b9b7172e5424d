#include "kevda/av/vomrex_engine.h"

#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "kevda/av/media_event_manager.h"
#include "kevda/av/vomrex_data.h"
#include "util/time/time_util.h"

namespace kevda::av {
namespace {

// A fixed path without an argument: set on a fresh variant that goes after
// the call.
int32_t SetFixed(const char* path, vomrex_variant_t* value) {
  const int32_t rc = vomrex_set_property(path, value);
  vomrex_variant_unref(value);
  return rc;
}

}  // namespace

std::string VomrexLogPathFor(int64_t seconds) {
  return base::log::GetLogDir() + "/vomrex_" +
         base::log::FormatLogFileName(util::time::MakeBeijingTime(seconds)) +
         ".dwelp";
}

int StartUp() {
  vomrex_initialize();
  MediaEventManager::GetInstance()->Initialize();

  const std::string log_dir = base::log::GetLogDir();
  vomrex::vomrex_data settings;
  settings["mode"] = "worker";
  settings["appdata-path"] = log_dir;
  settings["log-path"] = VomrexLogPathFor(util::time::GetTimestamp());
  settings["product-id"] = "TV_Product_App";
  settings["audio-profile"] = int32_t{2};

  vomrex_set_fire_event_handler(&FireVomrexEvent);
  const int rc = vomrex_startup(settings.handle());

  SetFixed("preference.audio.startup-mute-frames",
           vomrex_variant_int32_alloc(75));
  SetFixed("preference.audio.volume-callback-gap",
           vomrex_variant_int32_alloc(3));
  SetFixed("preference.net.manual-reconnect", vomrex_variant_bool_alloc(1));
  SetFixed("driver.sys_info.gpu-stat", vomrex_variant_bool_alloc(0));

  KLOG(6) << "start up = " << rc;
  return rc;
}

void ShutDown() {
  KLOG(6) << "shut down = " << vomrex_shutdown();
}

int SetEngineLogPath(const std::string& path) {
  return SetFixed("logger.log-path", vomrex_variant_string_alloc(path.c_str()));
}

bool SetVomrexTracerReporterSetting(
    const std::map<std::string, std::string>& fields) {
  vomrex::vomrex_data basics;
  for (const auto& [key, value] : fields)
    basics[key] = value;
  vomrex::vomrex_data wrapper;
  // An empty map leaves `basics` without a value: the entry stays int32 0.
  wrapper["insight-basics"] = basics;
  return vomrex_update_property("preference.tracer-reporter.setting",
                                wrapper.handle()) == 0;
}

int32_t FireVomrexEvent(vomrex_event_callback_t callback,
                        vomrex_variant_t* event,
                        void* user_data) {
  if (callback != nullptr)
    callback(user_data, event);
  return 0;
}

}  // namespace kevda::av
