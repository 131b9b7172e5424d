/*
 * Resolves a path to its real location, opens that file and returns the resolved path only when
 * the first bytes carry a known picture signature. The bytes go through HasImageSignature, which
 * tries one signature after another with StartsWith. Each failing step ends in the same empty
 * string, so a caller cannot tell why a path was turned down.
 */
#include "quenmark/models/photo_answer/question_image_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tv::PhotoAnswer {

namespace {

bool StartsWith(const unsigned char* data,
                size_t size,
                size_t offset,
                const char* signature) {
  const size_t length = std::strlen(signature);
  // The length test comes first: with three bytes read, 3 >= 0 + 8 fails for PNG and memcmp is not
  // reached.
  return size >= offset + length &&
         std::memcmp(data + offset, signature, length) == 0;
}

bool HasImageSignature(const unsigned char* data, size_t size) {
  return StartsWith(data, size, 0, "\xFF\xD8\xFF") ||
         StartsWith(data, size, 0, "\x89PNG\r\n\x1A\n") ||
         StartsWith(data, size, 0, "GIF87a") ||
         StartsWith(data, size, 0, "GIF89a") ||
         StartsWith(data, size, 0, "BM") ||
         (StartsWith(data, size, 0, "RIFF") &&
          StartsWith(data, size, 8, "WEBP"));
}

}  // namespace

std::string ResolveQuestionImageFile(const std::string& path) {
  if (path.empty())
    return {};
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&::free)> resolved(
      ::realpath(path.c_str(), nullptr), &::free);
  if (!resolved)
    return {};
  // Non-blocking, so that a FIFO does not hold the main looper on open; the
  // type is judged on the opened file itself, not on a second lookup.
  const int fd =
      ::open(resolved.get(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return {};
  struct stat st;
  // Twelve bytes reach the end of the furthest signature, WEBP at offsets 8 to 11.
  unsigned char head[12];
  // Stays -1 when the file is not a regular one, which then counts as a failed read.
  ssize_t got = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    do {
      got = ::pread(fd, head, sizeof(head), 0);
    } while (got < 0 && errno == EINTR);
  }
  ::close(fd);
  if (got <= 0 || !HasImageSignature(head, static_cast<size_t>(got)))
    return {};
  return resolved.get();
}

}  // namespace tv::PhotoAnswer
