// Open files, line readers and watchers that pages hold by numeric id
// ("rid"), each owned by the web view that made it. Main thread only.
// Internal to webshell/plugins.
//
// The ids come from a range of their own, far above the ids of the core
// plugins' resources, so that "plugin:resources|close" can tell which table
// an id belongs to.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace webshell::plugins {

class FsResources {
 public:
  enum class Kind { kFile, kLines, kWatch };

  static constexpr uint32_t kFirstId = 0x40000000u;
  static bool InRange(uint32_t rid) { return rid >= kFirstId; }

  // The new id (never reused); 0 when the range is used up.
  uint32_t Add(std::string owner, Kind kind, std::shared_ptr<void> object) {
    if (next_ == 0)
      return 0;
    uint32_t rid = next_++;
    entries_[rid] = {std::move(owner), kind, std::move(object)};
    return rid;
  }
  // Null unless `rid` is a live resource of `owner` of that kind.
  template <typename T>
  std::shared_ptr<T> Find(std::string_view owner, uint32_t rid,
                          Kind kind) const {
    auto it = entries_.find(rid);
    if (it == entries_.end() || it->second.owner != owner ||
        it->second.kind != kind)
      return nullptr;
    return std::static_pointer_cast<T>(it->second.object);
  }
  // false when `owner` has no resource `rid` (of `kind`, when given).
  bool Close(std::string_view owner, uint32_t rid) {
    auto it = entries_.find(rid);
    if (it == entries_.end() || it->second.owner != owner)
      return false;
    // The object may call back into the table while it goes.
    auto object = std::move(it->second.object);
    entries_.erase(it);
    object.reset();
    return true;
  }
  bool Close(std::string_view owner, uint32_t rid, Kind kind) {
    auto it = entries_.find(rid);
    if (it == entries_.end() || it->second.kind != kind)
      return false;
    return Close(owner, rid);
  }
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string owner;
    Kind kind;
    std::shared_ptr<void> object;
  };
  uint32_t next_ = kFirstId;
  std::map<uint32_t, Entry> entries_;
};

}  // namespace webshell::plugins
