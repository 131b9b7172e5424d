// The process-wide property store and the stream and device registry.
//
// Values are kept as deep copies, so neither a caller's later change to its
// variant nor a change to a value handed out by vomrex_get_property reaches
// the store. One mutex guards everything: callers are on the main looper,
// but the library's own threads will publish values (device lists, states)
// from elsewhere.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine.h"
#include "filters.h"
#include "layer_log.h"
#include "property_paths.h"
#include "property_store.h"
#include "variant.h"

namespace vomrex::internal {
namespace {

struct StreamRecord {
  std::string session;
  vomrex_variant* settings = nullptr;  // null: none given
  uint64_t order = 0;                  // of addition
  bool from_server = false;            // announced by the voice service
};

struct DeviceRecord {
  vomrex_variant* settings = nullptr;
  int32_t device_class = 0;
};

class PropertyStore {
 public:
  static PropertyStore& Get() {
    // Never destroyed: library threads may still call in while the process
    // ends.
    static PropertyStore* store = new PropertyStore;
    return *store;
  }

  // op: kOpGet, or 0 to read whatever operations the path takes.
  vomrex_variant* GetProperty(const char* path, uint8_t op = kOpGet) {
    std::lock_guard<std::mutex> lock(mu_);
    PathMatch match;
    if (Resolve(path, op, match) != VOMREX_OK) {
      return nullptr;
    }
    auto it = values_.find(Key(match));
    return it == values_.end() ? nullptr : DeepCopy(it->second);
  }

  // op: kOpSet, kOpUpdate or kOpExecute; 0 publishes as the library itself.
  int32_t Write(const char* path, const vomrex_variant* value, uint8_t op) {
    if (value == nullptr) {
      return VOMREX_ERR_INVALID_ARGUMENT;
    }
    std::unique_lock<std::mutex> lock(mu_);
    PathMatch match;
    if (int32_t r = Resolve(path, op, match); r != VOMREX_OK) {
      return r;
    }
    // A list of names takes one name alone as the list of it
    // ("stream.%s.input" set to a camera's name).
    Scoped listed(nullptr);
    if (match.row->kind == ValueKind::kArray &&
        match.row->item_kind == ValueKind::kString &&
        value->type == VOMREX_TYPE_STRING) {
      listed.v = NewVariant(VOMREX_TYPE_ARRAY);
      listed.v->items.push_back(DeepCopy(value));
      value = listed.v;
    }
    if (int32_t r = CheckValue(*match.row, value); r != VOMREX_OK) {
      return r;
    }
    if (op != 0) {
      // Whoever acts on the path may refuse what it cannot carry out (a
      // player's file that is not there). Asked outside the lock, as it may
      // look at the disk; the path is resolved again afterwards, as its
      // device may have gone meanwhile.
      const PathRow* row = match.row;
      const std::string name(match.name);
      lock.unlock();
      for (const auto& listener : Listeners()) {
        if (int32_t r = listener->CheckWrite(row->pattern, name, value);
            r != VOMREX_OK) {
          return r;
        }
      }
      lock.lock();
      if (int32_t r = Resolve(path, op, match); r != VOMREX_OK) {
        return r;
      }
    }
    if (op == kOpExecute) {
      // A command: nothing is kept, but whoever carries it out hears it.
      lock.unlock();
      TellWritten(*match.row, std::string(match.name), value);
      return VOMREX_OK;
    }
    {
      vomrex_variant*& stored = values_[Key(match)];
      if (op == kOpUpdate && stored != nullptr) {
        for (const auto& [key, element] : value->entries) {
          PutEntry(stored, key, DeepCopy(element));
        }
      } else {
        vomrex_variant_unref(std::exchange(stored, DeepCopy(value)));
      }
    }
    if (op != 0) {
      lock.unlock();
      TellWritten(*match.row, std::string(match.name), value);
    }
    return VOMREX_OK;
  }

  void AddListener(std::weak_ptr<StoreListener> listener) {
    std::lock_guard<std::mutex> lock(listener_mu_);
    std::erase_if(listeners_, [&](const std::weak_ptr<StoreListener>& held) {
      return held.expired();
    });
    for (const auto& held : listeners_) {
      if (!held.owner_before(listener) && !listener.owner_before(held)) {
        return;
      }
    }
    listeners_.push_back(std::move(listener));
  }

  std::vector<std::string> LocalStreamIds() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::pair<uint64_t, std::string>> ordered;
    for (const auto& [id, stream] : streams_) {
      if (!stream.from_server) {
        ordered.emplace_back(stream.order, id);
      }
    }
    std::sort(ordered.begin(), ordered.end());
    std::vector<std::string> ids;
    for (auto& [order, id] : ordered) {
      ids.push_back(std::move(id));
    }
    return ids;
  }

  bool StreamKnown(std::string_view id) {
    std::lock_guard<std::mutex> lock(mu_);
    return streams_.find(id) != streams_.end();
  }

  vomrex_variant* StreamSettings(std::string_view id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : DeepCopy(it->second.settings);
  }

  int32_t AddServerStream(const std::string& session,
                          const std::string& id,
                          vomrex_variant* settings) {
    if (id.empty() || !NameIsUnambiguous(NameOwner::kStream, id)) {
      vomrex_variant_unref(settings);
      return id.empty() ? VOMREX_ERR_INVALID_ARGUMENT
                        : VOMREX_ERR_AMBIGUOUS_NAME;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (streams_.find(id) != streams_.end()) {
      vomrex_variant_unref(settings);
      return VOMREX_ERR_EXISTS;
    }
    // Each one is a receive stream and a set of paths: what a server may
    // make the client hold is bounded here.
    const size_t from_server = static_cast<size_t>(std::count_if(
        streams_.begin(), streams_.end(),
        [](const auto& entry) { return entry.second.from_server; }));
    if (from_server >= kServerStreamLimit) {
      vomrex_variant_unref(settings);
      return VOMREX_ERR_NOT_ALLOWED;
    }
    auto [it, added] = streams_.try_emplace(id);
    it->second.session = session;
    it->second.settings = settings;
    it->second.order = ++stream_order_;
    it->second.from_server = true;
    return VOMREX_OK;
  }

  void RemoveServerStream(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end() || !it->second.from_server) {
      return;
    }
    vomrex_variant_unref(it->second.settings);
    streams_.erase(it);
    DropValuesOf(NameOwner::kStream, id);
  }

  int32_t AddStream(const char* session,
                    const char* id,
                    const vomrex_variant* settings) {
    if (IsEmpty(session) || IsEmpty(id)) {
      return VOMREX_ERR_INVALID_ARGUMENT;
    }
    if (settings != nullptr && settings->type != VOMREX_TYPE_DICT) {
      return VOMREX_ERR_TYPE_MISMATCH;
    }
    if (!NameIsUnambiguous(NameOwner::kStream, id)) {
      return VOMREX_ERR_AMBIGUOUS_NAME;
    }
    std::unique_lock<std::mutex> lock(mu_);
    auto [it, added] = streams_.try_emplace(id);
    if (!added) {
      return VOMREX_ERR_EXISTS;
    }
    it->second.session = session;
    it->second.settings = DeepCopy(settings);
    it->second.order = ++stream_order_;
    SeedInputOf(id, settings);
    lock.unlock();
    for (const auto& listener : Listeners()) {
      listener->OnStreamAdded(id);
    }
    // The caller hears of its own stream as of the server's ones. Its own
    // removal is not reported: the caller knows, and handlers that add back
    // a stream the library dropped must not add back one they removed.
    RaiseOwnStream(1, id);
    return VOMREX_OK;
  }

  int32_t RemoveStream(const char* session, const char* id) {
    if (IsEmpty(session) || IsEmpty(id)) {
      return VOMREX_ERR_INVALID_ARGUMENT;
    }
    std::unique_lock<std::mutex> lock(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second.session != session) {
      return VOMREX_ERR_NOT_FOUND;
    }
    const bool from_server = it->second.from_server;
    vomrex_variant_unref(it->second.settings);
    streams_.erase(it);
    DropValuesOf(NameOwner::kStream, id);
    lock.unlock();
    // A server stream the caller drops is not the server's to hear about.
    if (!from_server) {
      for (const auto& listener : Listeners()) {
        listener->OnStreamRemoved(id);
      }
    }
    return VOMREX_OK;
  }

  int32_t AddDevice(int32_t device_class,
                    const char* name,
                    const vomrex_variant* settings) {
    NameOwner owner = OwnerOfDeviceClass(device_class);
    if (owner == NameOwner::kNone || IsEmpty(name)) {
      return VOMREX_ERR_INVALID_ARGUMENT;
    }
    if (settings != nullptr && settings->type != VOMREX_TYPE_DICT) {
      return VOMREX_ERR_TYPE_MISMATCH;
    }
    if (!NameIsUnambiguous(owner, name)) {
      return VOMREX_ERR_AMBIGUOUS_NAME;
    }
    std::unique_lock<std::mutex> lock(mu_);
    auto [it, added] = devices_.try_emplace({owner, name});
    if (!added) {
      return VOMREX_ERR_EXISTS;
    }
    it->second.settings = DeepCopy(settings);
    it->second.device_class = device_class;
    lock.unlock();
    for (const auto& listener : Listeners()) {
      listener->OnDeviceAdded(device_class, name);
    }
    return VOMREX_OK;
  }

  int32_t RemoveDevice(int32_t device_class, const char* name) {
    NameOwner owner = OwnerOfDeviceClass(device_class);
    if (owner == NameOwner::kNone || IsEmpty(name)) {
      return VOMREX_ERR_INVALID_ARGUMENT;
    }
    std::unique_lock<std::mutex> lock(mu_);
    auto it = devices_.find({owner, name});
    if (it == devices_.end()) {
      return VOMREX_ERR_NOT_FOUND;
    }
    vomrex_variant_unref(it->second.settings);
    devices_.erase(it);
    DropValuesOf(owner, name);
    lock.unlock();
    for (const auto& listener : Listeners()) {
      listener->OnDeviceRemoved(device_class, name);
    }
    return VOMREX_OK;
  }

  void ForgetNamed(NameOwner owner, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    DropValuesOf(owner, name);
  }

  void Reset() {
    std::vector<std::pair<int32_t, std::string>> removed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [key, value] : values_) {
        vomrex_variant_unref(value);
      }
      values_.clear();
      for (auto& [id, stream] : streams_) {
        vomrex_variant_unref(stream.settings);
      }
      streams_.clear();
      for (auto& [key, device] : devices_) {
        vomrex_variant_unref(device.settings);
        removed.emplace_back(device.device_class, key.second);
      }
      devices_.clear();
    }
    // The devices go as if removed one by one: what serves them (a media
    // player's thread) ends with them instead of outliving the layer.
    for (const auto& listener : Listeners()) {
      for (const auto& [device_class, name] : removed) {
        listener->OnDeviceRemoved(device_class, name);
      }
    }
  }

 private:
  using ValueKey = std::pair<const PathRow*, std::string>;

  std::vector<std::shared_ptr<StoreListener>> Listeners() {
    std::lock_guard<std::mutex> lock(listener_mu_);
    std::vector<std::shared_ptr<StoreListener>> live;
    live.reserve(listeners_.size());
    for (const auto& held : listeners_) {
      if (std::shared_ptr<StoreListener> listener = held.lock()) {
        live.push_back(std::move(listener));
      }
    }
    return live;
  }

  // The caller's writes the network acts on.
  void TellWritten(const PathRow& row,
                   const std::string& name,
                   const vomrex_variant* value) {
    const std::string_view pattern = row.pattern;
    for (const auto& listener : Listeners()) {
      if (pattern == "stream.%s.enabled") {
        listener->OnStreamEnabled(name);
      } else if (pattern == "stream.%s.setting") {
        listener->OnStreamSettings(name);
      } else if (pattern == "device.external.%s.input") {
        listener->OnExternalInput(name, value);
      } else if (pattern == "channel.%s.session.reconnect" &&
                 value->type == VOMREX_TYPE_BOOL && value->number.b) {
        listener->OnChannelReconnect(name);
      }
      listener->OnPropertyWritten(pattern, name, value);
    }
  }

  static bool IsEmpty(const char* text) {
    return text == nullptr || *text == '\0';
  }

  static ValueKey Key(const PathMatch& match) {
    return {match.row, std::string(match.name)};
  }

  static bool KindMatches(ValueKind kind, const vomrex_variant* v) {
    switch (kind) {
      case ValueKind::kAny:
        return true;
      case ValueKind::kInt32:
        return v->type == VOMREX_TYPE_INT32;
      case ValueKind::kUint32:
        return v->type == VOMREX_TYPE_UINT32;
      case ValueKind::kUint64:
        return v->type == VOMREX_TYPE_UINT64;
      case ValueKind::kBool:
        return v->type == VOMREX_TYPE_BOOL;
      case ValueKind::kFloat:
        return v->type == VOMREX_TYPE_FLOAT;
      case ValueKind::kString:
        return v->type == VOMREX_TYPE_STRING;
      case ValueKind::kBuffer:
        return v->type == VOMREX_TYPE_BUFFER;
      case ValueKind::kMediaFrame:
        return v->type == VOMREX_TYPE_MEDIA_FRAME;
      case ValueKind::kDict:
        return v->type == VOMREX_TYPE_DICT;
      case ValueKind::kArray:
        return v->type == VOMREX_TYPE_ARRAY;
    }
    return false;
  }

  // The value's type and, for a dictionary with listed keys, every key and
  // its type; for an array with an item kind, every element's type.
  static int32_t CheckValue(const PathRow& row, const vomrex_variant* v) {
    if (!KindMatches(row.kind, v)) {
      return VOMREX_ERR_TYPE_MISMATCH;
    }
    if (row.kind == ValueKind::kDict && row.key_count != 0) {
      for (const auto& [key, element] : v->entries) {
        const KeyRow* found = nullptr;
        for (const KeyRow& k : row.keys()) {
          if (key == k.key) {
            found = &k;
            break;
          }
        }
        if (found == nullptr || !KindMatches(found->kind, element)) {
          return VOMREX_ERR_TYPE_MISMATCH;
        }
      }
    }
    if (row.kind == ValueKind::kArray) {
      for (const vomrex_variant* item : v->items) {
        if (!KindMatches(row.item_kind, item)) {
          return VOMREX_ERR_TYPE_MISMATCH;
        }
      }
    }
    return VOMREX_OK;
  }

  // Finds the path's entry and checks that it takes `op` (0: any) and that
  // the stream or device it names exists where it has to.
  int32_t Resolve(const char* path, uint8_t op, PathMatch& match) {
    if (path == nullptr) {
      return VOMREX_ERR_INVALID_ARGUMENT;
    }
    match = MatchPropertyPath(path);
    if (match.result == MatchResult::kUnknown) {
      return VOMREX_ERR_UNKNOWN_PATH;
    }
    if (match.result == MatchResult::kAmbiguous) {
      return VOMREX_ERR_AMBIGUOUS_NAME;
    }
    if (op != 0 && (match.row->ops & op) == 0) {
      return VOMREX_ERR_NOT_ALLOWED;
    }
    const NameOwnerRow* owner = FindNameOwner(match.row->owner);
    if (owner == nullptr || !owner->must_exist) {
      return VOMREX_OK;
    }
    std::string name(match.name);
    bool exists = owner->owner == NameOwner::kStream
                      ? streams_.count(name) != 0
                      : devices_.count({owner->owner, name}) != 0;
    return exists ? VOMREX_OK : VOMREX_ERR_NOT_FOUND;
  }

  // A stream added with its "input" (one device's name) takes it as its
  // "stream.%s.input", as if the caller had set that path next.
  void SeedInputOf(const char* id, const vomrex_variant* settings) {
    const vomrex_variant* input = FindEntry(settings, "input");
    if (input == nullptr || input->type != VOMREX_TYPE_STRING ||
        input->bytes.empty()) {
      return;
    }
    const std::string path = std::string("stream.") + id + ".input";
    PathMatch match;
    if (Resolve(path.c_str(), 0, match) != VOMREX_OK) {
      return;
    }
    vomrex_variant* devices = NewVariant(VOMREX_TYPE_ARRAY);
    devices->items.push_back(DeepCopy(input));
    vomrex_variant_unref(std::exchange(values_[Key(match)], devices));
  }

  static void RaiseOwnStream(int32_t type, const char* id) {
    vomrex_variant* e = NewVariant(VOMREX_TYPE_DICT);
    PutEntry(e, "type", vomrex_variant_int32_alloc(type));
    PutEntry(e, "source", vomrex_variant_string_alloc(id));
    PutEntry(e, "state", vomrex_variant_int32_alloc(0));
    // Before the library is initialised there is nobody to tell.
    RaiseEvent("event.stream", e);
  }

  void DropValuesOf(NameOwner owner, std::string_view name) {
    for (auto it = values_.begin(); it != values_.end();) {
      if (it->first.first->owner == owner && it->first.second == name) {
        vomrex_variant_unref(it->second);
        it = values_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex listener_mu_;
  std::vector<std::weak_ptr<StoreListener>> listeners_;

  std::mutex mu_;
  uint64_t stream_order_ = 0;
  std::map<ValueKey, vomrex_variant*> values_;
  std::map<std::string, StreamRecord, std::less<>> streams_;
  std::map<std::pair<NameOwner, std::string>, DeviceRecord> devices_;
};

}  // namespace

int32_t PublishProperty(const char* path, const vomrex_variant* value) {
  return PropertyStore::Get().Write(path, value, 0);
}

vomrex_variant* ReadStoredProperty(const char* path) {
  return PropertyStore::Get().GetProperty(path, 0);
}

void AddStoreListener(std::weak_ptr<StoreListener> listener) {
  PropertyStore::Get().AddListener(std::move(listener));
}

std::vector<std::string> LocalStreamIds() {
  return PropertyStore::Get().LocalStreamIds();
}

bool StreamKnown(std::string_view id) {
  return PropertyStore::Get().StreamKnown(id);
}

vomrex_variant* StreamSettings(std::string_view id) {
  return PropertyStore::Get().StreamSettings(id);
}

int32_t AddServerStream(const std::string& session,
                        const std::string& id,
                        vomrex_variant* settings_taken) {
  return PropertyStore::Get().AddServerStream(session, id, settings_taken);
}

void RemoveServerStream(const std::string& id) {
  PropertyStore::Get().RemoveServerStream(id);
}

void ForgetNamedValues(NameOwner owner, const std::string& name) {
  PropertyStore::Get().ForgetNamed(owner, name);
}

}  // namespace vomrex::internal

using vomrex::internal::PropertyStore;

extern "C" {

vomrex_variant_t* vomrex_get_property(const char* path) {
  return PropertyStore::Get().GetProperty(path);
}

int32_t vomrex_set_property(const char* path, const vomrex_variant_t* value) {
  return PropertyStore::Get().Write(path, value, vomrex::internal::kOpSet);
}

int32_t vomrex_update_property(const char* path,
                               const vomrex_variant_t* value) {
  return PropertyStore::Get().Write(path, value, vomrex::internal::kOpUpdate);
}

int32_t vomrex_execute(const char* path, const vomrex_variant_t* value) {
  return PropertyStore::Get().Write(path, value, vomrex::internal::kOpExecute);
}

int32_t vomrex_add_stream(const char* session,
                          const char* id,
                          const vomrex_variant_t* settings) {
  return PropertyStore::Get().AddStream(session, id, settings);
}

int32_t vomrex_remove_stream(const char* session, const char* id) {
  return PropertyStore::Get().RemoveStream(session, id);
}

int32_t vomrex_add_device(int32_t device_class,
                          const char* name,
                          const vomrex_variant_t* settings) {
  return PropertyStore::Get().AddDevice(device_class, name, settings);
}

int32_t vomrex_remove_device(int32_t device_class, const char* name) {
  return PropertyStore::Get().RemoveDevice(device_class, name);
}

int32_t vomrex_shutdown(void) {
  // The engine first: a pending event's handler could still write a
  // property, and the transport and the media leg raise events until they
  // have stopped.
  vomrex::internal::StopEngine();
  // Then the filters, whose calls may still be under way for frames the
  // engine had queued.
  vomrex::internal::ResetFilters();
  PropertyStore::Get().Reset();
  // The log leaves the file the start named: its folder may go next.
  vomrex::internal::SetLayerLogPath("");
  // Last, once nothing of the stop raises an event any more: the library
  // leaves no thread of its own behind.
  vomrex::internal::EndEventThread();
  return VOMREX_OK;
}

}  // extern "C"
