/*
 * Opens, checks and maps a file in one pass, then hands the mapping to an owner whose destructor
 * unmaps it. Failures are answered with null, with the descriptor closed and nothing left mapped.
 */
#include "base/mmap_file/mmap_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base::mmap_file {

MemoryMapping::~MemoryMapping() {
  ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_));
}

std::unique_ptr<MemoryMapping> Mmap(const std::string& path,
                                    uint64_t length,
                                    const InitCallback& init,
                                    bool populate) {
  if (path.empty())
    return nullptr;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; S_ISREG then
  // turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return nullptr;
  struct stat st {};
  const bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      st.st_size > 0 &&
                      length <= static_cast<uint64_t>(st.st_size);
  const uint64_t size =
      length == 0 ? static_cast<uint64_t>(st.st_size) : length;
  void* data = MAP_FAILED;
  if (usable) {
    data = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ,
                  MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, 0);
  }
  // The mapping keeps its own reference to the file.
  ::close(fd);
  if (data == MAP_FAILED)
    return nullptr;
  std::unique_ptr<MemoryMapping> mapping(
      new MemoryMapping(static_cast<const uint8_t*>(data), size));
  // The mapping already has its owner, so a refusal unmaps it on return.
  if (init && !init(mapping->data(), mapping->size()))
    return nullptr;
  return mapping;
}

}  // namespace base::mmap_file
