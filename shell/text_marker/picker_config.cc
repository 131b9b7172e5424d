#include "text_marker/picker_config.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "log/shell_log.h"

namespace tavelin::text_marker {

namespace picker_config_internal {
namespace {

constexpr char kLogFile[] = "text_marker/picker_config";
constexpr int kMaxDepth = 64;

// The document as written: members in order and duplicates kept, so that a
// member given twice can be refused (the base reader keeps only the last).
struct Node {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  std::string text;               // a string's value, a number's token
  std::vector<Node> items;        // an array's items, an object's member values
  std::vector<std::string> keys;  // an object's member names
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool ReadDocument(Node* out, std::string* error) {
    SkipSpace();
    if (!ReadValue(out, 0)) {
      *error = Failure();
      return false;
    }
    SkipSpace();
    if (pos_ != text_.size()) {
      *error = "trailing characters at byte " + std::to_string(pos_);
      return false;
    }
    return true;
  }

 private:
  std::string Failure() const {
    return "invalid JSON at byte " + std::to_string(pos_);
  }
  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  bool Take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word)
      return false;
    pos_ += word.size();
    return true;
  }

  bool ReadValue(Node* out, int depth) {
    if (depth > kMaxDepth || pos_ >= text_.size())
      return false;
    const char c = text_[pos_];
    if (c == '{')
      return ReadObject(out, depth);
    if (c == '[')
      return ReadArray(out, depth);
    if (c == '"') {
      out->kind = Node::kString;
      return ReadString(&out->text);
    }
    if (c == 't' || c == 'f') {
      out->kind = Node::kBool;
      out->text = c == 't' ? "true" : "false";
      return Word(out->text);
    }
    if (c == 'n') {
      out->kind = Node::kNull;
      return Word("null");
    }
    out->kind = Node::kNumber;
    return ReadNumber(&out->text);
  }

  bool ReadObject(Node* out, int depth) {
    out->kind = Node::kObject;
    ++pos_;
    SkipSpace();
    if (Take('}'))
      return true;
    for (;;) {
      SkipSpace();
      std::string key;
      if (pos_ >= text_.size() || text_[pos_] != '"' || !ReadString(&key))
        return false;
      SkipSpace();
      if (!Take(':'))
        return false;
      SkipSpace();
      Node value;
      if (!ReadValue(&value, depth + 1))
        return false;
      out->keys.push_back(std::move(key));
      out->items.push_back(std::move(value));
      SkipSpace();
      if (Take('}'))
        return true;
      if (!Take(','))
        return false;
    }
  }

  bool ReadArray(Node* out, int depth) {
    out->kind = Node::kArray;
    ++pos_;
    SkipSpace();
    if (Take(']'))
      return true;
    for (;;) {
      SkipSpace();
      Node value;
      if (!ReadValue(&value, depth + 1))
        return false;
      out->items.push_back(std::move(value));
      SkipSpace();
      if (Take(']'))
        return true;
      if (!Take(','))
        return false;
    }
  }

  bool ReadNumber(std::string* out) {
    const size_t start = pos_;
    Take('-');
    if (Take('0')) {
    } else if (pos_ < text_.size() && text_[pos_] >= '1' &&
               text_[pos_] <= '9') {
      while (pos_ < text_.size() &&
             std::isdigit(static_cast<unsigned char>(text_[pos_])))
        ++pos_;
    } else {
      return false;
    }
    if (Take('.')) {
      if (!Digits())
        return false;
    }
    if (Take('e') || Take('E')) {
      if (!Take('+'))
        Take('-');
      if (!Digits())
        return false;
    }
    *out = std::string(text_.substr(start, pos_ - start));
    // A number beyond the double range is refused wherever it stands, as
    // the base reader does, also in members that are skipped.
    return std::isfinite(std::strtod(out->c_str(), nullptr));
  }
  bool Digits() {
    const size_t start = pos_;
    while (pos_ < text_.size() &&
           std::isdigit(static_cast<unsigned char>(text_[pos_])))
      ++pos_;
    return pos_ > start;
  }

  static void AppendUtf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  bool Hex4(uint32_t* out) {
    if (pos_ + 4 > text_.size())
      return false;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    *out = value;
    return true;
  }
  // One UTF-8 sequence copied from the text; false when it is not one.
  bool CopyUtf8(std::string* out) {
    const auto lead = static_cast<unsigned char>(text_[pos_]);
    int extra = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1, min = 0x80, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2, min = 0x800, cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3, min = 0x10000, cp = lead & 0x07;
    } else {
      return false;
    }
    if (pos_ + 1 + static_cast<size_t>(extra) > text_.size())
      return false;
    for (int i = 1; i <= extra; ++i) {
      const auto b =
          static_cast<unsigned char>(text_[pos_ + static_cast<size_t>(i)]);
      if ((b & 0xC0) != 0x80)
        return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    out->append(text_.substr(pos_, 1 + static_cast<size_t>(extra)));
    pos_ += 1 + static_cast<size_t>(extra);
    return true;
  }
  bool ReadString(std::string* out) {
    ++pos_;  // the opening quote
    out->clear();
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20)
        return false;
      if (c >= 0x80) {
        if (!CopyUtf8(out))
          return false;
        continue;
      }
      ++pos_;
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        continue;
      }
      if (pos_ >= text_.size())
        return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(&cp))
            return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF)
            return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (!Take('\\') || !Take('u') || !Hex4(&low) || low < 0xDC00 ||
                low > 0xDFFF)
              return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(cp, out);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

const char* KindName(Node::Kind kind) {
  switch (kind) {
    case Node::kNull:
      return "null";
    case Node::kBool:
      return "boolean";
    case Node::kNumber:
      return "number";
    case Node::kString:
      return "string";
    case Node::kArray:
      return "sequence";
    case Node::kObject:
      return "map";
  }
  return "value";
}

std::string InvalidType(const Node& node, const char* expected) {
  return std::string("invalid type: ") + KindName(node.kind) + ", expected " +
         expected;
}

// The members of a record read from an object (by name; a name twice is
// refused, unknown names skipped) or from an array (in order). Slots left
// null are absent.
bool Fields(const Node& node,
            const std::vector<const char*>& names,
            const char* expected,
            std::vector<const Node*>* slots,
            std::string* error) {
  slots->assign(names.size(), nullptr);
  if (node.kind == Node::kArray) {
    if (node.items.size() > names.size()) {
      *error = "invalid length " + std::to_string(node.items.size()) +
               ", expected " + expected;
      return false;
    }
    for (size_t i = 0; i < node.items.size(); ++i)
      (*slots)[i] = &node.items[i];
    return true;
  }
  if (node.kind != Node::kObject) {
    *error = InvalidType(node, expected);
    return false;
  }
  for (size_t m = 0; m < node.keys.size(); ++m) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (node.keys[m] != names[i])
        continue;
      if ((*slots)[i]) {
        *error = std::string("duplicate field `") + names[i] + "`";
        return false;
      }
      (*slots)[i] = &node.items[m];
    }
  }
  return true;
}

bool Required(const std::vector<const Node*>& slots,
              const std::vector<const char*>& names,
              size_t index,
              std::string* error) {
  if (slots[index])
    return true;
  *error = std::string("missing field `") + names[index] + "`";
  return false;
}

bool ReadText(const Node& node, std::string* out, std::string* error) {
  if (node.kind != Node::kString) {
    *error = InvalidType(node, "a string");
    return false;
  }
  *out = node.text;
  return true;
}

bool ReadValue(const Node& node, ConditionValue* out, std::string* error) {
  if (node.kind == Node::kString) {
    *out = node.text;
    return true;
  }
  if (node.kind != Node::kNumber) {
    *error = "Expected number or string";
    return false;
  }
  const std::string& token = node.text;
  const bool is_float = token.find_first_of(".eE") != std::string::npos;
  if (!is_float) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(token.c_str(), &end, 10);
    if (errno == 0) {
      *out = static_cast<int64_t>(value);
      return true;
    }
    // Beyond the signed range: the number as a float.
  }
  const double value = std::strtod(token.c_str(), nullptr);
  if (!std::isfinite(value)) {
    *error = "number out of range";
    return false;
  }
  *out = value;
  return true;
}

template <typename T, typename F>
bool ReadList(const Node& node,
              std::vector<T>* out,
              std::string* error,
              F read) {
  if (node.kind != Node::kArray) {
    *error = InvalidType(node, "a sequence");
    return false;
  }
  out->clear();
  for (const Node& item : node.items) {
    T value;
    if (!read(item, &value, error))
      return false;
    out->push_back(std::move(value));
  }
  return true;
}

bool ReadCondition(const Node& node, AppCondition* out, std::string* error) {
  static const std::vector<const char*> names = {"name", "value"};
  std::vector<const Node*> slots;
  if (!Fields(node, names, "struct AppCondition with 2 elements", &slots,
              error))
    return false;
  // Members are checked in the document's order of need: name first.
  if (slots[0] && !ReadText(*slots[0], &out->name, error))
    return false;
  if (slots[1] && !ReadValue(*slots[1], &out->value, error))
    return false;
  return Required(slots, names, 0, error) && Required(slots, names, 1, error);
}

bool ReadFilter(const Node& node, AppFilter* out, std::string* error) {
  static const std::vector<const char*> names = {"conditions"};
  std::vector<const Node*> slots;
  if (!Fields(node, names, "struct AppFilter with 1 element", &slots, error) ||
      !Required(slots, names, 0, error))
    return false;
  return ReadList(*slots[0], &out->conditions, error, ReadCondition);
}

bool ReadProperty(const Node& node, AppProperty* out, std::string* error) {
  static const std::vector<const char*> names = {"filters"};
  std::vector<const Node*> slots;
  if (!Fields(node, names, "struct AppProperty with 1 element", &slots, error))
    return false;
  out->filters.clear();
  return !slots[0] || ReadList(*slots[0], &out->filters, error, ReadFilter);
}

bool ReadItem(const Node& node, AppItem* out, std::string* error) {
  static const std::vector<const char*> names = {"name", "propeties"};
  std::vector<const Node*> slots;
  if (!Fields(node, names, "struct AppItem with 2 elements", &slots, error))
    return false;
  if (slots[0] && !ReadText(*slots[0], &out->name, error))
    return false;
  if (slots[1]) {
    if (slots[1]->kind != Node::kObject) {
      *error = InvalidType(*slots[1], "a map");
      return false;
    }
    for (size_t m = 0; m < slots[1]->keys.size(); ++m) {
      AppProperty property;
      if (!ReadProperty(slots[1]->items[m], &property, error))
        return false;
      out->propeties[slots[1]->keys[m]] = std::move(property);
    }
  }
  return Required(slots, names, 0, error) && Required(slots, names, 1, error);
}

std::string Describe(const ConditionValue& value) {
  if (const auto* i = std::get_if<int64_t>(&value))
    return "Integer(" + std::to_string(*i) + ")";
  if (const auto* f = std::get_if<double>(&value)) {
    std::ostringstream out;
    out << "Float(" << *f << ")";
    return out.str();
  }
  return "Text(\"" + std::get<std::string>(value) + "\")";
}

std::string Describe(const AppItem& item) {
  std::string out = "AppItem { name: \"" + item.name + "\", propeties: {";
  bool first_key = true;
  for (const auto& [key, property] : item.propeties) {
    out += first_key ? " " : ", ";
    first_key = false;
    out += "\"" + key + "\": [";
    for (size_t f = 0; f < property.filters.size(); ++f) {
      out += f ? ", [" : "[";
      const auto& conditions = property.filters[f].conditions;
      for (size_t c = 0; c < conditions.size(); ++c)
        out += (c ? ", " : "") + conditions[c].name + " = " +
               Describe(conditions[c].value);
      out += "]";
    }
    out += "]";
  }
  out += " } }";
  return out;
}

}  // namespace
}  // namespace picker_config_internal

std::optional<ConfigSerializer> read_config_serializer(std::string_view text,
                                                       std::string* error) {
  picker_config_internal::Node root;
  if (!picker_config_internal::Reader(text).ReadDocument(&root, error))
    return std::nullopt;
  static const std::vector<const char*> names = {"apps"};
  std::vector<const picker_config_internal::Node*> slots;
  if (!Fields(root, names, "struct ConfigSerializer with 1 element", &slots,
              error) ||
      !Required(slots, names, 0, error))
    return std::nullopt;
  ConfigSerializer document;
  if (!ReadList(*slots[0], &document.apps, error,
                picker_config_internal::ReadItem))
    return std::nullopt;
  return document;
}

AppItem new_app_item(std::string name) {
  AppItem item;
  item.name = std::move(name);
  return item;
}

void add_default_app_list(PickerConfig& map,
                          const std::string& key,
                          const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    auto it = map.find(name);
    if (it == map.end())
      it = map.emplace(name, new_app_item(name)).first;
    it->second.propeties[key] = AppProperty{};
  }
}

void load_default_app_lists(PickerConfig& map) {
  for (const DefaultAppList& list : default_app_lists())
    add_default_app_list(map, list.key, list.names);
  for (const DefaultTripleClick& pair : default_triple_click_titles()) {
    auto it = map.find(pair.app);
    if (it == map.end())
      it = map.emplace(pair.app, new_app_item(pair.app)).first;
    AppProperty& property = it->second.propeties["disable_triple_click"];
    property.filters.push_back(
        AppFilter{{AppCondition{"win_name", std::string(pair.title)}}});
  }
}

void load_app_list_json(PickerConfig& map, std::string_view text) {
  if (text.empty())
    return;
  if (text.size() > kMaxConfigDocumentBytes) {
    log::shell_log(log::kError, picker_config_internal::kLogFile,
                   "Failed to parse config: document of " +
                       std::to_string(text.size()) + " bytes is above " +
                       std::to_string(kMaxConfigDocumentBytes));
    return;
  }
  std::string error;
  std::optional<ConfigSerializer> document =
      read_config_serializer(text, &error);
  if (!document) {
    log::shell_log(log::kError, picker_config_internal::kLogFile,
                   "Failed to parse config: " + error);
    return;
  }
  if (document->apps.empty()) {
    log::shell_log(log::kInfo, picker_config_internal::kLogFile,
                   "config is empty");
    return;
  }
  map.clear();
  for (AppItem& item : document->apps) {
    auto it = map.find(item.name);
    if (it != map.end()) {
      log::shell_log(log::kInfo, picker_config_internal::kLogFile,
                     "duplicate app, old was replaced: " +
                         picker_config_internal::Describe(it->second));
      it->second = std::move(item);
    } else {
      std::string name = item.name;
      map.emplace(std::move(name), std::move(item));
    }
  }
  log::shell_log(log::kInfo, picker_config_internal::kLogFile,
                 "config loaded: " + std::to_string(map.size()));
}

std::optional<std::vector<AppFilter>> get_app_filters(
    const PickerConfig& map,
    const std::string& app_name,
    const std::string& key) {
  const auto app = map.find(app_name);
  if (app == map.end())
    return std::nullopt;
  const auto property = app->second.propeties.find(key);
  if (property == app->second.propeties.end())
    return std::nullopt;
  return property->second.filters;
}

bool filters_match(const std::vector<AppFilter>& filters,
                   std::string_view property,
                   const ConditionValue& value) {
  for (const AppFilter& filter : filters) {
    bool all = true;
    for (const AppCondition& condition : filter.conditions) {
      // Same variant and same value; a NaN float equals nothing.
      if (condition.name != property ||
          condition.value.index() != value.index() ||
          !(condition.value == value)) {
        all = false;
        break;
      }
    }
    if (all)
      return true;
  }
  return false;
}

}  // namespace tavelin::text_marker
