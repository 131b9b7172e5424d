// The content protocol's table of file-name suffixes and their media types,
// generated at build time from idl/content/media_types.tsv (the usual
// web-server list). Read-only data: usable from any thread.
#pragma once

#include <cstddef>

namespace webshell {

struct MediaTypeRow {
  const char* suffix;  // lower case, without the "."
  const char* type;
};

// Sorted by suffix in byte order.
extern const MediaTypeRow kMediaTypeRows[];
extern const size_t kMediaTypeRowCount;

}  // namespace webshell
