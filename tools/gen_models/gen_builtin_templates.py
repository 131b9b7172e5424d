"""Writes the built-in picture-edit template lists as C++ constants.

Input: idl/ai_pic_edit/builtin_templates.json, one compact JSON object whose
members are the language tags ("zh-CN", "zh-HK", "en-US") and whose values are
the lists as the server would send them, except that each "imageUrl" holds
only the name of the preview picture. With a preview base (an https address)
each name becomes <base>public/pro/<name>; without one the address is empty,
since the program has no picture host of its own.

The output header declares one constant per tag (the list's compact JSON text)
and keeps every byte of the texts, U+200B included.
"""

import json

PREVIEW_FOLDER = "public/pro/"
TAGS = (("zh-CN", "kBuiltinPicEditTemplatesZhCn"),
        ("zh-HK", "kBuiltinPicEditTemplatesZhHk"),
        ("en-US", "kBuiltinPicEditTemplatesEnUs"))


def _escape(data):
    out = []
    for b in data:
        c = chr(b)
        if 0x20 <= b < 0x7F and c not in '"\\?':
            out.append(c)
        else:
            out.append("\\%03o" % b)
    return "".join(out)


def _literal(text):
    data = text.encode("utf-8")
    lines = ['    "%s"' % _escape(data[i:i + 64]) for i in range(0, len(data), 64)]
    return "\n".join(lines) if lines else '    ""'


def _check_list(tag, value):
    if not isinstance(value, dict) or list(value) != ["imageTemplate", "textTemplate"]:
        raise ValueError(f"{tag}: imageTemplate and textTemplate, in that order")
    for key in ("imageTemplate", "textTemplate"):
        if not isinstance(value[key], list):
            raise ValueError(f"{tag}: {key} is not an array")
        for index, item in enumerate(value[key]):
            info = item.get("templateInfo") if isinstance(item, dict) else None
            if not isinstance(info, dict) or not isinstance(info.get("prompt"), str):
                raise ValueError(f"{tag}: {key}[{index}] has no templateInfo.prompt")


def _with_previews(value, base):
    for item in value["imageTemplate"]:
        info = item["templateInfo"]
        name = info.get("imageUrl", "")
        info["imageUrl"] = base + PREVIEW_FOLDER + name if base and name else ""
    return value


def header(source_text, preview_base, note):
    if preview_base and not preview_base.startswith("https://"):
        raise ValueError("the preview base must be an https address")
    if preview_base and not preview_base.endswith("/"):
        preview_base += "/"
    lists = json.loads(source_text)
    if not isinstance(lists, dict) or sorted(lists) != sorted(t for t, _ in TAGS):
        raise ValueError("members must be exactly " + ", ".join(t for t, _ in TAGS))
    parts = [note,
             "// The built-in picture-edit template lists, one compact JSON text per\n"
             "// interface language.\n",
             "#pragma once\n\nnamespace kevda::ai_pic_edit {\n"]
    for tag, name in TAGS:
        _check_list(tag, lists[tag])
        text = json.dumps(_with_previews(lists[tag], preview_base),
                          ensure_ascii=False, separators=(",", ":"))
        parts.append(f"\n// {tag}\ninline constexpr char {name}[] =\n{_literal(text)};\n")
    parts.append("\n}  // namespace kevda::ai_pic_edit\n")
    return "".join(parts)
