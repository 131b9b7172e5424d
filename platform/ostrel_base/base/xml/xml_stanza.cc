/*
 * Stores an element tree, looks up its attributes and children, and writes it as XML text.
 * Attributes live in a vector, which keeps their order; once there are enough of them, a
 * name-to-position map is added and takes over the lookups. ToXml walks the tree through the
 * recursive AppendXml, which passes attribute values and text through AppendEscaped, and that in
 * turn checks the bytes with Utf8SequenceLength. Children are shared pointers, so a child from
 * AddNewChild can still be filled in after it is attached.
 */
#include "base/xml/xml_stanza.h"

namespace base::xml {
namespace {

// Elements with up to this many attributes are searched by a scan.
constexpr size_t kAttributeScanLimit = 8;

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t Utf8SequenceLength(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto in = [&](size_t i, unsigned char lo, unsigned char hi) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  // The view must not be empty, since the lead byte is read without a size check. Later bytes go
  // through `in`, so a sequence cut short by the end of the text gives 0.
  const unsigned char lead = byte(0);
  if (lead < 0x80)
    return 1;
  // C0 and C1 could only start overlong forms of ASCII characters, so two-byte leads begin at C2.
  if (lead >= 0xC2 && lead <= 0xDF)
    return in(1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // After F0 the second byte starts at 90, which rules out overlong forms; after F4 it ends at
    // 8F, which caps the value at U+10FFFF.
    const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Appends `text` escaped for element content or, with `attribute`, for a
// value in double quotes. Breaks and tabs in attributes, and carriage returns
// anywhere, are written as references so that a reader's normalisation gives
// back the same text.
void AppendEscaped(std::string* out, std::string_view text, bool attribute) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const size_t length = Utf8SequenceLength(text.substr(i));
    // Only one byte is consumed for a bad sequence, so an encoded surrogate such as ED A0 80 gives
    // three replacement characters.
    if (length == 0) {
      out->append(kReplacement);
      ++i;
      continue;
    }
    if (length > 1) {
      const std::string_view sequence = text.substr(i, length);
      // U+FFFE and U+FFFF are not XML characters.
      if (sequence == "\xEF\xBF\xBE" || sequence == "\xEF\xBF\xBF") {
        out->append(kReplacement);
      } else {
        out->append(sequence);
      }
      i += length;
      continue;
    }
    switch (c) {
      case '&':
        out->append("&amp;");
        break;
      case '<':
        out->append("&lt;");
        break;
      // Escaping this keeps "]]>" out of element text, where XML does not allow it.
      case '>':
        out->append("&gt;");
        break;
      case '"':
        out->append(attribute ? "&quot;" : "\"");
        break;
      case '\r':
        out->append("&#13;");
        break;
      case '\n':
        out->append(attribute ? "&#10;" : "\n");
        break;
      case '\t':
        out->append(attribute ? "&#9;" : "\t");
        break;
      default:
        // Other control characters cannot appear in XML 1.0 at all.
        if (static_cast<unsigned char>(c) >= 0x20)
          out->push_back(c);
        break;
    }
    ++i;
  }
}

}  // namespace

XmlStanza::XmlStanza(std::string name, std::string cdata)
    : name_(std::move(name)), cdata_(std::move(cdata)) {}

XmlStanza::~XmlStanza() = default;

std::string XmlStanza::GetAttribute(std::string_view name) const {
  // A non-empty index covers every attribute, so a miss here is final and needs no scan.
  if (!attribute_index_.empty()) {
    auto found = attribute_index_.find(std::string(name));
    return found == attribute_index_.end() ? std::string()
                                           : attributes_[found->second].second;
  }
  for (const auto& [key, value] : attributes_) {
    if (key == name)
      return value;
  }
  return {};
}

void XmlStanza::SetAttribute(std::string name, std::string value) {
  // The first call that finds eight attributes builds the index, even if it only replaces a value.
  // From then on each new attribute must be entered in both containers.
  if (attribute_index_.empty() && attributes_.size() >= kAttributeScanLimit) {
    attribute_index_.reserve(attributes_.size() * 2);
    for (size_t i = 0; i < attributes_.size(); ++i)
      attribute_index_.emplace(attributes_[i].first, i);
  }
  if (!attribute_index_.empty()) {
    // The name is copied into the index so that it can still be moved into the vector. With eight
    // attributes present, a new name gets position 8, just where emplace_back puts it.
    auto [slot, added] = attribute_index_.emplace(name, attributes_.size());
    if (added)
      attributes_.emplace_back(std::move(name), std::move(value));
    else
      attributes_[slot->second].second = std::move(value);
    return;
  }
  for (auto& [key, existing] : attributes_) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  attributes_.emplace_back(std::move(name), std::move(value));
}

std::shared_ptr<XmlStanza> XmlStanza::AddNewChild(std::string name,
                                                  std::string cdata) {
  auto child = std::make_shared<XmlStanza>(std::move(name), std::move(cdata));
  children_.push_back(child);
  return child;
}

void XmlStanza::AddChild(std::shared_ptr<XmlStanza> child) {
  // Null children are dropped here, which lets FindChild and AppendXml dereference each entry
  // without a check.
  if (child)
    children_.push_back(std::move(child));
}

std::shared_ptr<XmlStanza> XmlStanza::FindChild(std::string_view name) const {
  for (const auto& child : children_) {
    if (child->Name() == name)
      return child;
  }
  return nullptr;
}

std::string XmlStanza::FindChildCData(std::string_view name) const {
  auto child = FindChild(name);
  return child ? child->CData() : std::string();
}

std::string XmlStanza::ToXml() const {
  std::string out;
  AppendXml(&out);
  return out;
}

void XmlStanza::AppendXml(std::string* out) const {
  out->push_back('<');
  out->append(name_);
  for (const auto& [key, value] : attributes_) {
    out->push_back(' ');
    out->append(key);
    out->append("=\"");
    AppendEscaped(out, value, /*attribute=*/true);
    out->push_back('"');
  }
  if (cdata_.empty() && children_.empty()) {
    out->append("/>");
    return;
  }
  out->push_back('>');
  // The text is one joined string, so it is written ahead of the children, wherever it stood
  // between them in a parsed document.
  AppendEscaped(out, cdata_, /*attribute=*/false);
  for (const auto& child : children_)
    child->AppendXml(out);
  out->append("</");
  out->append(name_);
  out->push_back('>');
}

}  // namespace base::xml
