#include "lorvid_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

namespace lorvid {

std::string OwnLibraryFolder() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&OwnLibraryFolder), &info) ||
      !info.dli_fname) {
    return std::string();
  }
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

int LoadLibraryFromFolder(const std::string& folder, void** handle) {
  *handle = nullptr;
  std::string directory = folder;
  if (directory.empty()) {
    directory = OwnLibraryFolder();
    if (directory.empty())
      return kLoadNoOwnPath;
  }
  // A relative folder would be looked up from the working directory, which
  // anyone who starts the program chooses.
  if (directory.front() != '/')
    return kLoadNotAbsolute;
  if (directory.back() != '/')
    directory += '/';
  const std::string path = directory + kLibraryName;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return kLoadMissing;
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return kLoadUnusable;
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module)
    return kLoadUnusable;
  *handle = module;
  return kLoadDone;
}

void* FindExport(void* handle, const char* name) {
  return handle ? ::dlsym(handle, name) : nullptr;
}

}  // namespace lorvid
