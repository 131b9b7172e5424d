"""What a person hears when an answer is read aloud: spoken_text() turns the
Markdown of an answer into the plain text the voice service speaks.

- Headings keep their words without their marks ("## Steps" -> "Steps").
- Emphasis, strike-through and inline code keep their text.
- Links keep their text ("[the guide](https://...)" -> "the guide"); an
  address written as a link of its own (<https://...>) is its text.
- Images are left out, their description too: nothing of them is heard.
- A code block keeps its code, line by line, without its fences and their
  language name.
- List marks (bullets, numbers, task boxes) and quote marks go; a table's
  rows are read cell by cell ("Length, 5 m"), its rule row left out;
  horizontal rules, reference definitions and HTML tags go.
- Backslash escapes are read as the character they escape.

The result has one line per heading, paragraph, list item, quote, table
row and line of code, white space made single spaces, no empty lines.
"""

import re

_FENCE = re.compile(r"^\s*(`{3,}|~{3,})")
_HEADING = re.compile(r"^\s{0,3}#{1,6}(?:\s+|$)")
_HEADING_CLOSE = re.compile(r"\s+#+\s*$")
_RULE = re.compile(r"^\s*([-*_=])(?:\s*\1){2,}\s*$")
_TABLE_RULE = re.compile(r"^\s*\|?\s*:?-+:?\s*(?:\|\s*:?-+:?\s*)*\|?\s*$")
_REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*\S+.*$")
_BLOCK_MARK = re.compile(r"^\s*(?:>\s?|[-*+]\s+|\d{1,9}[.)]\s+|"
                         r"\[[ xX]\]\s+)+")
_CODE_SPAN = re.compile(r"(`+)(.+?)\1")
# A link's or an image's target: an address (with parentheses in it, as
# some have) and a title, or a reference.
_TARGET = r"(?:\([^()]*(?:\([^()]*\)[^()]*)*\)|\[[^\]]*\])"
_IMAGE = re.compile(r"(?<!\\)!\[[^\]]*\]" + _TARGET)
_LINK = re.compile(r"(?<![\\!])\[([^\[\]]*)\]" + _TARGET)
_AUTOLINK = re.compile(r"<((?:https?|mailto):[^<>\s]+)>")
_HTML_TAG = re.compile(r"</?[a-z][a-z0-9]*(?:\s[^<>]*)?/?>")
_STRONG = re.compile(r"(\*\*|__)(?=\S)(.+?)(?<=\S)\1")
_STRIKE = re.compile(r"~~(?=\S)(.+?)(?<=\S)~~")
_EMPHASIS = re.compile(r"(?<![\w*\\])([*_])(?=\S)(.+?)(?<=[^\s\\])\1(?![\w*])")
_ESCAPED = re.compile(r"\\([!-/:-@\[-`{-~])")
# Stands for a code span while the rest of its text is stripped: a private
# use character, taken out of the text first.
_HOLD = "\ue000"


def _inline(text):
    """A paragraph's text without its inline marks."""
    spans = []

    def hold(match):
        spans.append(match.group(2).strip())
        return _HOLD

    text = _CODE_SPAN.sub(hold, text.replace(_HOLD, ""))
    text = _IMAGE.sub("", text)
    text = _LINK.sub(r"\1", text)
    text = _AUTOLINK.sub(r"\1", text)
    text = _HTML_TAG.sub(" ", text)
    text = _STRONG.sub(r"\2", text)
    text = _STRIKE.sub(r"\1", text)
    text = _EMPHASIS.sub(r"\2", text)
    text = _ESCAPED.sub(r"\1", text)
    spans.reverse()
    text = re.sub(_HOLD, lambda _: spans.pop(), text)
    return " ".join(text.split())


def _cells(line):
    """A table row's cells, escaped pipes kept inside their cell."""
    line = line.strip()
    if line.startswith("|"):
        line = line[1:]
    if line.endswith("|") and not line.endswith("\\|"):
        line = line[:-1]
    return [cell.replace("\\|", "|")
            for cell in re.split(r"(?<!\\)\|", line)]


def spoken_text(markdown):
    """The text of `markdown` as it is read aloud (see the top of this
    file)."""
    lines = (markdown if isinstance(markdown, str) else "") \
        .replace("\r\n", "\n").replace("\r", "\n").split("\n")
    # Lines heard, and the paragraph (or list item, or quote) still open:
    # its lines join into one, so that marks spanning them are matched.
    out = []
    paragraph = []

    def close():
        if paragraph:
            out.append(_inline(" ".join(paragraph)))
            del paragraph[:]

    fence = None
    in_table = False
    for number, line in enumerate(lines):
        opening = _FENCE.match(line)
        if fence is not None:
            if opening and opening.group(1)[0] == fence[0] and \
                    len(opening.group(1)) >= len(fence) and \
                    not line.strip()[len(opening.group(1)):].strip():
                fence = None
            elif line.strip():
                out.append(" ".join(line.split()))
            continue
        if opening or not line.strip():
            close()
            fence = opening.group(1) if opening else None
            in_table = False
            continue
        following = lines[number + 1] if number + 1 < len(lines) else ""
        if _TABLE_RULE.fullmatch(line) and ("|" in line or in_table):
            in_table = True
            continue
        if _RULE.fullmatch(line) or _REFERENCE.fullmatch(line):
            close()
            continue
        if line.lstrip().startswith("|") or in_table or \
                ("|" in line and "|" in following and
                 _TABLE_RULE.fullmatch(following)):
            close()
            cells = [_inline(cell) for cell in _cells(line)]
            out.append(", ".join(cell for cell in cells if cell))
            continue
        mark = _BLOCK_MARK.match(line)
        line = line[mark.end():] if mark else line
        if _HEADING.match(line):
            close()
            out.append(_inline(_HEADING_CLOSE.sub("", _HEADING.sub("",
                                                                   line))))
            continue
        # A list item starts anew; a quote's next line goes on with it.
        if mark and mark.group(0).replace(">", "").strip():
            close()
        paragraph.append(line)
    close()
    return "\n".join(text for text in out if text)
