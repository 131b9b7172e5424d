// Objects pages hold by numeric id ("rid"): images, menus, the tray, open
// files, line readers, watches and updates, each owned by the web view that
// made it, so that another page cannot reach it by guessing ids. One table for
// every plugin, so that "plugin:resources|close" closes any of them. Main
// thread only. Internal to webshell/plugins.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace webshell::plugins {

class ResourceTable {
 public:
  enum class Kind { kImage, kMenu, kTray, kFile, kLines, kWatch, kUpdate };

  ResourceTable() = default;
  // Ids start at `first_id` (not 0); lets tests reach the end of the range.
  explicit ResourceTable(uint32_t first_id) : next_(first_id ? first_id : 1) {}
  ResourceTable(const ResourceTable&) = delete;
  ResourceTable& operator=(const ResourceTable&) = delete;

  // The new id (never 0, never reused); 0 when the ids are used up.
  uint32_t Add(std::string owner, Kind kind, std::shared_ptr<void> object);
  // Null unless `rid` is a live resource of `owner` of that kind.
  template <typename T>
  std::shared_ptr<T> Find(std::string_view owner,
                          uint32_t rid,
                          Kind kind) const {
    return std::static_pointer_cast<T>(FindRaw(owner, rid, kind));
  }
  // false when `owner` has no resource `rid` (of `kind`, for the second).
  // The object is out of the table before it goes, so its destructor may use
  // the table.
  bool Close(std::string_view owner, uint32_t rid);
  bool Close(std::string_view owner, uint32_t rid, Kind kind);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string owner;
    Kind kind;
    std::shared_ptr<void> object;
  };
  std::shared_ptr<void> FindRaw(std::string_view owner,
                                uint32_t rid,
                                Kind kind) const;

  uint32_t next_ = 1;
  // Set once the last id is handed out: ids are never reused.
  bool exhausted_ = false;
  std::map<uint32_t, Entry> entries_;
};

}  // namespace webshell::plugins
