// Tests only: the text of the shell's .dwelp log files as a harness waits on
// them. The log is only ever appended to, in whole self-delimiting blocks
// (base/log/dwelp_format.h), and a wait asks many times a second while the
// shell writes a batch every moment: each reading decodes only the blocks
// written since the last one, in this process, with the log reader's own
// decoding. Starting the reader (a sanitizer build's program) on the whole
// file at each look cost a window test more than its shell's main thread.
// Links the base layer. Not thread-safe: one harness thread reads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "base/log/dwelp_format.h"

namespace webshell::testing {

class LogTexts {
 public:
  // The text of the whole blocks of the log file at `path` (the reader's
  // output up to a block still being written, or up to damage); empty when
  // there is no such file. A file cut back or replaced (another file under
  // the name) is read again from its start.
  const std::string& Text(const std::string& path) {
    File& file = files_[path];
    struct stat now;
    if (::stat(path.c_str(), &now) != 0) {
      file = File();
      return file.text;
    }
    const uint64_t size = static_cast<uint64_t>(now.st_size);
    if (!file.known || file.device != now.st_dev || file.inode != now.st_ino ||
        size < file.decoded) {
      file = File();
      file.known = true;
      file.device = now.st_dev;
      file.inode = now.st_ino;
    }
    if (size == file.decoded)
      return file.text;
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(file.decoded));
    const std::string added((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
    const base::log::dwelp::ReadResult result = base::log::dwelp::DecodeBlocks(
        added, nullptr, [&file](std::string_view text) { file.text += text; });
    file.decoded += result.good_length;
    return file.text;
  }

 private:
  struct File {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t decoded = 0;  // bytes of whole blocks
    std::string text;
  };
  std::map<std::string, File> files_;
};

}  // namespace webshell::testing
