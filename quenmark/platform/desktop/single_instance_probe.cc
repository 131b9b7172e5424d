// Started by the single-instance tests as a real process.
//   probe first <count>  becomes the first instance, prints "ready", serves
//                        the default main context until <count> hand-overs
//                        arrived (each printed as "field:<text>" lines and
//                        "end"), releases the guard and exits 0 (4: time-out).
//   probe <anything...>  a later start: exits 0 after its hand-over, or
//                        prints "alone" and exits 3 when it is the first,
//                        or prints "in use" and exits 6 when another
//                        instance has the data folder and takes no hand-over.
// PROBE_DATA_DIR, when set, names the data folder both guard.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quenmark/platform/desktop/single_instance.h"
#include "quenmark/platform/desktop/single_instance_payload.h"

namespace {

int g_wanted = 0;
int g_received = 0;
GMainLoop* g_loop = nullptr;

void OnHandOver(const char* data, uint32_t size) {
  for (const std::string& field :
       tv::DecodeHandOverPayload(std::string(data, size))) {
    std::printf("field:%s\n", field.c_str());
  }
  std::printf("end\n");
  std::fflush(stdout);
  if (++g_received >= g_wanted)
    g_main_loop_quit(g_loop);
}

gboolean OnTimeout(gpointer) {
  g_main_loop_quit(g_loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

tv::InstanceStart Check() {
  const char* data_dir = std::getenv("PROBE_DATA_DIR");
  return tv::CheckSingleInstanceFor(data_dir ? data_dir : "", &OnHandOver);
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "first") == 0) {
    g_wanted = std::atoi(argv[2]);
    if (Check() != tv::InstanceStart::kOnly)
      return 5;
    g_loop = g_main_loop_new(nullptr, FALSE);
    std::printf("ready\n");
    std::fflush(stdout);
    g_timeout_add_seconds(60, &OnTimeout, nullptr);
    g_main_loop_run(g_loop);
    g_main_loop_unref(g_loop);
    tv::ReleaseSingleInstance();
    return g_received >= g_wanted ? 0 : 4;
  }
  switch (Check()) {
    case tv::InstanceStart::kHandedOver:
      std::exit(0);
    case tv::InstanceStart::kDataInUse:
      std::printf("in use\n");
      return 6;
    case tv::InstanceStart::kOnly:
      break;
  }
  std::printf("alone\n");
  tv::ReleaseSingleInstance();
  return 3;
}
