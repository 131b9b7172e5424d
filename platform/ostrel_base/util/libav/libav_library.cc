#include "util/libav/libav_library.h"

#include <dlfcn.h>

#include <initializer_list>

namespace util::libav {

namespace {

// The major versions the headers describe: a library of another major
// version has another layout and is not taken.
constexpr const char* kSonames[] = {
    "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
    "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
    "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
    "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), nullptr};
// Indexes into kSonames, named after the tags of the header's function lists.
enum Library { kavutil, kavcodec, kswresample, kavformat, kLibraries };

// Opened for the process's life: nothing unloads a codec library whose
// tables other callers may still hold.
void* Open(Library which, std::string* error) {
  ::dlerror();
  void* handle = ::dlopen(kSonames[which], RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    *error = std::string("cannot open ") + kSonames[which] + ": " +
             (why ? why : "no reason given");
  }
  return handle;
}

template <typename Function>
bool Take(void* const* handles,
          Library which,
          const char* name,
          Function* slot,
          std::string* error) {
  *slot = reinterpret_cast<Function>(::dlsym(handles[which], name));
  if (*slot)
    return true;
  *error = std::string(kSonames[which]) + " has no " + name;
  return false;
}

bool OpenAll(std::initializer_list<Library> libraries,
             void** handles,
             std::string* error) {
  for (Library which : libraries) {
    if (!(handles[which] = Open(which, error)))
      return false;
  }
  return true;
}

// Each library's functions from `handles`, which holds it open.
#define UTIL_LIBAV_TAKE(library, name)                        \
  if (!Take(handles, k##library, #name, &table->name, error)) \
    return false;

bool TakeCodecs(Codecs* table, std::string* error) {
  void* handles[kLibraries] = {};
  if (!OpenAll({kavutil, kavcodec}, handles, error))
    return false;
  UTIL_LIBAV_AVUTIL_FUNCTIONS(UTIL_LIBAV_TAKE)
  UTIL_LIBAV_AVCODEC_FUNCTIONS(UTIL_LIBAV_TAKE)
  return true;
}

// The file readers' own part; the decoders' is copied from their table.
bool TakeFiles(Files* table, std::string* error) {
  void* handles[kLibraries] = {};
  if (!OpenAll({kswresample, kavformat}, handles, error))
    return false;
  UTIL_LIBAV_AVFORMAT_FUNCTIONS(UTIL_LIBAV_TAKE)
  UTIL_LIBAV_SWRESAMPLE_FUNCTIONS(UTIL_LIBAV_TAKE)
  return true;
}

#undef UTIL_LIBAV_TAKE

struct Made {
  Files table;
  bool ok = false;
  std::string error;
};

const Made& CodecsOnce() {
  static const Made made = [] {
    Made m;
    m.ok = TakeCodecs(&m.table, &m.error);
    return m;
  }();
  return made;
}

const Made& FilesOnce() {
  static const Made made = [] {
    Made m;
    const Made& codecs = CodecsOnce();
    if (!codecs.ok) {
      m.error = codecs.error;
      return m;
    }
    static_cast<Codecs&>(m.table) = codecs.table;
    m.ok = TakeFiles(&m.table, &m.error);
    return m;
  }();
  return made;
}

template <typename Table>
const Table* Result(const Made& made, std::string* error) {
  if (made.ok)
    return &made.table;
  if (error)
    *error = made.error;
  return nullptr;
}

}  // namespace

const Codecs* OpenCodecs(std::string* error) {
  return Result<Codecs>(CodecsOnce(), error);
}

const Files* OpenFiles(std::string* error) {
  return Result<Files>(FilesOnce(), error);
}

const char* const* Sonames() {
  return kSonames;
}

}  // namespace util::libav
