// A persistent key-value store in one file, with typed values per key.
//
// Each store is an SQLite database in WAL mode. Every write is its own
// transaction, so a failed write leaves the earlier value in place, and every
// read sees the latest committed write of any handle on the same file, in this
// process or another one. A ZKV object is thread-safe.
//
// Durability: the store runs with synchronous=NORMAL, which is what keeps
// writes fast. A write committed before the call returned survives a crash
// of the application, but the last commits before a power cut or a crash of
// the operating system may be lost (the file itself stays consistent and
// holds an earlier value).
//
// Failures never throw: readers answer their default, writers and removal
// answer false, and the factories answer null for a file that cannot be
// opened or belongs to something else (such a file is left untouched). A
// damaged file (no database any more, torn, or failing its own check) is
// set aside as "<path>.damaged-<UTC time>", never deleted, and an empty
// store takes its place; the newest three such copies of a store are kept.
// Each SQLite failure is also raised as the analytics event
// "sqlite_exception" with the properties "action" and "message" (a file set
// aside with the action "set_aside").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::zkv {

// What a store does with the data version of an existing file.
class ZKVVersionConfig {
 public:
  // Existing files are used as they are; a new file is created in the latest
  // file format.
  static ZKVVersionConfig KeepOldVersionAndUseLatestVersionForNewFile();
  // The data in the file belongs to `data_version` of its owner's schema; a
  // file holding data of any other version (or of none) is emptied on open
  // and marked with `data_version`.
  static ZKVVersionConfig ClearIncompatibleVersionData(int32_t data_version);

  bool clears_incompatible_data() const { return clear_incompatible_; }
  int32_t data_version() const { return data_version_; }

 private:
  ZKVVersionConfig(bool clear_incompatible, int32_t data_version)
      : clear_incompatible_(clear_incompatible), data_version_(data_version) {}

  bool clear_incompatible_;
  int32_t data_version_;
};

// The kind of value stored under a key, as GetValueType reports it. The
// numbers are stable: callers switch on them.
enum ZKVValueType : int32_t {
  kZKVTypeNone = -1,
  kZKVTypeBool = 0,
  kZKVTypeInt32 = 1,
  kZKVTypeInt64 = 2,
  kZKVTypeDouble = 4,
  kZKVTypeUInt32 = 5,  // read by every integer reader; no writer stores it
  kZKVTypeUInt64 = 6,
  kZKVTypeString = 7,
};

class ZKV {
 public:
  // Opens the store file at `path`, creating it when missing (its directory
  // must exist). Null on failure.
  static std::unique_ptr<ZKV> Create(const std::string& path,
                                     const ZKVVersionConfig& config);
  // The same store, for callers that open several handles on one file (in
  // one process or several). Every handle is consistent with the others; the
  // two factories differ only in what their callers promise.
  static std::unique_ptr<ZKV> Concurrent(const std::string& path,
                                         const ZKVVersionConfig& config);

  ~ZKV();
  ZKV(const ZKV&) = delete;
  ZKV& operator=(const ZKV&) = delete;

  // Typed readers answer `default_value` when the key is absent, holds a
  // value of another kind, or the file cannot be read. The integer readers
  // accept any stored integer whose value fits their type.
  std::string GetString(std::string_view key,
                        std::string_view default_value = {}) const;
  int32_t GetInt32(std::string_view key, int32_t default_value = 0) const;
  int64_t GetInt64(std::string_view key, int64_t default_value = 0) const;
  uint64_t GetUInt64(std::string_view key, uint64_t default_value = 0) const;
  double GetDouble(std::string_view key, double default_value = 0) const;
  bool GetBool(std::string_view key, bool default_value = false) const;

  // Typed writers replace whatever the key held (of any kind); true when the
  // value is stored. `write_option` is accepted for callers that pass one;
  // every write is committed before the call returns, whatever its value
  // (durable against an application crash, not a power cut; see above).
  bool SetString(std::string_view key,
                 std::string_view value,
                 int write_option = 0);
  bool SetInt32(std::string_view key, int32_t value);
  bool SetInt64(std::string_view key, int64_t value);
  bool SetUInt64(std::string_view key, uint64_t value);
  bool SetDouble(std::string_view key, double value);
  bool SetBool(std::string_view key, bool value);

  // The kind stored under `key` (ZKVValueType), kZKVTypeNone when absent.
  int32_t GetValueType(std::string_view key) const;
  bool Has(std::string_view key) const;
  // True when the key is absent afterwards (also when it was never there);
  // false only when the file could not be written.
  bool Remove(std::string_view key);
  // Every key, in byte order.
  std::vector<std::string> AllKeys() const;
  // Every key in byte order with what GetString(key) would answer (the empty
  // text for a key holding another kind), read in one statement: one look
  // at the file instead of a read lock taken and dropped per key, and one
  // consistent state of it. Empty when the file cannot be read.
  std::vector<std::pair<std::string, std::string>> AllStrings() const;

  // The path the store was opened with.
  const std::string& path() const;
  // The number of keys.
  size_t size() const;
  // The file format version of the open file (1 or later). 0 is never
  // answered by an open store; callers treat 0 as a failed open.
  int32_t implementation_version() const;

 private:
  class Impl;
  explicit ZKV(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace base::zkv
