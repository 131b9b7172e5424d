// Read access to the resources file: where its bytes come from (AssetsFile)
// and the best value of a resource id for a view's configuration (Assets).
//
// Assets are opened once, before any lookup, and looked up on one thread
// only (the main looper): they take no lock and fill a cache while looking
// up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kevda/framework/mvvm/locale/locale.h"

namespace kevda {

// The bytes of one file.
class AssetsFile {
 public:
  AssetsFile();
  AssetsFile(const AssetsFile&);
  AssetsFile& operator=(const AssetsFile&);
  virtual ~AssetsFile();

  // A file on disk, mapped into memory on first use.
  static std::unique_ptr<AssetsFile> Of(const std::string& path);
  // A file of the application's own resources, read whole on first use.
  static std::unique_ptr<AssetsFile> OfAppRes(const std::string& name);

  // The file's path or name, for log lines.
  virtual const std::string& path() const = 0;
  // Reads at `offset` as util::file::ReadFileContent does; 0 or an errno.
  virtual int Read(int64_t offset, std::vector<uint8_t>& out) = 0;
  // The length of the file; 0 when it cannot be told.
  virtual uint64_t GetSize() = 0;
  // The whole content, at least size() bytes; null when it cannot be had.
  virtual const uint8_t* data() = 0;

  // GetSize() once, then the remembered answer.
  uint64_t size();
  // Null for an empty file (data() is then never asked), else data(); asked
  // once. Valid while the file lives.
  const uint8_t* buffer();

 private:
  uint64_t size_ = 0;
  bool size_valid_ = false;
  const uint8_t* buffer_ = nullptr;
  bool buffer_valid_ = false;
};

// The answer of one lookup.
struct ResourceValue {
  static constexpr int32_t kFileOrReference = 1;
  static constexpr int32_t kString = 3;

  int32_t kind = 0;
  // The string, raw string or file path; left as it was for a reference.
  std::string text;
  // The referenced resource id; set for a reference only.
  int32_t reference_id = 0;
};

// Read access to one resources file.
class Assets {
 public:
  Assets() = default;
  Assets(const Assets&) {}
  Assets& operator=(const Assets&) { return *this; }

  // Opens `file` (never null result). A missing, empty or damaged file gives
  // assets that find nothing; the failure is logged.
  static std::unique_ptr<Assets> Open(std::string path,
                                      std::unique_ptr<AssetsFile> file);

  // True when `id` has, for `configuration`, a value of a kind that
  // ResourceValue carries; `out` is then filled.
  virtual bool GetValue(uint32_t id,
                        const Configuration& configuration,
                        ResourceValue* out) const = 0;
  // The path given to Open.
  virtual const std::string& path() const = 0;
  virtual ~Assets() = default;
};

}  // namespace kevda
