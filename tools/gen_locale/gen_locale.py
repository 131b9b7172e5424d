#!/usr/bin/env python3
"""Turns idl/locale/locale_tables.txt into the locale matcher's C++ tables.

Usage: gen_locale.py --input FILE --out DIR

Output, in --out:
  locale_tables.cc             the script codes, the likely-script table, the
                               parent tables of each script and the
                               representative set, each sorted by key
  locale_tables_golden_test.cc every row of the input checked against the
                               lookups of kevda/framework/mvvm/locale

Packed locale: bits 31-16 the language, bits 15-0 the region. A two-letter
text is its two ASCII bytes; a three-letter language or three-digit region
takes the three-letter form: with first, second and third counted from 'a'
(or '0'), high byte 0x80 | third << 2 | second >> 3, low byte
(second & 7) << 5 | first. The input is refused (nothing is written) on a
malformed row, an unknown script, a key given twice, a parent in another
language (for a key with a region), a parent cycle, or a parent chain longer than the matcher's
buffer.
"""

import argparse
import os
import re
import sys

# The matcher walks parent chains in a fixed buffer of this many values
# (kMaxParentChainLength in locale_data.h).
MAX_CHAIN = 4

_LANG = re.compile(r'^[a-z]{2,3}$')
_REGION = re.compile(r'^([A-Z]{2}|[0-9]{3})$')
_SCRIPT = re.compile(r'^[A-Za-z~]{4}$')


class TableError(Exception):
    pass


def pack_half(text, base):
    if len(text) == 2:
        return (ord(text[0]) << 8) | ord(text[1])
    first, second, third = (ord(c) - ord(base) for c in text)
    high = 0x80 | (third << 2) | (second >> 3)
    low = ((second & 7) << 5) | first
    return (high << 8) | low


def split_tag(tag, where):
    parts = tag.split('-')
    if len(parts) > 2 or not _LANG.match(parts[0]):
        raise TableError('%s: bad tag %r' % (where, tag))
    if len(parts) == 2 and not _REGION.match(parts[1]):
        raise TableError('%s: bad region in %r' % (where, tag))
    return parts[0], parts[1] if len(parts) == 2 else ''


def pack(tag, where):
    language, region = split_tag(tag, where)
    value = pack_half(language, 'a') << 16
    if region:
        value |= pack_half(region, 'a' if region[0].isalpha() else '0')
    return value


def script_key(script):
    value = 0
    for c in script:
        value = (value << 8) | ord(c)
    return value


def read_tables(path):
    scripts = None
    likely = {}            # packed -> (script, tag)
    parents = {}           # script -> {packed: (packed parent, child, parent)}
    parent_order = []      # scripts in first-seen order
    representative = {}    # key -> (script, tag)
    with open(path, encoding='utf-8') as f:
        for number, raw in enumerate(f, 1):
            where = '%s:%d' % (os.path.basename(path), number)
            line = raw.split('#', 1)[0].split()
            if not line:
                continue
            kind, args = line[0], line[1:]
            if kind == 'scripts':
                if scripts is not None:
                    raise TableError('%s: scripts given twice' % where)
                for s in args:
                    if not _SCRIPT.match(s):
                        raise TableError('%s: bad script %r' % (where, s))
                if len(set(args)) != len(args) or len(args) > 255:
                    raise TableError('%s: duplicate script codes or too many' % where)
                scripts = args
                continue
            if scripts is None:
                raise TableError('%s: rows before the scripts row' % where)
            if not args or not _SCRIPT.match(args[0]):
                raise TableError('%s: bad row' % where)
            script = args[0]
            if kind == 'likely' and len(args) == 2:
                if script not in scripts:
                    raise TableError('%s: unknown script %r' % (where, script))
                key = pack(args[1], where)
                if key in likely:
                    raise TableError('%s: %s given twice' % (where, args[1]))
                likely[key] = (script, args[1])
            elif kind == 'parent' and len(args) == 3:
                child, parent = args[1], args[2]
                # The walk ends at the language alone, which every chain of
                # the same language shares; a language-only key is never
                # looked up, so it alone may name another language.
                child_language, child_region = split_tag(child, where)
                if child_region and child_language != split_tag(parent, where)[0]:
                    raise TableError('%s: %s and its parent %s differ in language'
                                     % (where, child, parent))
                if script not in parents:
                    parents[script] = {}
                    parent_order.append(script)
                key = pack(child, where)
                if key in parents[script]:
                    raise TableError('%s: parent of %s given twice' % (where, child))
                parents[script][key] = (pack(parent, where), child, parent)
            elif kind == 'representative' and len(args) == 2:
                language, region = split_tag(args[1], where)
                if not region:
                    raise TableError('%s: representative %s has no region' % (where, args[1]))
                key = (pack(args[1], where) << 32) | script_key(script)
                if key in representative:
                    raise TableError('%s: %s %s given twice' % (where, script, args[1]))
                representative[key] = (script, args[1])
            else:
                raise TableError('%s: unknown or malformed row %r' % (where, kind))
    if scripts is None:
        raise TableError('no scripts row')
    return scripts, likely, parents, parent_order, representative


def chain_length(packed, table):
    """Values visited from packed to the language alone, as the matcher walks."""
    seen = [packed]
    while packed & 0xFFFF:
        packed = table[packed][0] if packed in table else packed & 0xFFFF0000
        if packed in seen:
            raise TableError('parent cycle through 0x%08X' % packed)
        seen.append(packed)
    return len(seen)


def check_chains(parents):
    deepest = 0
    for script, table in parents.items():
        for key in table:
            if not key & 0xFFFF:
                continue
            deepest = max(deepest, chain_length(key, table))
    if deepest > MAX_CHAIN:
        raise TableError('a parent chain of %d values exceeds the buffer of %d'
                         % (deepest, MAX_CHAIN))
    return deepest


HEADER = '// Generated by tools/gen_locale/gen_locale.py from idl/locale/locale_tables.txt.\n' \
         '// Do not edit.\n'


def c_str(text):
    return '"' + text.replace('\\', '\\\\').replace('"', '\\"') + '"'


def emit_tables(scripts, likely, parents, parent_order, representative, deepest):
    out = [HEADER, '#include "kevda/framework/mvvm/locale/locale_data.h"',
           '#include "kevda/framework/mvvm/locale/locale_tables.h"', '',
           'namespace kevda::locale_data {', '']
    out.append('static_assert(kMaxParentChainLength >= %d, "a parent chain outgrows the '
               'matcher\'s buffer");' % deepest)
    out.append('')
    out.append('const char kScriptCodes[][5] = {')
    for i in range(0, len(scripts), 8):
        out.append('    ' + ' '.join(c_str(s) + ',' for s in scripts[i:i + 8]))
    out.append('};')
    out.append('const size_t kScriptCodeCount = %d;' % len(scripts))
    out.append('')
    out.append('const LikelyScriptEntry kLikelyScripts[] = {')
    for key in sorted(likely):
        script, tag = likely[key]
        out.append('    {0x%08Xu, %d},  // %s %s' % (key, scripts.index(script), tag, script))
    out.append('};')
    out.append('const size_t kLikelyScriptCount = %d;' % len(likely))
    out.append('')
    for script in parent_order:
        table = parents[script]
        out.append('static const ParentEntry k%sParents[] = {' % ident(script))
        for key in sorted(table):
            value, child, parent = table[key]
            out.append('    {0x%08Xu, 0x%08Xu},  // %s -> %s' % (key, value, child, parent))
        out.append('};')
    out.append('const ScriptParents kScriptParents[] = {')
    for script in parent_order:
        out.append('    {%s, k%sParents, %d},' % (c_str(script), ident(script), len(parents[script])))
    out.append('};')
    out.append('const size_t kScriptParentsCount = %d;' % len(parent_order))
    out.append('')
    out.append('const uint64_t kRepresentativeLocales[] = {')
    for key in sorted(representative):
        script, tag = representative[key]
        out.append('    0x%016Xull,  // %s %s' % (key, tag, script))
    out.append('};')
    out.append('const size_t kRepresentativeLocaleCount = %d;' % len(representative))
    out.append('')
    out.append('}  // namespace kevda::locale_data')
    return '\n'.join(out) + '\n'


def ident(script):
    return ''.join(c if c.isalnum() else '_' for c in script)


def emit_golden_test(scripts, likely, parents, parent_order, representative):
    likely_rows = []
    for key in sorted(likely):
        script, tag = likely[key]
        language, region = split_tag(tag, tag)
        # Only two-letter languages with two-letter regions are reachable from
        # a Locale's texts; the others must stay out of reach.
        reachable = len(language) == 2 and (not region or len(region) == 2)
        likely_rows.append('      {%s, %s, %s, %s},' % (
            c_str(language), c_str(region), c_str(script), 'true' if reachable else 'false'))
    parent_rows = []
    for script in parent_order:
        for key in sorted(parents[script]):
            value, child, parent = parents[script][key]
            parent_rows.append('      {%s, 0x%08Xu, 0x%08Xu},  // %s -> %s' % (
                c_str(script), key, value, child, parent))
    rep_rows = []
    for key in sorted(representative):
        script, tag = representative[key]
        language, region = split_tag(tag, tag)
        reachable = len(language) == 2 and len(region) == 2
        rep_rows.append('      {%s, %s, %s, %s},' % (
            c_str(language), c_str(region), c_str(script), 'true' if reachable else 'false'))
    src = GOLDEN_TEMPLATE
    src = src.replace('@LIKELY@', '\n'.join(likely_rows))
    src = src.replace('@PARENTS@', '\n'.join(parent_rows))
    src = src.replace('@REPRESENTATIVE@', '\n'.join(rep_rows))
    src = src.replace('@SCRIPT_COUNT@', str(len(scripts)))
    return HEADER + src


GOLDEN_TEMPLATE = r'''// Every row of idl/locale/locale_tables.txt, checked against the lookups that
// the C++ code answers from the generated tables.
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "kevda/framework/mvvm/locale/locale_data.h"
#include "kevda/framework/mvvm/locale/locale_tables.h"

namespace kevda::locale_data {
namespace {

TEST(LocaleTablesGoldenTest, LikelyScriptRowsAreFoundThroughTheirTexts) {
  struct Row {
    const char* language;
    const char* region;
    const char* script;
    bool reachable;
  };
  static const Row kRows[] = {
@LIKELY@
  };
  ASSERT_EQ(std::size(kRows), kLikelyScriptCount);
  ASSERT_EQ(kScriptCodeCount, @SCRIPT_COUNT@u);
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.language) + "-" + row.region);
    if (row.reachable) {
      EXPECT_EQ(ScriptText(ComputeScript(row.language, row.region)), row.script);
    }
  }
}

TEST(LocaleTablesGoldenTest, ParentRowsAreFoundUnderTheirScript) {
  struct Row {
    const char* script;
    uint32_t child;
    uint32_t parent;
  };
  static const Row kRows[] = {
@PARENTS@
  };
  size_t total = 0;
  for (size_t i = 0; i < kScriptParentsCount; ++i)
    total += kScriptParents[i].count;
  ASSERT_EQ(std::size(kRows), total);
  for (const Row& row : kRows) {
    SCOPED_TRACE(testing::Message() << row.script << " 0x" << std::hex << row.child);
    // A language-only key is answered before the tables are consulted.
    uint32_t expected = (row.child & 0xFFFFu) ? row.parent : 0u;
    EXPECT_EQ(FindParent(row.child, row.script), expected);
  }
}

TEST(LocaleTablesGoldenTest, RepresentativeRowsHoldForTheirScriptOnly) {
  struct Row {
    const char* language;
    const char* region;
    const char* script;
    bool reachable;
  };
  static const Row kRows[] = {
@REPRESENTATIVE@
  };
  ASSERT_EQ(std::size(kRows), kRepresentativeLocaleCount);
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.language) + "-" + row.region + " " + row.script);
    if (row.reachable) {
      EXPECT_TRUE(IsRepresentative(PackLocale(row.language, row.region), row.script));
      EXPECT_FALSE(IsRepresentative(PackLocale(row.language, row.region), ""));
    }
  }
}

}  // namespace
}  // namespace kevda::locale_data
'''


def write(path, text):
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--input', required=True)
    parser.add_argument('--out', required=True)
    args = parser.parse_args()
    try:
        scripts, likely, parents, parent_order, representative = read_tables(args.input)
        deepest = check_chains(parents)
    except (TableError, OSError) as e:
        print('gen_locale: %s' % e, file=sys.stderr)
        return 1
    os.makedirs(args.out, exist_ok=True)
    write(os.path.join(args.out, 'locale_tables.cc'),
                     emit_tables(scripts, likely, parents, parent_order, representative, deepest))
    write(os.path.join(args.out, 'locale_tables_golden_test.cc'),
                     emit_golden_test(scripts, likely, parents, parent_order, representative))
    return 0


if __name__ == '__main__':
    sys.exit(main())
