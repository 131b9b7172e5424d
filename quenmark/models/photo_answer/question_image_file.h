// Which local files may leave the machine as a question's picture: a page
// names the path, so without this check any file the user can read could be
// sent to object storage.
#pragma once

#include <string>

namespace tv::PhotoAnswer {

// The path with its links resolved when it names a regular file whose
// content begins with a JPEG, PNG, GIF, BMP or WebP signature; empty
// otherwise (missing, unreadable, a folder, a FIFO or other special file,
// any other content).
std::string ResolveQuestionImageFile(const std::string& path);

}  // namespace tv::PhotoAnswer
