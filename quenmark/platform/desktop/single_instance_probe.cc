// Started by the single-instance tests as a real process.
//   probe first <count>  becomes the first instance, prints "ready", serves
//                        the default main context until <count> hand-overs
//                        arrived (each printed as "field:<text>" lines and
//                        "end"), releases the guard and exits 0 (4: time-out).
//   probe <anything...>  a later start: exits 0 after its hand-over, or
//                        prints "alone" and exits 3 when it is the first.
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

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "first") == 0) {
    g_wanted = std::atoi(argv[2]);
    if (!tv::CheckSingleInstance(&OnHandOver))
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
  if (!tv::CheckSingleInstance(&OnHandOver))
    std::exit(0);
  std::printf("alone\n");
  tv::ReleaseSingleInstance();
  return 3;
}
