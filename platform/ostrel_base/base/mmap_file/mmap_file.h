// Read-only memory mappings of files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace base::mmap_file {

class MemoryMapping;

// Runs once over a fresh mapping before Mmap returns, e.g. to check a
// header; answering false refuses the mapping (Mmap then returns null).
using InitCallback = std::function<bool(const uint8_t* data, uint64_t size)>;

// Maps the first `length` bytes of the regular file at `path` (0: all of it).
// `init` may be empty. `populate` reads every page in at once instead of on
// first touch. Null when the file is missing, empty, shorter than `length`,
// not a regular file, or cannot be mapped.
std::unique_ptr<MemoryMapping> Mmap(const std::string& path,
                                    uint64_t length,
                                    const InitCallback& init,
                                    bool populate);

// One read-only mapping; unmapped when destroyed. The bytes reflect the file:
// if another process truncates it, touching the lost pages raises SIGBUS, so
// map only files that this process owns or that nobody shrinks.
class MemoryMapping {
 public:
  ~MemoryMapping();
  MemoryMapping(const MemoryMapping&) = delete;
  MemoryMapping& operator=(const MemoryMapping&) = delete;

  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  friend std::unique_ptr<MemoryMapping> Mmap(const std::string&,
                                             uint64_t,
                                             const InitCallback&,
                                             bool);
  MemoryMapping(const uint8_t* data, uint64_t size)
      : data_(data), size_(size) {}

  const uint8_t* data_;
  uint64_t size_;
};

}  // namespace base::mmap_file
