/*
 * Checks the XML parser and the stanza writer against fixed expectations, against each other and
 * against the xmllint tool. Small helpers generate documents with a chosen depth or attribute
 * count, so the parser's limits can be tested exactly at and just past their edge. Parsed stanzas
 * are gathered by a Collector or come straight from ParseXmlContent. The writer tests send ToXml
 * output through a shell pipe, so they need popen and xmllint on the machine.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/xml/xml_parser.h"
#include "base/xml/xml_stanza.h"
#include "util/crypto/crypto.h"

namespace base::xml {
namespace {

// Keeps the delivered stanzas alive after Parse returns, so a test can check their number and
// order, and that none came early.
class Collector : public XmlParser::Handler {
 public:
  void OnParsed(std::shared_ptr<XmlStanza> stanza) override {
    stanzas.push_back(std::move(stanza));
  }
  std::vector<std::shared_ptr<XmlStanza>> stanzas;
};

// Runs xmllint on `xml` with `arguments`; answers its exit status and output.
std::pair<int, std::string> Xmllint(const std::string& xml,
                                    const std::string& arguments) {
  const auto path = std::filesystem::path(testing::TempDir()) /
                    ("xml_" + util::crypto::Random() + ".xml");
  // The temporary stream closes at the end of this statement, so the whole text is in the file
  // before xmllint opens it.
  std::ofstream(path, std::ios::binary) << xml;
  std::string out;
  // The arguments go to the shell as given, so they may carry their own quotes. Error output is
  // joined to normal output, which lets a failed expectation show it.
  FILE* pipe =
      popen(("xmllint --nonet " + arguments + " '" + path.string() + "' 2>&1")
                .c_str(),
            "r");
  char buffer[4096];
  size_t n;
  // The pipe is read to its end before pclose, so xmllint can finish writing however long its
  // output is.
  while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    out.append(buffer, n);
  }
  // This is the wait status from pclose, where 0 means a normal exit with code 0; -1 also covers a
  // pipe that did not open.
  const int status = pipe ? pclose(pipe) : -1;
  std::filesystem::remove(path);
  return {status, out};
}

// An element with `count` distinct attributes followed by `extra`, in one
// child of the root so that the checks apply below the top too.
std::string WithAttributes(size_t count, const std::string& extra = "") {
  // With a count of 2 this gives <r><e a0="0" a1="1"/></r>; `extra` lands unescaped just before
  // the closing "/>".
  std::string xml = "<r><e";
  for (size_t i = 0; i < count; ++i)
    xml += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  return xml + extra + "/></r>";
}

// The innermost element sits exactly at `depth`: 2 gives <a><a></a></a>.
std::string Nested(int depth) {
  std::string xml;
  for (int i = 0; i < depth; ++i)
    xml += "<a>";
  for (int i = 0; i < depth; ++i)
    xml += "</a>";
  return xml;
}

TEST(XmlParserTest, ReadsAServiceAnswer) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!-- an error answer -->\n"
      "<Error xmlns=\"http://example.com/doc/\">\n"
      "  <Code>AccessDenied</Code>\n"
      "  <Message>Tom &amp; Jerry &lt;3 &#x4E2D;<![CDATA[ <raw> ]]></Message>\n"
      "  <Space> </Space>\n"
      "  <Empty/>\n"
      "</Error>\n";
  auto root = ParseXmlContent(body, 0, nullptr);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Name(), "Error");
  EXPECT_EQ(root->GetAttribute("xmlns"), "http://example.com/doc/");
  EXPECT_EQ(root->FindChildCData("Code"), "AccessDenied");
  // Text, entities, a numeric reference and a CDATA section join into one string; the "<raw>"
  // inside CDATA stays text and makes no child.
  EXPECT_EQ(root->FindChildCData("Message"),
            "Tom & Jerry <3 \xE4\xB8\xAD <raw> ");
  EXPECT_EQ(root->FindChildCData("Space"), " ");
  EXPECT_EQ(root->FindChildCData("Empty"), "");
  EXPECT_EQ(root->FindChildCData("TraceId"), "");
  // The whitespace between elements makes no stanza, so just the four elements count.
  ASSERT_EQ(root->children().size(), 4u);
  EXPECT_EQ(root->children()[3]->Name(), "Empty");
}

TEST(XmlParserTest, DeliversStanzasOfItsLevelOnceTheDocumentIsComplete) {
  const std::string body =
      "<ListPartsResult><IsTruncated>false</IsTruncated>"
      "<Part><PartNumber>1</PartNumber><ETag>e1</ETag></Part>"
      "<Part><PartNumber>2</PartNumber><ETag>e2</ETag></Part>"
      "</ListPartsResult>";
  for (int level : {0, 1, 2}) {
    Collector collector;
    auto parser = CreateXmlParser(&collector, level, nullptr);
    // Seven-byte pieces cut through tags: the first is "<ListPa", so the parser has to join pieces
    // before it reads names.
    for (size_t i = 0; i < body.size(); i += 7) {
      ASSERT_EQ(parser->Parse(body.substr(i, 7), false), kXmlParseOk);
    }
    EXPECT_TRUE(collector.stanzas.empty());
    ASSERT_EQ(parser->Parse("", true), kXmlParseOk);
    EXPECT_EQ(parser->Parse("<x/>", true), kXmlParseFinished);

    std::vector<std::string> names;
    for (const auto& s : collector.stanzas)
      names.push_back(s->Name());
    // The row number is the level. IsTruncated holds only text, so it adds nothing to the row for
    // level 2.
    const std::vector<std::vector<std::string>> expected = {
        {"ListPartsResult"},
        {"IsTruncated", "Part", "Part"},
        {"PartNumber", "ETag", "PartNumber", "ETag"}};
    EXPECT_EQ(names, expected[level]) << "level " << level;
  }
}

TEST(XmlParserTest, RefusesMalformedDeclaredOrDeepDocuments) {
  const struct {
    std::string xml;
    int result;
  } cases[] = {
      {"", kXmlParseMalformed},
      {"just text", kXmlParseMalformed},
      {"<a>", kXmlParseMalformed},
      {"<a></b>", kXmlParseMalformed},
      {"<a/><b/>", kXmlParseMalformed},
      {"text<a/>", kXmlParseMalformed},
      {"<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>",
       kXmlParseDoctypeRefused},
      {"<!DOCTYPE a [<!ENTITY l \"lol\"><!ENTITY l2 \"&l;&l;&l;&l;\">]>"
       "<a>&l2;</a>",
       kXmlParseDoctypeRefused},
      {Nested(kMaxXmlDepth + 1), kXmlParseTooDeep},
      {Nested(100000), kXmlParseTooDeep},
      {"<a x=\"1\" y=\"2\" x=\"3\"/>", kXmlParseMalformed},
      {WithAttributes(12) + "<!-- -->", kXmlParseOk},
      {WithAttributes(20, " a7=\"again\""), kXmlParseMalformed},
      {WithAttributes(kMaxXmlAttributes + 1), kXmlParseTooManyAttributes},
      {WithAttributes(40000), kXmlParseTooManyAttributes},
  };
  for (const auto& c : cases) {
    Collector collector;
    // Each case needs a fresh parser, because one that has had its final piece refuses more text.
    auto parser = CreateXmlParser(&collector, 0, nullptr);
    EXPECT_EQ(parser->Parse(c.xml, true), c.result) << c.xml.substr(0, 80);
    if (c.result == kXmlParseOk)
      continue;
    EXPECT_TRUE(collector.stanzas.empty());
    EXPECT_FALSE(ParseXmlContent(c.xml, 0, nullptr));
  }
  // Exactly the permitted depth is accepted, while the table above has one level more refused.
  EXPECT_TRUE(ParseXmlContent(Nested(kMaxXmlDepth), 0, nullptr));
  // The wide element is a child of the root, hence level 1. Its names count from a0, so 1024
  // attributes end at a1023.
  auto widest = ParseXmlContent(WithAttributes(kMaxXmlAttributes), 1, nullptr);
  ASSERT_TRUE(widest);
  EXPECT_EQ(widest->attributes().size(), kMaxXmlAttributes);
  EXPECT_EQ(widest->GetAttribute("a1023"), "1023");
}

// Many attributes on one element: replacing keeps the first position, reads
// see the latest value, and the cost stays linear (a scan per call made this
// many settings take minutes under the sanitizers).
TEST(XmlStanzaTest, ManyAttributesKeepOrderAndLatestValue) {
  constexpr size_t kCount = 200000;
  XmlStanza stanza("e");
  for (size_t i = 0; i < kCount; ++i)
    stanza.SetAttribute("a" + std::to_string(i), "first");
  for (size_t i = 0; i < kCount; i += 2)
    stanza.SetAttribute("a" + std::to_string(i), "second");
  ASSERT_EQ(stanza.attributes().size(), kCount);
  // Positions 7 and 8 lie on either side of the switch from scanning to the index. The last,
  // 199999, is odd and so keeps "first".
  for (size_t i : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, kCount - 1}) {
    EXPECT_EQ(stanza.attributes()[i].first, "a" + std::to_string(i));
    EXPECT_EQ(stanza.GetAttribute("a" + std::to_string(i)),
              i % 2 ? "first" : "second");
  }
  EXPECT_EQ(stanza.GetAttribute("missing"), "");
}

TEST(XmlParserTest, FactoryMakesTheStanzas) {
  class Part : public XmlStanza {
   public:
    using XmlStanza::XmlStanza;
  };
  std::vector<std::string> asked;
  auto root = ParseXmlContent(
      "<r><Part/><Other/></r>", 0, [&](const std::string& name) {
        asked.push_back(name);
        // Null for other names exercises the fallback to a plain XmlStanza.
        return name == "Part" ? std::make_shared<Part>(name) : nullptr;
      });
  ASSERT_TRUE(root);
  // The factory is asked for the root as well: r, Part and Other.
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_TRUE(dynamic_cast<Part*>(root->FindChild("Part").get()));
  EXPECT_FALSE(dynamic_cast<Part*>(root->FindChild("Other").get()));
  EXPECT_EQ(root->FindChild("Other")->Name(), "Other");
}

TEST(XmlStanzaTest, WritesTheUploadCompletionDocument) {
  XmlStanza root("CompleteMultipartUpload", "");
  for (int i = 1; i <= 2; ++i) {
    auto part = root.AddNewChild("Part", "");
    part->AddNewChild("PartNumber", std::to_string(i));
    part->AddNewChild("ETag", "\"etag" + std::to_string(i) + "\"");
  }
  const std::string xml = root.ToXml();
  EXPECT_EQ(xml,
            "<CompleteMultipartUpload>"
            "<Part><PartNumber>1</PartNumber><ETag>\"etag1\"</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>\"etag2\"</ETag></Part>"
            "</CompleteMultipartUpload>");
  // XPath counts from 1, so this picks the second part; xmllint ends the printed string with a
  // line break.
  auto [status, out] = Xmllint(xml, "--xpath 'string(//Part[2]/ETag)'");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "\"etag2\"\n");
}

TEST(XmlStanzaTest, WrittenTextStaysWellFormedAndReadsBack) {
  // The NUL case gives its length, 9, because a plain literal would end at the NUL. In the last
  // case FF, a C3 without its second byte and the three surrogate bytes are each replaced.
  const struct {
    std::string text;
    std::string read_back;  // what any XML reader gives
  } cases[] = {
      {"a<b>&c\"d'e]]>f", "a<b>&c\"d'e]]>f"},
      {"line\r\nbreak\ttab", "line\r\nbreak\ttab"},
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {std::string("nul\0bell\x07", 9), "nulbell"},
      {"bad \xFF\xC3 utf8 \xED\xA0\x80",
       "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8 "
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    XmlStanza root("r");
    // The same text goes into an attribute and an element, because the two are escaped by
    // different rules.
    root.SetAttribute("v", c.text);
    root.AddNewChild("t", c.text);
    const std::string xml = root.ToXml();
    // An outside tool judges the output first, since a writer and parser sharing one mistake would
    // still agree with each other.
    auto [status, out] = Xmllint(xml, "--noout");
    EXPECT_EQ(status, 0) << xml << "\n" << out;

    auto parsed = ParseXmlContent(xml, 0, nullptr);
    ASSERT_TRUE(parsed) << xml;
    EXPECT_EQ(parsed->FindChildCData("t"), c.read_back) << xml;
    EXPECT_EQ(parsed->GetAttribute("v"), c.read_back) << xml;
  }
}

}  // namespace
}  // namespace base::xml
