#!/usr/bin/env python3
"""Turns the default application lists of the text picker into C++."""
import json
import sys

ORDER = ["block", "not_block", "c_key", "disable_automation", "custom_cursor",
         "browser", "self_app", "disable_automation_rect"]


def quote(text):
    return json.dumps(text)  # a JSON string is a valid C++ literal for ASCII


def main(source, output):
    with open(source, encoding="utf-8") as f:
        lists = json.load(f)
    lines = ["// Generated from default_app_lists.json; do not edit.",
             '#include "text_marker/picker_config.h"',
             "namespace tavelin::text_marker {",
             "const std::vector<DefaultAppList>& default_app_lists() {",
             "  static const std::vector<DefaultAppList> lists = {"]
    for key in ORDER:
        names = ", ".join(quote(n) for n in lists[key])
        lines.append(f"    {{{quote(key)}, {{{names}}}}},")
    lines += ["  };", "  return lists;", "}",
              "const std::vector<DefaultTripleClick>& "
              "default_triple_click_titles() {",
              "  static const std::vector<DefaultTripleClick> titles = {"]
    for app, title in lists["disable_triple_click"]:
        lines.append(f"    {{{quote(app)}, {quote(title)}}},")
    lines += ["  };", "  return titles;", "}",
              "}  // namespace tavelin::text_marker", ""]
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
