// An XML element as a small tree: a name, attributes, its character data and
// child elements. Parsed documents come from the parser (xml_parser.h);
// documents to send are built with AddNewChild and written with ToXml.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace base::xml {

class XmlStanza {
 public:
  using Attribute = std::pair<std::string, std::string>;

  // `name` must be an XML name; it is written as given.
  explicit XmlStanza(std::string name, std::string cdata = {});
  virtual ~XmlStanza();

  XmlStanza(const XmlStanza&) = delete;
  XmlStanza& operator=(const XmlStanza&) = delete;

  const std::string& Name() const { return name_; }

  // The element's own text: all its character data (text and CDATA sections)
  // joined, entities resolved; the text of children is not included.
  const std::string& CData() const { return cdata_; }
  void SetCData(std::string cdata) { cdata_ = std::move(cdata); }

  // An attribute's value, empty when absent.
  std::string GetAttribute(std::string_view name) const;
  // Sets or replaces an attribute; attributes keep the order of first setting.
  // Costs constant time on average, however many attributes there are.
  void SetAttribute(std::string name, std::string value);
  const std::vector<Attribute>& attributes() const { return attributes_; }

  // Appends a new child element and returns it, for adding its own children.
  std::shared_ptr<XmlStanza> AddNewChild(std::string name,
                                         std::string cdata = {});
  void AddChild(std::shared_ptr<XmlStanza> child);
  const std::vector<std::shared_ptr<XmlStanza>>& children() const {
    return children_;
  }

  // The first child element with this name, or null.
  std::shared_ptr<XmlStanza> FindChild(std::string_view name) const;
  // The character data of the first child with this name; empty when there
  // is no such child.
  std::string FindChildCData(std::string_view name) const;

  // The element and its children as one XML text, without an XML
  // declaration. Text is escaped; characters that XML cannot carry (control
  // characters, broken UTF-8) are written as U+FFFD or dropped, so the result
  // is always well-formed when the names are.
  std::string ToXml() const;

 private:
  void AppendXml(std::string* out) const;

  std::string name_;
  std::string cdata_;
  std::vector<Attribute> attributes_;
  // Positions in attributes_ by name, made once an element has more than a
  // few attributes, where a scan would stop being cheap.
  std::unordered_map<std::string, size_t> attribute_index_;
  std::vector<std::shared_ptr<XmlStanza>> children_;
};

}  // namespace base::xml
