#include "base/xml/xml_parser.h"

#include <pugixml.hpp>

#include <utility>
#include <vector>

namespace base::xml {
namespace {

// pugixml never loads anything from outside and never expands entities beyond
// the predefined ones and character references; the document type node is
// kept only to be refused. Parsing as a fragment keeps text and extra
// elements outside the root, so that they can be refused too.
constexpr unsigned int kParseOptions =
    pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata_single |
    pugi::parse_fragment;

bool IsXmlSpace(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::shared_ptr<XmlStanza> MakeStanza(const XmlStanzaFactory& factory,
                                      const std::string& name) {
  std::shared_ptr<XmlStanza> stanza;
  if (factory)
    stanza = factory(name);
  if (!stanza)
    stanza = std::make_shared<XmlStanza>(name);
  return stanza;
}

// Builds the stanza tree of `root` without recursion, so that the depth limit
// is the only bound on nesting.
int BuildTree(const pugi::xml_node& root,
              const XmlStanzaFactory& factory,
              std::shared_ptr<XmlStanza>* out) {
  struct Pending {
    pugi::xml_node node;
    XmlStanza* stanza;
    int depth;
  };
  auto top = MakeStanza(factory, root.name());
  std::vector<Pending> pending = {{root, top.get(), 1}};
  while (!pending.empty()) {
    const Pending current = pending.back();
    pending.pop_back();
    size_t attributes = 0;
    for (const auto& attribute : current.node.attributes()) {
      if (++attributes > kMaxXmlAttributes)
        return kXmlParseTooManyAttributes;
      // The parser does not check that names are unique; XML requires it.
      const size_t before = current.stanza->attributes().size();
      current.stanza->SetAttribute(attribute.name(), attribute.value());
      if (current.stanza->attributes().size() == before)
        return kXmlParseMalformed;
    }
    std::string cdata;
    for (const auto& child : current.node.children()) {
      switch (child.type()) {
        case pugi::node_pcdata:
        case pugi::node_cdata:
          cdata += child.value();
          break;
        case pugi::node_element: {
          if (current.depth >= kMaxXmlDepth)
            return kXmlParseTooDeep;
          auto stanza = MakeStanza(factory, child.name());
          // Appended now, so the children keep document order whatever order
          // they are filled in.
          current.stanza->AddChild(stanza);
          pending.push_back({child, stanza.get(), current.depth + 1});
          break;
        }
        default:
          break;  // comments and processing instructions carry no data
      }
    }
    current.stanza->SetCData(std::move(cdata));
  }
  *out = std::move(top);
  return kXmlParseOk;
}

int ParseDocument(std::string_view text,
                  const XmlStanzaFactory& factory,
                  std::shared_ptr<XmlStanza>* root) {
  pugi::xml_document document;
  const pugi::xml_parse_result result =
      document.load_buffer(text.data(), text.size(), kParseOptions);
  if (!result)
    return kXmlParseMalformed;
  pugi::xml_node element;
  for (const auto& node : document.children()) {
    switch (node.type()) {
      case pugi::node_doctype:
        return kXmlParseDoctypeRefused;
      case pugi::node_element:
        if (element)
          return kXmlParseMalformed;  // a second root
        element = node;
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        if (!IsXmlSpace(node.value()))
          return kXmlParseMalformed;
        break;
      default:
        break;
    }
  }
  if (!element)
    return kXmlParseMalformed;
  return BuildTree(element, factory, root);
}

// The elements at depth `level` below `root` (0: the root), in document
// order.
std::vector<std::shared_ptr<XmlStanza>> AtLevel(std::shared_ptr<XmlStanza> root,
                                                int level) {
  std::vector<std::shared_ptr<XmlStanza>> current = {std::move(root)};
  for (int i = 0; i < level && !current.empty(); ++i) {
    std::vector<std::shared_ptr<XmlStanza>> next;
    for (const auto& stanza : current) {
      next.insert(next.end(), stanza->children().begin(),
                  stanza->children().end());
    }
    current = std::move(next);
  }
  return current;
}

class XmlParserImpl : public XmlParser {
 public:
  XmlParserImpl(Handler* handler, int level, XmlStanzaFactory factory)
      : handler_(handler),
        level_(level < 0 ? 0 : level),
        factory_(std::move(factory)) {}

  int Parse(std::string_view data, bool is_final) override {
    if (finished_)
      return kXmlParseFinished;
    buffer_.append(data);
    if (!is_final)
      return kXmlParseOk;
    finished_ = true;
    std::string text = std::move(buffer_);
    buffer_.clear();
    std::shared_ptr<XmlStanza> root;
    const int result = ParseDocument(text, factory_, &root);
    if (result != kXmlParseOk)
      return result;
    if (handler_) {
      for (auto& stanza : AtLevel(std::move(root), level_)) {
        handler_->OnParsed(std::move(stanza));
      }
    }
    return kXmlParseOk;
  }

 private:
  Handler* const handler_;
  const int level_;
  const XmlStanzaFactory factory_;
  std::string buffer_;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<XmlParser> CreateXmlParser(XmlParser::Handler* handler,
                                           int level,
                                           XmlStanzaFactory factory) {
  return std::make_unique<XmlParserImpl>(handler, level, std::move(factory));
}

std::shared_ptr<XmlStanza> ParseXmlContent(std::string_view content,
                                           int level,
                                           XmlStanzaFactory factory) {
  std::shared_ptr<XmlStanza> root;
  if (ParseDocument(content, factory, &root) != kXmlParseOk)
    return nullptr;
  auto stanzas = AtLevel(std::move(root), level < 0 ? 0 : level);
  return stanzas.empty() ? nullptr : std::move(stanzas.front());
}

}  // namespace base::xml
