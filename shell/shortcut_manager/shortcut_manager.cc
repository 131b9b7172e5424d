/*
 * Turns a page's request for a system-wide hot key into a registration with the framework, and
 * turns the framework's key events back into events for the pages. A request is decoded by
 * shortcut_from_args, translated by FrameworkHotKey, checked against the list of registered keys
 * and then handed to GlobalHotKeys. The list keeps the mask and code as the page gave them, and a
 * second map keeps the event id under the hot key's number; on_shortcut_event joins the two again
 * to rebuild the page's record. Both live in process-wide statics behind locks that can be
 * poisoned, and set_shortcut also consults a recorded start-up error.
 */
#include "shortcut_manager/shortcut_manager.h"

#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "log/shell_log.h"
#include "util/emit_util.h"
#include "util/poisoned_lock.h"
#include "webshell/app.h"
#include "webshell/plugins/global_hotkeys.h"
#include "webshell/plugins/global_shortcut_accelerator.h"

namespace tavelin::config {
// The key-code table's text, embedded from idl/keyboard at build time.
extern const std::string_view kKeyCodesJson;
}  // namespace tavelin::config

namespace tavelin::shortcut {
namespace {

using base::json::JsonValue;
using webshell::InvokeResult;

constexpr char kLogFile[] = "shortcut_manager/shortcut_manager";
constexpr char kPressedEvent[] = "bridge_api://tavelin_hotkey_pressed";
constexpr char kReleasedEvent[] = "bridge_api://tavelin_hotkey_released";

// The mask bits that have an effect here. They combine by addition, so a page's 9 is kAlt and
// kControl (1 + 8).
constexpr uint32_t kAlt = 0x1;
constexpr uint32_t kControl = 0x8;
constexpr uint32_t kMeta = 0x40;
constexpr uint32_t kShift = 0x200;
constexpr uint32_t kSuper = 0x2000;

void Log(uint16_t level, const std::string& message) {
  log::shell_log(level, kLogFile, message);
}

// Parses the embedded table on the first call and keeps it for the life of the process; the map is
// never deleted, so references to it stay valid. If the text does not parse or has no "codes", the
// map is empty and every key name is then refused as invalid.
const std::map<std::string, uint32_t, std::less<>>& KeyCodes() {
  static const auto* codes = [] {
    auto* out = new std::map<std::string, uint32_t, std::less<>>();
    JsonValue table;
    if (table.ParseFromJson(config::kKeyCodesJson.data(),
                            config::kKeyCodesJson.size()) == 0 &&
        table.IsObject() && table.Contain("codes")) {
      for (const auto& [name, code] : table["codes"])
        (*out)[std::string(name)] = static_cast<uint32_t>(code.AsUInt64());
    }
    return out;
  }();
  return *codes;
}

// The registered hot keys (the page's mask and code) and the event ids by
// the framework's number; REGISTERED_SHORTCUTS is taken before
// EVENT_ID_MAP, always.
struct Registered {
  // The mask after kModifierMask has been applied, but before translation, so Meta (64) and Super
  // (8192) remain different entries although they name the same key.
  uint32_t mask = 0;
  std::string code;
};
util::PoisonedLock<std::vector<Registered>>& RegisteredShortcuts() {
  static auto* list = new util::PoisonedLock<std::vector<Registered>>();
  return *list;
}
util::PoisonedLock<std::map<std::string, std::string>>& EventIdMap() {
  static auto* map =
      new util::PoisonedLock<std::map<std::string, std::string>>();
  return *map;
}
// Holds no value unless set_shortcut_init_error has been called; a value makes set_shortcut refuse
// before it touches the list.
util::PoisonedLock<std::optional<std::string>>& InitError() {
  static auto* error = new util::PoisonedLock<std::optional<std::string>>();
  return *error;
}

// An absent modifier and a modifier of 0 both come out as 0, so they count as the same shortcut
// when entries are compared.
uint32_t Mask(const ShortcutCode& shortcut) {
  return shortcut.modifiers.value_or(0) & kModifierMask;
}

webshell::HotKey FrameworkHotKey(const ShortcutCode& shortcut) {
  const uint32_t mask = Mask(shortcut);
  webshell::HotKey hot_key;
  if (mask & kAlt)
    hot_key.modifiers |= webshell::plugins::kShortcutAlt;
  if (mask & kControl)
    hot_key.modifiers |= webshell::plugins::kShortcutControl;
  if (mask & kShift)
    hot_key.modifiers |= webshell::plugins::kShortcutShift;
  // The two page bits fold into one framework modifier, so different page masks can produce the
  // same hot key. Bits without a case here are dropped; they still count in the page's own mask.
  if (mask & (kMeta | kSuper))
    hot_key.modifiers |= webshell::plugins::kShortcutSuper;
  // The fallback 0 is not reached for a shortcut that came through shortcut_from_args, which has
  // already looked up the code.
  hot_key.keycode = x_key_code(shortcut.keycode).value_or(0);
  return hot_key;
}

std::string HotKeyDebug(const webshell::HotKey& hot_key) {
  return "HotKey { mods: " + std::to_string(hot_key.modifiers) +
         ", key: " + std::to_string(hot_key.keycode) +
         ", id: " + std::to_string(hot_key.id()) + " }";
}

// A nonzero code still travels as a successful call: the page reads the outcome from the "code"
// field. Fail, by contrast, makes the call itself an error.
InvokeResult Answer(const char* what, int32_t code, const ShortcutCode& s) {
  Log(log::kInfo, std::string(what) + std::to_string(code) + ", " + s.Debug());
  return InvokeResult::Ok(build_result_json(code, "", serialize_shortcut(s)));
}

InvokeResult Fail(const char* what, const std::string& error) {
  Log(log::kError, what + error);
  return InvokeResult::Error(error);
}

// The framework passes its own hot key, which lacks the page's mask and code name, so the record
// is rebuilt from the list and the map. The list guard is released before the map is locked, and
// neither is held while the event is emitted.
void on_shortcut_event(const webshell::HotKey& hot_key,
                       webshell::HotKeyState state) {
  ShortcutCode record;
  if (auto list = RegisteredShortcuts().lock()) {
    for (const Registered& r : **list) {
      ShortcutCode candidate{r.mask, r.code, {}};
      // Stored entries are translated again and compared by id, because the page's mask cannot be
      // recovered from the framework's modifiers: a logo key press may have been set as 64 or as
      // 8192.
      if (FrameworkHotKey(candidate).id() == hot_key.id()) {
        record = std::move(candidate);
        break;
      }
    }
  }
  // The event id stays empty if the map is poisoned or has no entry; the event is sent all the
  // same.
  if (auto map = EventIdMap().lock()) {
    auto it = (*map)->find(std::to_string(hot_key.id()));
    if (it != (*map)->end())
      record.event_id = it->second;
  }
  const JsonValue payload = serialize_shortcut(record);
  const std::string text = payload.ToCompactString();
  Log(log::kInfo, "fire hotkey event: " + text);
  const char* event =
      state == webshell::HotKeyState::kPressed ? kPressedEvent : kReleasedEvent;
  Log(log::kInfo, std::string(event) + ": " + text);
  util::emit_to_global_event(event, payload);
}

}  // namespace

std::string ShortcutCode::Debug() const {
  return "ShortcutCode { modifiers: " +
         (modifiers ? "Some(" + std::to_string(*modifiers) + ")"
                    : std::string("None")) +
         ", keycode: " + keycode + ", event_id: \"" + event_id + "\" }";
}

std::optional<uint32_t> x_key_code(std::string_view code) {
  const auto& codes = KeyCodes();
  auto it = codes.find(code);
  if (it == codes.end())
    return std::nullopt;
  return it->second;
}

ShellResult<ShortcutCode> shortcut_from_args(const JsonValue& args) {
  // The order matters: each test guards the next, so the text is read only from a string member of
  // an object.
  if (!args.IsObject() || !args.Contain("code") || !args["code"].IsString() ||
      !x_key_code(args["code"].AsString()))
    return ShellError::Unsupport("Invalid key code");
  ShortcutCode shortcut;
  shortcut.keycode = args["code"].AsString();
  // A modifier that is not a number, such as "x", is treated as absent and not as an error.
  if (args.Contain("modifier") &&
      (args["modifier"].IsInteger() || args["modifier"].IsReal())) {
    // Cut to 14 bits before anything else sees it: 16392 (0x4008) becomes 8, which is Control
    // alone.
    shortcut.modifiers =
        static_cast<uint32_t>(args["modifier"].AsUInt64() & kModifierMask);
  }
  if (args.Contain("event_id") && args["event_id"].IsString()) {
    shortcut.event_id = args["event_id"].AsString();
  } else {
    // The made-up id is built from the cleaned mask: mask 9 with KeyY gives "event_id_9_KeyY", and
    // no modifiers with KeyZ gives "event_id_none_KeyZ".
    const uint32_t mask = Mask(shortcut);
    shortcut.event_id = "event_id_" +
                        (mask ? std::to_string(mask) : std::string("none")) +
                        "_" + shortcut.keycode;
  }
  return shortcut;
}

JsonValue serialize_shortcut(const ShortcutCode& shortcut) {
  JsonValue record(base::json::kJsonObject);
  record.SetJsonObject("modifier", JsonValue(Mask(shortcut)));
  record.SetJsonObject("code", JsonValue(shortcut.keycode));
  record.SetJsonObject("event_id", JsonValue(shortcut.event_id));
  return record;
}

// The error is stored even if the lock is poisoned. Nothing here clears it, so later set_shortcut
// calls keep failing with it; unset_shortcut does not look at it.
void set_shortcut_init_error(std::string error) {
  *InitError().lock_ignoring_poison() = std::move(error);
}

InvokeResult set_shortcut(webshell::App&, const JsonValue& value) {
  Log(log::kInfo, "Setting application shortcuts: " + value.ToCompactString());
  ShellResult<ShortcutCode> decoded = shortcut_from_args(value);
  if (!decoded)
    return Fail("Failed to set shortcut: ", decoded.error().text());
  const ShortcutCode shortcut = std::move(decoded).value();
  const webshell::HotKey hot_key = FrameworkHotKey(shortcut);
  Log(log::kInfo, "register shortcut: " + shortcut.Debug());

  {
    // The inner block drops this lock before the list is taken, so the two are not held together.
    auto init = InitError().lock();
    if (!init) {
      Log(log::kError, "Failed to lock INIT_ERROR: poisoned");
      return Fail("Failed to set shortcut: ",
                  "Plugin initialization failed: Failed to check "
                  "initialization status");
    }
    // One star reaches the guard, two the optional, three the message itself.
    if (**init)
      return Fail("Failed to set shortcut: ",
                  "Plugin initialization failed: " + ***init);
  }
  // Held until the function returns, so the duplicate check, the registration and the new entry
  // form one step with respect to other users of the list.
  auto list = RegisteredShortcuts().lock();
  if (!list) {
    Log(log::kError, "Failed to lock REGISTERED_SHORTCUTS: poisoned");
    return Fail("Failed to set shortcut: ",
                "Plugin initialization failed: Failed to access registered "
                "shortcuts");
  }
  // Catches an exact repeat without asking the framework. Super+K after Meta+K has another mask,
  // passes this loop and is answered by kAlreadyRegistered below.
  for (const Registered& r : **list) {
    if (r.mask == Mask(shortcut) && r.code == shortcut.keycode) {
      Log(log::kWarn, "Shortcut already registered: " + HotKeyDebug(hot_key));
      return Answer("Set shortcut result: ", 2, shortcut);
    }
  }
  webshell::GlobalHotKeys* hot_keys = webshell::GlobalHotKeys::Get();
  // This text stands if there is no GlobalHotKeys object; otherwise Register gets the string to
  // report its own failure.
  std::string error = "no X display for global hot keys";
  const webshell::HotKeyResult result =
      hot_keys ? hot_keys->Register(hot_key, &on_shortcut_event, &error)
               : webshell::HotKeyResult::kFailed;
  switch (result) {
    case webshell::HotKeyResult::kDone:
      (*list)->push_back({Mask(shortcut), shortcut.keycode});
      // The list is still locked here, which keeps the order of list before map. A poisoned map is
      // logged, but the key is registered by now and the answer is still 0.
      if (auto map = EventIdMap().lock())
        (**map)[std::to_string(hot_key.id())] = shortcut.event_id;
      else
        Log(log::kError, "Failed to lock EVENT_ID_MAP: poisoned");
      return Answer("Set shortcut result: ", 0, shortcut);
    case webshell::HotKeyResult::kAlreadyRegistered:
      // Another mask of this application names the same keys (Meta and
      // Super are one key here).
      Log(log::kWarn, "Shortcut already registered: " + HotKeyDebug(hot_key));
      return Answer("Set shortcut result: ", 2, shortcut);
    case webshell::HotKeyResult::kTakenByOtherClient:
      Log(log::kError, "Failed to register shortcut: " + error);
      return Answer("Set shortcut result: ", 1, shortcut);
    default:
      Log(log::kError, "Failed to register shortcut: " + error);
      return Answer("Set shortcut result: ", 5, shortcut);
  }
}

InvokeResult unset_shortcut(const JsonValue& value) {
  Log(log::kInfo,
      "Unsetting application shortcuts: " + value.ToCompactString());
  ShellResult<ShortcutCode> decoded = shortcut_from_args(value);
  if (!decoded)
    return Fail("Failed to unset shortcut: ", decoded.error().text());
  const ShortcutCode shortcut = std::move(decoded).value();
  const webshell::HotKey hot_key = FrameworkHotKey(shortcut);
  Log(log::kInfo, "unregister_shortcut: " + shortcut.Debug());
  auto list = RegisteredShortcuts().lock();
  if (!list) {
    Log(log::kError, "Failed to lock REGISTERED_SHORTCUTS: poisoned");
    return Fail("Failed to unset shortcut: ",
                "Failed to access registered shortcuts");
  }
  // Matches the mask as well as the code, so a key set with Meta (64) has to be unset with 64;
  // asking with Super (8192) answers 2. The iterator stays valid until the erase because the list
  // remains locked.
  auto it = (*list)->begin();
  while (it != (*list)->end() &&
         !(it->mask == Mask(shortcut) && it->code == shortcut.keycode))
    ++it;
  if (it == (*list)->end()) {
    Log(log::kWarn, "Shortcut not registered: " + HotKeyDebug(hot_key));
    return Answer("Unset shortcut result: ", 2, shortcut);
  }
  webshell::GlobalHotKeys* hot_keys = webshell::GlobalHotKeys::Get();
  std::string error = "no X display for global hot keys";
  const webshell::HotKeyResult result =
      hot_keys ? hot_keys->Unregister(hot_key, &error)
               : webshell::HotKeyResult::kFailed;
  // Returns before the erase, so a key the framework did not release stays listed and can be unset
  // again later.
  if (result != webshell::HotKeyResult::kDone) {
    Log(log::kError, "Failed to unregister shortcut: " + error);
    return Answer("Unset shortcut result: ", 5, shortcut);
  }
  (*list)->erase(it);
  if (auto map = EventIdMap().lock())
    (*map)->erase(std::to_string(hot_key.id()));
  else
    Log(log::kError, "Failed to lock EVENT_ID_MAP");
  return Answer("Unset shortcut result: ", 0, shortcut);
}

}  // namespace tavelin::shortcut
