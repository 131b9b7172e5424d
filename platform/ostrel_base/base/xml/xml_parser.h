// Turns XML text into stanzas (xml_stanza.h).
//
// Documents from outside are untrusted: a document type declaration (and with
// it any entity definition, external or internal) is refused, nothing is ever
// fetched, and nesting deeper than kMaxXmlDepth elements or an element with
// more than kMaxXmlAttributes attributes is refused.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/xml/xml_stanza.h"

namespace base::xml {

// Elements nested deeper than this (the root is depth 1) make the document
// invalid.
inline constexpr int kMaxXmlDepth = 256;
// An element with more attributes than this makes the document invalid.
inline constexpr size_t kMaxXmlAttributes = 1024;

// Results of XmlParser::Parse; 0 is success.
enum XmlParseResult : int {
  kXmlParseOk = 0,
  // Not well-formed XML (a repeated attribute included), or no root element.
  kXmlParseMalformed = 1,
  kXmlParseDoctypeRefused = 2,     // a document type declaration
  kXmlParseTooDeep = 3,            // nesting beyond kMaxXmlDepth
  kXmlParseFinished = 4,           // text given after the final piece
  kXmlParseTooManyAttributes = 5,  // an element beyond kMaxXmlAttributes
};

// Makes the stanza object for an element of the given name, so that a caller
// can use its own stanza class. An empty factory, or a factory that answers
// null, gives a plain XmlStanza.
using XmlStanzaFactory =
    std::function<std::shared_ptr<XmlStanza>(const std::string& name)>;

class XmlParser {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    // One parsed stanza (see CreateXmlParser's `level`), called during the
    // Parse call that completed the document, in document order.
    virtual void OnParsed(std::shared_ptr<XmlStanza> stanza) = 0;
  };

  virtual ~XmlParser() = default;

  // Takes the document piece by piece; `is_final` marks the last piece. The
  // document is parsed once it is complete, so the handler hears nothing
  // from a document that turns out invalid. Answers an XmlParseResult.
  virtual int Parse(std::string_view data, bool is_final) = 0;
};

// A parser that hands `handler` (not owned; it must outlive the parser) every
// element at depth `level`: 0 delivers the root element with its whole tree,
// 1 each child of the root, and so on.
std::unique_ptr<XmlParser> CreateXmlParser(XmlParser::Handler* handler,
                                           int level,
                                           XmlStanzaFactory factory);

// Parses a whole document and answers the first element at depth `level`
// (with 0, the root), or null when the document is invalid or has none.
std::shared_ptr<XmlStanza> ParseXmlContent(std::string_view content,
                                           int level,
                                           XmlStanzaFactory factory);

}  // namespace base::xml
