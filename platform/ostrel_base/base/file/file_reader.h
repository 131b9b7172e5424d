// Reads a file block by block on the file looper, one block per request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace base::file {

// Life of one reader: Start opens the file and reports OnReadStart with the
// file's whole size (or OnReadComplete with an errno value when the file
// cannot be opened as a regular file, without OnReadStart). Each ReadNext is
// answered by one OnReadData with up to `block_size` bytes that follow the
// previous ones. Once the last byte has been delivered (at once after
// OnReadStart for an empty file) or a read fails, OnReadComplete comes once:
// 0 at the end of the file, an errno value on failure; later ReadNext calls are
// ignored. Callbacks run on the file looper, one at a time; a delegate may
// call ReadNext, Seek and Stop and may destroy the reader from inside them.
class FileReader {
 public:
  struct Request {
    std::string path;
    int64_t offset = 0;      // where the first block starts
    int64_t block_size = 0;  // bytes per block; must be positive
  };

  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnReadStart(FileReader* reader, int64_t file_size) = 0;
    virtual void OnReadData(FileReader* reader,
                            const char* data,
                            size_t size) = 0;
    virtual void OnReadComplete(FileReader* reader, int result) = 0;
  };

  // A delegate that takes each block as a shared buffer it may keep, without
  // a copy.
  class DelegateEx : public Delegate {
   public:
    using Buffer = std::shared_ptr<std::vector<uint8_t>>;
    // Copies the bytes into a buffer and hands it on; the reader itself calls
    // the buffer form directly.
    void OnReadData(FileReader* reader, const char* data, size_t size) override;
    virtual void OnReadData(FileReader* reader, const Buffer& data) = 0;
  };

  virtual ~FileReader() = default;

  // Starts the reader; false when it was started before or when there is no
  // file looper.
  virtual bool Start() = 0;
  // Asks for the next block.
  virtual void ReadNext() = 0;
  // Moves the position of the next block to `position` (bytes from the file's
  // start). A position at or past the end makes the next ReadNext report
  // completion.
  virtual void Seek(int64_t position) = 0;
  // No callback starts after Stop returns (one already running finishes).
  virtual void Stop() = 0;
};

// Null without a request or a delegate. The delegate must outlive the reader
// or Stop it first.
std::unique_ptr<FileReader> CreateFileReader(
    std::unique_ptr<FileReader::Request> request,
    FileReader::Delegate* delegate);

}  // namespace base::file
