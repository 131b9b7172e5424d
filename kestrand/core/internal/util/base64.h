// Standard Base64 (RFC 4648: "+", "/", "=" padding, no line breaks).
#pragma once

#include <cstddef>
#include <string>

namespace kestrand {

void Base64Encode(const unsigned char* data, size_t length, std::string* out);
// Empty input decodes to empty output. Input whose length is below 4 or not
// a multiple of 4, or with a character outside the alphabet (padding only as
// the last one or two), fails and leaves `out` unchanged.
bool Base64Decode(const char* text, size_t length, std::string* out);

}  // namespace kestrand
