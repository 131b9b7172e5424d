// Finds and loads the device-identity library for both of its bindings. The
// library is taken only from kevda's own folder (or a folder a test names),
// by absolute path, and only when it is a regular file that nobody but its
// owner can change: a library placed elsewhere, or one that another user
// could replace, is never run inside the process.
#pragma once

#include <string>

namespace lorvid {

// Result codes shared by both bindings.
enum LoadCode : int {
  kLoadDone = 0,
  kLoadNoOwnPath = 1,    // kevda's own path cannot be read
  kLoadNotAbsolute = 2,  // the folder's path holds no "/" at its start
  kLoadMissing = 3,      // no liblorvid.so in the folder
  kLoadUnusable = 4,     // not a regular file, writable by others, or
                         // the loader refused it
  kLoadNoInit = 5,       // the start export is missing
  kLoadRefused = 6,      // the start export reported failure
  kLoadNoFolder = 7,     // no folder was given
};

inline constexpr char kLibraryName[] = "liblorvid.so";

// The folder of the shared object that holds this code (libkevda.so), found
// through the dynamic loader; empty when it cannot be read.
std::string OwnLibraryFolder();

// Loads `folder` + "/liblorvid.so" after the checks above; an empty folder
// means OwnLibraryFolder(). On success `*handle` is the library's handle
// (never closed) and the result is kLoadDone.
int LoadLibraryFromFolder(const std::string& folder, void** handle);

// The export `name` of a loaded library, or null.
void* FindExport(void* handle, const char* name);

}  // namespace lorvid
