// XML stanzas from servers, in reads of whatever size the network gives.
//
// Input: one byte of options (the depth of the stanzas handed out, 0 to 3),
// one byte n, n bytes of read sizes, then the document. Contract: the
// document given whole and given in those pieces gives the same verdict and
// the same stanzas; every stanza written back as XML reads again, and from
// then on is written the same way (the first writing may drop characters
// that XML cannot carry).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/xml/xml_parser.h"
#include "base/xml/xml_stanza.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

using base::xml::XmlParser;
using base::xml::XmlStanza;

namespace {

struct Collector : XmlParser::Handler {
  std::vector<std::string> stanzas;
  void OnParsed(std::shared_ptr<XmlStanza> stanza) override {
    FUZZ_CHECK(stanza != nullptr, "the parser handed out a null stanza");
    stanzas.push_back(stanza->ToXml());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const int level = input.Byte() % 4;
  size_t plan_length = input.Byte() % 64;
  std::string plan;
  for (size_t i = 0; i < plan_length && !input.empty(); ++i)
    plan.push_back(static_cast<char>(input.Byte()));
  const std::string_view document = input.Rest();

  Collector whole;
  const int whole_result =
      base::xml::CreateXmlParser(&whole, level, nullptr)->Parse(document, true);

  Collector pieces;
  std::unique_ptr<XmlParser> parser =
      base::xml::CreateXmlParser(&pieces, level, nullptr);
  int pieces_result = base::xml::kXmlParseOk;
  fuzz::ForEachPiece(document, plan, [&](std::string_view piece) {
    int rc = parser->Parse(piece, false);
    if (pieces_result == base::xml::kXmlParseOk)
      pieces_result = rc;
  });
  if (pieces_result == base::xml::kXmlParseOk)
    pieces_result = parser->Parse({}, true);
  FUZZ_CHECK(parser->Parse("<a/>", true) == base::xml::kXmlParseFinished,
             "a finished parser took more text");

  FUZZ_CHECK(whole_result == pieces_result,
             "the verdict depends on how the document was cut");
  FUZZ_CHECK(whole.stanzas == pieces.stanzas,
             "the stanzas depend on how the document was cut");
  if (whole_result != base::xml::kXmlParseOk) {
    FUZZ_CHECK(whole.stanzas.empty(), "an invalid document handed out stanzas");
    return 0;
  }

  for (const std::string& xml : whole.stanzas) {
    std::shared_ptr<XmlStanza> again =
        base::xml::ParseXmlContent(xml, 0, nullptr);
    FUZZ_CHECK(again != nullptr, "a stanza written by us does not read");
    const std::string rewritten = again->ToXml();
    std::shared_ptr<XmlStanza> third =
        base::xml::ParseXmlContent(rewritten, 0, nullptr);
    FUZZ_CHECK(third != nullptr && third->ToXml() == rewritten,
               "a stanza does not round-trip");
  }
  return 0;
}
