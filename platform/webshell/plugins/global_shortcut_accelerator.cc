/*
 * Parses shortcut texts such as "Ctrl+Shift+K" into modifier bits and one X keysym.
 * ParseAccelerator splits the text at "+", trims and lower-cases the pieces, then offers each
 * piece first to ModifierOf and, if that does not know it, to KeysymOf. Both lookups compare
 * exactly, so they depend on the lower-casing done before. The functions keep no state between
 * calls.
 */
#include "webshell/plugins/global_shortcut_accelerator.h"

#include <X11/keysym.h>

#include <cctype>
#include <vector>

namespace webshell::plugins {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes; hence the cast.
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<uint32_t> ModifierOf(const std::string& name) {
  struct Entry {
    const char* name;
    uint32_t modifier;
  };
  // The combined names such as "cmdorctrl" give Control, while "cmd" and "command" alone give
  // Super, so "CmdOrCtrl+K" and "Cmd+K" are different shortcuts.
  static constexpr Entry kModifiers[] = {
      {"shift", kShortcutShift},
      {"control", kShortcutControl},
      {"ctrl", kShortcutControl},
      {"commandorcontrol", kShortcutControl},
      {"cmdorctrl", kShortcutControl},
      {"commandorctrl", kShortcutControl},
      {"cmdorcontrol", kShortcutControl},
      {"alt", kShortcutAlt},
      {"option", kShortcutAlt},
      {"super", kShortcutSuper},
      {"meta", kShortcutSuper},
      {"command", kShortcutSuper},
      {"cmd", kShortcutSuper},
      {"win", kShortcutSuper},
  };
  for (const Entry& e : kModifiers) {
    if (name == e.name)
      return e.modifier;
  }
  return std::nullopt;
}

std::optional<uint64_t> KeysymOf(const std::string& key) {
  // One-character keys are settled completely in this block, so "f" is the letter and does not
  // reach the function-key parsing below.
  if (key.size() == 1) {
    char c = key[0];
    if (c >= 'a' && c <= 'z')
      return XK_a + (c - 'a');
    if (c >= '0' && c <= '9')
      return XK_0 + (c - '0');
    switch (c) {
      case ',':
        return XK_comma;
      case '.':
        return XK_period;
      case '/':
        return XK_slash;
      case ';':
        return XK_semicolon;
      case '\'':
        return XK_apostrophe;
      case '[':
        return XK_bracketleft;
      case ']':
        return XK_bracketright;
      case '\\':
        return XK_backslash;
      case '`':
        return XK_grave;
      case '=':
        return XK_equal;
      case '-':
        return XK_minus;
      default:
        return std::nullopt;
    }
  }
  // Letter keysyms are consecutive, so the offset from 'a' is enough: "keyq" gives XK_a + 16,
  // which is XK_q.
  if (key.size() == 4 && key.rfind("key", 0) == 0 && key[3] >= 'a' &&
      key[3] <= 'z')
    return XK_a + (key[3] - 'a');
  if (key.size() == 6 && key.rfind("digit", 0) == 0 && key[5] >= '0' &&
      key[5] <= '9')
    return XK_0 + (key[5] - '0');
  // Keypad digits have keysyms of their own, so "numpad5" and "5" are different keys.
  if (key.size() == 7 && key.rfind("numpad", 0) == 0 && key[6] >= '0' &&
      key[6] <= '9')
    return XK_KP_0 + (key[6] - '0');
  // A two- or three-character name starting with "f" is decided here, and no name in the table
  // below starts that way. "f12" reads as 1, then 1 * 10 + 2 = 12, giving XK_F1 + 11; "f25" is out
  // of range and rejected.
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f') {
    int n = 0;
    for (size_t i = 1; i < key.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(key[i])))
        return std::nullopt;
      n = n * 10 + (key[i] - '0');
    }
    if (n >= 1 && n <= 24)
      return XK_F1 + (n - 1);
    return std::nullopt;
  }
  struct Entry {
    const char* name;
    uint64_t keysym;
  };
  // Aliases share a keysym, so "Esc" and "Escape" yield equal accelerators and count as duplicates
  // of each other. New names must be written in lower case to be found.
  static constexpr Entry kKeys[] = {
      {"space", XK_space},
      {"enter", XK_Return},
      {"return", XK_Return},
      {"tab", XK_Tab},
      {"escape", XK_Escape},
      {"esc", XK_Escape},
      {"backspace", XK_BackSpace},
      {"delete", XK_Delete},
      {"del", XK_Delete},
      {"insert", XK_Insert},
      {"home", XK_Home},
      {"end", XK_End},
      {"pageup", XK_Page_Up},
      {"pagedown", XK_Page_Down},
      {"up", XK_Up},
      {"down", XK_Down},
      {"left", XK_Left},
      {"right", XK_Right},
      {"arrowup", XK_Up},
      {"arrowdown", XK_Down},
      {"arrowleft", XK_Left},
      {"arrowright", XK_Right},
      {"printscreen", XK_Print},
      {"plus", XK_plus},
      {"minus", XK_minus},
      {"comma", XK_comma},
      {"period", XK_period},
      {"slash", XK_slash},
      {"semicolon", XK_semicolon},
      {"quote", XK_apostrophe},
      {"bracketleft", XK_bracketleft},
      {"bracketright", XK_bracketright},
      {"backslash", XK_backslash},
      {"backquote", XK_grave},
      {"equal", XK_equal},
  };
  for (const Entry& e : kKeys) {
    if (key == e.name)
      return e.keysym;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Accelerator> ParseAccelerator(std::string_view text,
                                            std::string* error) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    // In "Shift++" the first "+" ends "shift" and moves start to 6; the next one is found at 6,
    // the last character, so it is taken as the key.
    size_t plus = text.find('+', start);
    // A "+" standing as the key itself: "Shift++" or "+".
    if (plus == start && plus + 1 == text.size() && !parts.empty()) {
      parts.push_back("plus");
      break;
    }
    std::string part(text.substr(start, plus == std::string_view::npos
                                            ? std::string_view::npos
                                            : plus - start));
    // Spaces around the pieces are dropped: "ctrl + SHIFT + k" becomes "ctrl", "shift" and "k".
    while (!part.empty() &&
           std::isspace(static_cast<unsigned char>(part.back())))
      part.pop_back();
    size_t lead = 0;
    while (lead < part.size() &&
           std::isspace(static_cast<unsigned char>(part[lead])))
      ++lead;
    parts.push_back(Lower(part.substr(lead)));
    if (plus == std::string_view::npos)
      break;
    start = plus + 1;
  }
  Accelerator accel;
  std::optional<uint64_t> key;
  for (const std::string& part : parts) {
    // An empty piece comes from empty text, a trailing separator as in "Ctrl+", or a doubled one
    // as in "Ctrl++A", which splits into "ctrl", "" and "a".
    if (part.empty()) {
      *error = "invalid shortcut: " + std::string(text);
      return std::nullopt;
    }
    if (std::optional<uint32_t> mod = ModifierOf(part)) {
      // Bits are merged, so order and repetition do not matter: "Shift+Ctrl+K" and "Ctrl+Shift+K"
      // both give 1 | 2 = 3.
      accel.modifiers |= *mod;
      continue;
    }
    if (key) {
      *error = "invalid shortcut: more than one key in " + std::string(text);
      return std::nullopt;
    }
    key = KeysymOf(part);
    if (!key) {
      *error =
          "invalid shortcut: unknown key " + part + " in " + std::string(text);
      return std::nullopt;
    }
  }
  // Reached with modifiers alone, as in "Ctrl+Shift".
  if (!key) {
    *error = "invalid shortcut: no key in " + std::string(text);
    return std::nullopt;
  }
  accel.keysym = *key;
  return accel;
}

}  // namespace webshell::plugins
