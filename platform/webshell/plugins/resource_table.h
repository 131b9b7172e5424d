// Objects pages hold by numeric id (images, menus), each owned by the web
// view that made it: another page cannot reach it by guessing ids. Main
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
  enum class Kind { kImage, kMenu, kTray };

  // The new id (never 0, never reused).
  uint32_t Add(std::string owner, Kind kind, std::shared_ptr<void> object);
  // Null unless `rid` is a live resource of `owner` of that kind.
  template <typename T>
  std::shared_ptr<T> Find(std::string_view owner, uint32_t rid,
                          Kind kind) const {
    return std::static_pointer_cast<T>(FindRaw(owner, rid, kind));
  }
  // false when `owner` has no resource `rid`.
  bool Close(std::string_view owner, uint32_t rid);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string owner;
    Kind kind;
    std::shared_ptr<void> object;
  };
  std::shared_ptr<void> FindRaw(std::string_view owner, uint32_t rid,
                                Kind kind) const;

  uint32_t next_ = 1;
  std::map<uint32_t, Entry> entries_;
};

}  // namespace webshell::plugins
