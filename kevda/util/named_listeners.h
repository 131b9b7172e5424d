// Listener tables shared by the configuration stores: listeners kept by name
// (a second one of a name replaces the first), optionally grouped by a key,
// and called in the order of their names over a snapshot taken under the
// table's lock and used after it is released, so that a listener may read
// its store or add and remove listeners. Each table guards itself; a store's
// own lock never needs to be held around it.
//
// SignedInUser adds the signed-in user's record and the listeners of its
// logins and logouts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json_convert.h"
#include "base/log/log_writer.h"
#include "base/variant/variant.h"
#include "kevda/framework/runtime/log_mask.h"

namespace kevda {

namespace listeners_internal {

// One name-ordered table; the caller holds the lock.
template <typename Listener>
class Table {
 public:
  using Shared = std::shared_ptr<const Listener>;

  void Add(std::string_view name, Listener listener) {
    auto shared = std::make_shared<const Listener>(std::move(listener));
    auto it = listeners_.find(name);
    if (it == listeners_.end())
      listeners_.emplace(std::string(name), std::move(shared));
    else
      it->second = std::move(shared);
  }

  void Remove(std::string_view name) {
    auto it = listeners_.find(name);
    if (it != listeners_.end())
      listeners_.erase(it);
  }

  void AppendTo(std::vector<Shared>* snapshot) const {
    for (const auto& [name, listener] : listeners_)
      snapshot->push_back(listener);
  }

 private:
  std::map<std::string, Shared, std::less<>> listeners_;
};

}  // namespace listeners_internal

template <typename Listener>
class NamedListeners {
 public:
  void Add(std::string_view name, Listener listener) {
    std::lock_guard hold(lock_);
    table_.Add(name, std::move(listener));
  }

  void Remove(std::string_view name) {
    std::lock_guard hold(lock_);
    table_.Remove(name);
  }

  template <typename... Args>
  void Notify(const Args&... args) const {
    std::vector<typename Table::Shared> snapshot;
    {
      std::lock_guard hold(lock_);
      table_.AppendTo(&snapshot);
    }
    for (const auto& listener : snapshot)
      (*listener)(args...);
  }

 private:
  using Table = listeners_internal::Table<Listener>;

  mutable std::mutex lock_;
  Table table_;
};

template <typename Listener>
class KeyedListeners {
 public:
  void Add(std::string_view key, std::string_view name, Listener listener) {
    std::lock_guard hold(lock_);
    auto by_key = tables_.find(key);
    if (by_key == tables_.end())
      by_key = tables_.emplace(std::string(key), Table()).first;
    by_key->second.Add(name, std::move(listener));
  }

  void Remove(std::string_view key, std::string_view name) {
    std::lock_guard hold(lock_);
    auto by_key = tables_.find(key);
    if (by_key != tables_.end())
      by_key->second.Remove(name);
  }

  // Calls the listeners of `key` only.
  template <typename... Args>
  void Notify(std::string_view key, const Args&... args) const {
    std::vector<typename Table::Shared> snapshot;
    {
      std::lock_guard hold(lock_);
      auto by_key = tables_.find(key);
      if (by_key != tables_.end())
        by_key->second.AppendTo(&snapshot);
    }
    for (const auto& listener : snapshot)
      (*listener)(args...);
  }

 private:
  using Table = listeners_internal::Table<Listener>;

  mutable std::mutex lock_;
  std::map<std::string, Table, std::less<>> tables_;
};

// The signed-in user's record ("user_id" names the user) and the listeners
// that hear its logins and logouts. `Status` has kLoggedIn and kLoggedOut.
template <typename Status>
class SignedInUser {
 public:
  using Listener = std::function<void(Status status, std::string_view user_id)>;

  // Empty when nobody is signed in.
  std::string UserId() const {
    std::lock_guard hold(lock_);
    return UserIdOf(user_);
  }

  // A copy; null when nobody is signed in.
  base::variant::Variant Info() const {
    std::lock_guard hold(lock_);
    return user_;
  }

  void Subscribe(std::string_view name, Listener listener) {
    KLOG(6) << "add login status callback: " << name;
    listeners_.Add(name, std::move(listener));
  }

  void Unsubscribe(std::string_view name) {
    KLOG(6) << "remove login status callback: " << name;
    listeners_.Remove(name);
  }

  void Notify(Status status, const std::string& user_id) const {
    listeners_.Notify(status, std::string_view(user_id));
  }

  // The record becomes the parsed text (null when it is not JSON); the
  // listeners hear kLoggedIn and the user id.
  void Login(std::string_view user_json) {
    base::variant::Variant user = base::json::JsonStrToVariant(user_json);
    std::string user_id = UserIdOf(user);
    {
      std::lock_guard hold(lock_);
      user_ = std::move(user);
      ++generation_;
    }
    KLOG(6) << "user login: " << MaskIdentifyingValue(user_id);
    Notify(Status::kLoggedIn, user_id);
  }

  // The listeners hear kLoggedOut and the leaving user's id; then the record
  // is emptied.
  void Logout() {
    std::string user_id;
    uint64_t generation;
    {
      std::lock_guard hold(lock_);
      user_id = UserIdOf(user_);
      generation = generation_;
    }
    KLOG(6) << "user logout: " << MaskIdentifyingValue(user_id);
    Notify(Status::kLoggedOut, user_id);
    std::lock_guard hold(lock_);
    // A login that arrived while the listeners ran keeps its record.
    if (generation == generation_) {
      user_.Reset();
      ++generation_;
    }
  }

 private:
  static std::string UserIdOf(const base::variant::Variant& user) {
    return user.IsMap() ? user.GetString("user_id") : std::string();
  }

  mutable std::mutex lock_;
  base::variant::Variant user_;
  uint64_t generation_ = 0;
  NamedListeners<Listener> listeners_;
};

}  // namespace kevda
