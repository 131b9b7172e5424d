// Started by the restart tests: writes its arguments and the descriptors it
// inherited, one per line, to the file named by $RESTART_PROBE_OUT.
#include <dirent.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  std::string fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.')
        continue;
      if (std::atoi(entry->d_name) == own)
        continue;
      fds += std::string(" ") + entry->d_name;
    }
    closedir(dir);
  }
  const char* out_path = getenv("RESTART_PROBE_OUT");
  if (out_path == nullptr)
    return 2;
  FILE* out = std::fopen(out_path, "w");
  if (out == nullptr)
    return 2;
  for (int i = 0; i < argc; ++i)
    std::fprintf(out, "arg:%s\n", argv[i]);
  std::fprintf(out, "fds:%s\n", fds.c_str());
  std::fclose(out);
  return 0;
}
