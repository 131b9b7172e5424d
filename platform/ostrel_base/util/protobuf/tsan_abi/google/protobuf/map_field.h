#pragma once

// Put ahead of the system headers in the ThreadSanitizer build only.
//
// Protocol Buffers' map_field.h gives MapFieldBase two more members when
// __SANITIZE_THREAD__ is defined, which -fsanitize=thread does. The system's
// libprotobuf is built without it, so code of ours built with it disagrees
// with the library on where the map of every map field lies: a map the
// library made (google.protobuf.Struct's fields, say) or one the library
// walks by reflection (the JSON printer, MessageDifferencer) is read at the
// wrong place and the process crashes or reads garbage. Here the header is
// read as the library was built; the rest of the unit keeps the macro (the
// C++ library's own race annotations depend on it, so its configuration is
// read first).
#include <cstddef>

#pragma push_macro("__SANITIZE_THREAD__")
#pragma push_macro("THREAD_SANITIZER")
#undef __SANITIZE_THREAD__
#undef THREAD_SANITIZER
#include_next <google/protobuf/map_field.h>
#pragma pop_macro("THREAD_SANITIZER")
#pragma pop_macro("__SANITIZE_THREAD__")
