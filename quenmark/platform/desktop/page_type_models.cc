/*
 * Carries page calls, given as a model name, numbers and JSON text, to the typed models and brings
 * their answers back as JSON. Each exported call first routes the name: an empty optional leaves
 * it to the business-model path, false is a refusal or failure, true means done. Arguments are
 * checked and read on the caller's thread; the model and the subscription table are then used on
 * the main looper while the caller waits. For a subscription the model's callback keeps the
 * descriptor alive and the table only watches it weakly.
 */
#include "quenmark/platform/desktop/page_type_models.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/type_model.h"
#include "quenmark/generated/model_registry_table.h"
#include "quenmark/include/memory_util.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/page_type_model_door.h"

namespace tv {

namespace {

using base::json::JsonValue;

constexpr char kConversationIdKey[] = "conversation_id";

bool IsBizModelName(std::string_view name) {
  for (const auto& row : registry_table::kBizModels) {
    if (row.name == name)
      return true;
  }
  return false;
}

bool IsTypeModelName(std::string_view name) {
  for (const auto& row : registry_table::kTypeModels) {
    if (row.name == name)
      return true;
  }
  return false;
}

// The door of `name`; null for a business model. A type model the registry
// does not open is refused here, once for every export.
struct Route {
  const PageTypeModelDoor* door = nullptr;
  bool refused = false;
};

// There are three outcomes: a door to use, a refusal, or neither, which the exported calls turn
// into an empty optional. The business table has to be tested first, or a name in both tables
// would be taken away from its business model.
Route RouteOf(std::string_view name) {
  // A name in both tables ("kCall") keeps its business model.
  if (IsBizModelName(name))
    return {};
  if (const PageTypeModelDoor* door = FindPageTypeModelDoor(name))
    return {door, false};
  if (IsTypeModelName(name)) {
    KLOG(1) << "type model not open to pages: " << name;
    return {nullptr, true};
  }
  return {};
}

// The page's argument object: the text is bounded before it is parsed, a
// missing text stands for {}, and a conversation id it names must be safe.
std::optional<JsonValue> ReadPageArgs(int method, const char* args_json) {
  JsonValue object(base::json::kJsonObject);
  if (args_json) {
    // Scans at most one byte past the limit: a text of exactly kMaxPageArgsBytes passes, while a
    // longer one measures as the limit plus one and is refused without its rest being read.
    const size_t size = strnlen(args_json, kMaxPageArgsBytes + 1);
    if (size > kMaxPageArgsBytes) {
      KLOG(1) << "page type model arguments too large, method = " << method
              << ", size over " << kMaxPageArgsBytes;
      return std::nullopt;
    }
    JsonValue parsed;
    const int parse = parsed.ParseFromJson(args_json, size);
    if (parse != base::json::kJsonParseOk || !parsed.IsObject()) {
      KLOG(1) << "page type model arguments are not a JSON object, method = "
              << method << ", size = " << size << ", parse = " << parse;
      return std::nullopt;
    }
    object = std::move(parsed);
  }
  // A missing key is accepted here; whether the method needs it is left to the door's reader.
  if (object.Contain(kConversationIdKey)) {
    const JsonValue& id = object[kConversationIdKey];
    if (!id.IsString() || !IsSafeConversationId(id.AsString())) {
      KLOG(1) << "page type model conversation id refused, method = " << method
              << ", size = " << (id.IsString() ? id.AsString().size() : 0);
      return std::nullopt;
    }
  }
  return object;
}

// The model behind `door`, looked up on the main looper.
kevda::TypeModel* ModelOf(const PageTypeModelDoor& door) {
  kevda::TypeModel* model = TypeModelOf(door.name);
  if (!model) {
    KLOG(1) << "invalid model type: " << door.name;
  }
  return model;
}

// Read and checked arguments of a method of the expected kind.
std::unique_ptr<kevda::TypedActionArgs> ArgsFor(const PageTypeModelDoor& door,
                                                int method,
                                                PageMethodKind kind,
                                                const char* args_json) {
  // The kind is checked before the text is read, so an unknown method, or an asynchronous one
  // called synchronously, never reaches the parser.
  const PageMethodKind actual = door.method_kind(method);
  if (actual != kind) {
    KLOG(1) << "page type model " << door.name << " method " << method
            << (actual == PageMethodKind::kNone ? " unknown"
                : kind == PageMethodKind::kSync ? " is asynchronous"
                                                : " is synchronous");
    return nullptr;
  }
  std::optional<JsonValue> object = ReadPageArgs(method, args_json);
  if (!object)
    return nullptr;
  std::unique_ptr<kevda::TypedActionArgs> args =
      door.read_args(method, *object);
  if (!args) {
    KLOG(1) << "page type model " << door.name << " method " << method
            << " arguments refused";
  }
  return args;
}

// The pages' subscriptions, on the main looper only. A page's token names
// one subscription per event; the model sees a token of the door's own (the
// address of the record's key object), so a page can never reach a
// subscription that is not its own.
struct SubscriptionKey {
  std::string model;
  uint32_t event_id;
  uint64_t page_token;
  bool operator<(const SubscriptionKey& other) const {
    return std::tie(model, event_id, page_token) <
           std::tie(other.model, other.event_id, other.page_token);
  }
};

struct PageSubscription {
  // The heap address serves as the token. Moving the record into the table moves the pointer but
  // not the char, so the token already given to the model stays the same, and no two existing
  // records share one.
  std::unique_ptr<char> model_token_owner = std::make_unique<char>();
  // Expired once the model dropped the callback (its un-initialisation).
  std::weak_ptr<ArcDescriptor> holder;

  uint64_t model_token() const {
    return reinterpret_cast<uintptr_t>(model_token_owner.get());
  }
};

std::map<SubscriptionKey, PageSubscription>& Subscriptions() {
  // Allocated once and never deleted, so no static destructor frees the records at process exit.
  static auto* table = new std::map<SubscriptionKey, PageSubscription>();
  return *table;
}

// Returns true only if the callback was still held. If the model had dropped it already, the
// record is removed all the same but the answer is false.
bool Unsubscribe(const PageTypeModelDoor& door,
                 uint32_t event_id,
                 uint64_t page_token) {
  auto& table = Subscriptions();
  auto found =
      table.find(SubscriptionKey{std::string(door.name), event_id, page_token});
  if (found == table.end())
    return false;
  // Both values are read before the erase destroys the record. Liveness must also be read before
  // the model unsubscribes, since dropping the callback can expire the weak pointer.
  const bool live = !found->second.holder.expired();
  const uint64_t model_token = found->second.model_token();
  table.erase(found);
  if (kevda::TypeModel* model = TypeModelOf(door.name))
    model->Unsubscribe(event_id, model_token);
  return live;
}

}  // namespace

// Accepts ASCII letters, digits, underscore and hyphen only, so a-1_B passes while a/b, a.b, an
// empty id and one with a non-ASCII byte fail. A length of exactly kMaxConversationIdBytes still
// passes.
bool IsSafeConversationId(std::string_view id) {
  if (id.empty() || id.size() > kMaxConversationIdBytes)
    return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

// Blocks the caller until the model has answered. A missing model, a null or foreign answer and a
// looper that is shutting down all end as false, with *result left untouched. A null result
// pointer is allowed: the method still runs and its text is dropped.
std::optional<bool> PageTypeModelCall(std::string_view name,
                                      int method,
                                      const char* args_json,
                                      const char** result) {
  const Route route = RouteOf(name);
  if (route.refused)
    return false;
  if (!route.door)
    return std::nullopt;
  const PageTypeModelDoor& door = *route.door;
  std::unique_ptr<kevda::TypedActionArgs> args =
      ArgsFor(door, method, PageMethodKind::kSync, args_json);
  if (!args)
    return false;
  std::optional<std::string> text = CallOnMainLooper(
      FROM_HERE,
      [&]() -> std::optional<std::string> {
        kevda::TypeModel* model = ModelOf(door);
        if (!model)
          return std::nullopt;
        std::unique_ptr<kevda::TypedActionResult> answer =
            model->Call(method, std::move(*args));
        std::optional<JsonValue> json =
            answer ? door.write_result(method, *answer) : std::nullopt;
        if (!json) {
          KLOG(1) << "page type model " << door.name << " method " << method
                  << " gave no answer";
          return std::nullopt;
        }
        return json->ToCompactString();
      },
      std::optional<std::string>());
  if (!text)
    return false;
  KLOG(6) << "page type model " << door.name << " method " << method
          << " answered, size = " << text->size();
  if (result) {
    // The extra byte takes the terminator, so the copy is a complete C string: a text of 12 bytes
    // needs 13.
    auto buffer = std::make_unique<char[]>(text->size() + 1);
    std::memcpy(buffer.get(), text->c_str(), text->size() + 1);
    *result = buffer.get();
    RetainUntilNextLoop(buffer);
  }
  return true;
}

// True means that the model was handed the call, not that it has answered; the answer comes
// through the callback. A null callback is allowed, and the call then runs without reporting back.
std::optional<bool> PageTypeModelAsyncCall(std::string_view name,
                                           int method,
                                           const char* args_json,
                                           KEVDAJsonCallback callback,
                                           ArcDescriptor* descriptor) {
  const Route route = RouteOf(name);
  if (!route.door && !route.refused)
    return std::nullopt;  // the descriptor stays the business path's
  // From here the descriptor is the door's: a refusal releases it before
  // returning.
  ArcEntity holder = MakeArcEntity(descriptor);
  if (route.refused)
    return false;
  const PageTypeModelDoor* door = route.door;
  std::unique_ptr<kevda::TypedActionArgs> args =
      ArgsFor(*door, method, PageMethodKind::kAsync, args_json);
  if (!args)
    return false;
  // A model may complete through copies of its call; the page hears once.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The closure holds its own reference to the descriptor, so holder->ctx can be used until the
  // last copy of the closure is gone.
  auto on_result = [door, method, callback, holder, answered](
                       std::unique_ptr<kevda::TypedActionResult> result) {
    // The flag is tested and set in one atomic step, so of two completions racing on different
    // threads just one gets through.
    if (answered->exchange(true)) {
      KLOG(1) << "page type model " << door->name << " method " << method
              << " answered twice; the second answer is dropped";
      return;
    }
    std::optional<JsonValue> json =
        result ? door->write_result(method, *result) : std::nullopt;
    // The page gets no callback in this case, and as the flag is already set, a later answer would
    // be dropped too.
    if (!json) {
      KLOG(1) << "page type model " << door->name << " method " << method
              << " refused its arguments";
      return;
    }
    std::string text = json->ToCompactString();
    KLOG(6) << "page type model " << door->name << " method " << method
            << " answered, size = " << text.size();
    if (!callback)
      return;
    std::shared_ptr<std::string> kept = RetainUntilNextLoop(text);
    callback(kept->c_str(), holder->ctx);
  };
  // Gives up this function's reference, so that the descriptor's life is tied to the closure and
  // its copies and not to the return of this function.
  holder.reset();
  return CallOnMainLooper(
      FROM_HERE,
      [&]() {
        kevda::TypeModel* model = ModelOf(*door);
        if (!model)
          return false;
        model->AsyncCall(method, std::move(*args), std::move(on_result),
                         nullptr);
        return true;
      },
      false);
}

std::optional<bool> PageTypeModelSubscribe(std::string_view name,
                                           uint32_t event_id,
                                           uint64_t subscriber_token,
                                           KEVDAJsonCallback callback,
                                           ArcDescriptor* descriptor) {
  const Route route = RouteOf(name);
  if (!route.door && !route.refused)
    return std::nullopt;
  // From here a false return lets go of the descriptor: this local reference ends with the
  // function, and only an event callback kept by the model holds another.
  ArcEntity holder = MakeArcEntity(descriptor);
  if (route.refused)
    return false;
  const PageTypeModelDoor* door = route.door;
  if (!door->has_event(event_id)) {
    KLOG(1) << "page type model " << door->name << " has no event " << event_id;
    return false;
  }
  if (!callback) {
    KLOG(1) << "page type model " << door->name << " event " << event_id
            << " subscribed without a callback";
    return false;
  }
  return CallOnMainLooper(
      FROM_HERE,
      [&]() {
        kevda::TypeModel* model = ModelOf(*door);
        if (!model)
          return false;
        auto& table = Subscriptions();
        SubscriptionKey key{std::string(door->name), event_id,
                            subscriber_token};
        auto found = table.find(key);
        if (found != table.end()) {
          // A live record refuses the duplicate. An expired one is left over from a model that
          // dropped its callback, so it is replaced, and a page that used token 7 before can
          // subscribe with 7 again.
          if (!found->second.holder.expired()) {
            KLOG(1) << "page type model " << door->name << " event " << event_id
                    << " already subscribed with this token";
            return false;
          }
          table.erase(found);
        }
        PageSubscription subscription;
        // Stored weakly: a strong reference here would keep the descriptor alive after the model
        // dropped the callback, and expired() would never turn true.
        subscription.holder = holder;
        const uint64_t model_token = subscription.model_token();
        auto on_event = [door, event_id, callback,
                         holder](const kevda::TypedEvent& event) {
          std::optional<JsonValue> json = door->write_event(event_id, event);
          if (!json) {
            KLOG(1) << "page type model " << door->name << " event " << event_id
                    << " of another record dropped";
            return;
          }
          std::string text = json->ToCompactString();
          // The text is a local string, so the pointer is valid only while the callback runs.
          callback(text.c_str(), holder->ctx);
        };
        // The record enters the table only after the model has accepted. On refusal it is
        // discarded with its token, so it does not block another try with the same page token.
        if (!model->Subscribe(event_id, model_token, std::move(on_event)))
          return false;
        table.emplace(std::move(key), std::move(subscription));
        return true;
      },
      false);
}

std::optional<bool> PageTypeModelUnSubscribe(std::string_view name,
                                             uint32_t event_id,
                                             uint64_t subscriber_token) {
  const Route route = RouteOf(name);
  if (route.refused)
    return false;
  if (!route.door)
    return std::nullopt;
  const PageTypeModelDoor* door = route.door;
  return CallOnMainLooper(
      FROM_HERE,
      [&]() { return Unsubscribe(*door, event_id, subscriber_token); }, false);
}

std::optional<bool> PageTypeModelUnSubscribeAll(std::string_view name,
                                                uint64_t subscriber_token) {
  const Route route = RouteOf(name);
  if (route.refused)
    return false;
  if (!route.door)
    return std::nullopt;
  const PageTypeModelDoor* door = route.door;
  return CallOnMainLooper(
      FROM_HERE,
      [&]() {
        // The ids are collected first because Unsubscribe erases from the table, which would
        // invalidate the iterator of a running loop. The page token sorts last in the key, so the
        // whole table has to be scanned.
        std::vector<uint32_t> events;
        for (const auto& [key, subscription] : Subscriptions()) {
          if (key.model == door->name && key.page_token == subscriber_token)
            events.push_back(key.event_id);
        }
        bool removed = false;
        // Unsubscribe stands left of the ||, so it runs for each event; the other way round, the
        // first true would skip the rest. Results of true and then false still give true.
        for (uint32_t event_id : events)
          removed = Unsubscribe(*door, event_id, subscriber_token) || removed;
        return removed;
      },
      false);
}

}  // namespace tv
