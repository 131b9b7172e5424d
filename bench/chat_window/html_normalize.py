#!/usr/bin/env python3
"""Normalised HTML, as the Markdown example suites' own runner compares it.

Reads a JSON list of HTML texts on standard input and writes the JSON list
of their normalised forms. Differences that do not change what a browser
shows are taken out: runs of whitespace outside <pre> become one space,
whitespace around block tags goes, a self-closing tag becomes an open one,
attributes are sorted, and character references become the characters
(except <, >, & and ", which stay references). Python's own HTML parser
does the reading, so that the comparison is the one the suites are
published with, not one of this benchmark's making.
"""
import html
import json
import re
import sys
from html.entities import name2codepoint
from html.parser import HTMLParser

WHITESPACE = re.compile(r"\s+")
BLOCK_TAGS = {
    "article", "header", "aside", "hgroup", "blockquote", "hr", "iframe",
    "body", "li", "map", "button", "object", "canvas", "ol", "caption",
    "output", "col", "p", "colgroup", "pre", "dd", "progress", "div",
    "section", "dl", "table", "td", "dt", "tbody", "embed", "textarea",
    "fieldset", "tfoot", "figcaption", "th", "figure", "thead", "footer",
    "tr", "form", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "video",
    "script", "style",
}
# CDATA sections pass through as they are; the parser cannot read them.
CHUNK = re.compile(r"(<!\[CDATA\[.*?\]\]>|<[^>]*>|[^<]+)", re.S)


class Normalizer(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.last = "starttag"
        self.in_pre = False
        self.output = ""
        self.last_tag = ""

    def handle_data(self, data):
        after_tag = self.last in ("endtag", "starttag")
        after_block_tag = after_tag and self.last_tag in BLOCK_TAGS
        if after_tag and self.last_tag == "br":
            data = data.lstrip("\n")
        if not self.in_pre:
            data = WHITESPACE.sub(" ", data)
        if after_block_tag and not self.in_pre:
            if self.last == "starttag":
                data = data.lstrip()
            elif self.last == "endtag":
                data = data.strip()
        self.output += data
        self.last = "data"

    def handle_endtag(self, tag):
        if tag == "pre":
            self.in_pre = False
        elif tag in BLOCK_TAGS:
            self.output = self.output.rstrip()
        self.output += "</" + tag + ">"
        self.last_tag = tag
        self.last = "endtag"

    def handle_starttag(self, tag, attrs):
        if tag == "pre":
            self.in_pre = True
        if tag in BLOCK_TAGS:
            self.output = self.output.rstrip()
        self.output += "<" + tag
        for name, value in sorted(attrs, key=lambda a: (a[0], a[1] or "")):
            self.output += " " + name
            if value is not None:
                self.output += '="' + html.escape(value, quote=True) + '"'
        self.output += ">"
        self.last_tag = tag
        self.last = "starttag"

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        self.last_tag = tag
        self.last = "endtag"

    def handle_comment(self, data):
        self.output += "<!--" + data + "-->"
        self.last = "comment"

    def handle_decl(self, data):
        self.output += "<!" + data + ">"
        self.last = "decl"

    def unknown_decl(self, data):
        self.output += "<!" + data + ">"
        self.last = "decl"

    def handle_pi(self, data):
        self.output += "<?" + data + ">"
        self.last = "pi"

    def handle_entityref(self, name):
        code = name2codepoint.get(name)
        self.output_char(chr(code) if code is not None else None,
                         "&" + name + ";")
        self.last = "ref"

    def handle_charref(self, name):
        try:
            c = chr(int(name[1:], 16)) if name[:1] in "xX" else chr(int(name))
        except (ValueError, OverflowError):
            c = None
        self.output_char(c, "&" + name + ";")
        self.last = "ref"

    def output_char(self, c, fallback):
        if c is None:
            self.output += fallback
        else:
            self.output += {"<": "&lt;", ">": "&gt;", "&": "&amp;",
                            '"': "&quot;"}.get(c, c)


def normalize(text):
    parser = Normalizer()
    for chunk in CHUNK.finditer(text):
        if chunk.group(0).startswith("<![CDATA"):
            parser.output += chunk.group(0)
        else:
            parser.feed(chunk.group(0))
    parser.close()
    return parser.output


if __name__ == "__main__":
    json.dump([normalize(t) for t in json.load(sys.stdin)], sys.stdout)
