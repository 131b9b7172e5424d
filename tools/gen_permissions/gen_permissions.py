#!/usr/bin/env python3
"""Turns the permission tables under idl/permissions into C++.

Usage: gen_permissions.py --idl DIR --out DIR

Input (see idl/permissions/README.md for the format):
  DIR/manifests/*.json       one plugin permission manifest per file
  DIR/builtin_capability.json  the built-in capability's grants and the
                             command table they must resolve to

Output, in --out:
  catalogue_<stem>.cc        the raw tables of one manifest (<stem> is the
                             manifest file's stem, '-' turned into '_')
  catalogue_index.cc         every manifest in byte-wise plugin-key order
  builtin_capability.cc      the built-in allowed-command table
  permission_catalogue_golden_test.cc
                             counts and sample entries of every table, checked
                             against the catalogue that the C++ code builds

The generator applies the per-command naming rule, expands the row templates,
copies scope values named by "scope_allow_from", checks that every group
member and every grant resolves, and fails when the built-in grants do not
resolve to exactly the expected command table. Nothing is written then.
"""

import argparse
import json
import os
import re
import sys

_IDENT = re.compile(r'^[a-z0-9]+(-[a-z0-9]+)*$')
_PLUGIN_KEY = re.compile(r'^(core:)?[a-z0-9]+(-[a-z0-9]+)*$|^core$')
_COMMAND = re.compile(r'^[a-z0-9]+(_[a-z0-9]+)*$')


class TableError(Exception):
    pass


def fail(msg):
    raise TableError(msg)


# ---------------------------------------------------------------------------
# Naming rule


def command_key(plugin_key, command):
    part = plugin_key[len('core:'):] if plugin_key.startswith('core:') else plugin_key
    return 'plugin:%s|%s' % (part, command)


def per_command_permissions(command, allowed):
    hyphenated = command.replace('_', '-')
    return [
        {'identifier': 'allow-' + hyphenated,
         'description': 'Enables the %s command without any pre-configured scope.' % command,
         'allowed_commands': list(allowed), 'denied_commands': []},
        {'identifier': 'deny-' + hyphenated,
         'description': 'Denies the %s command without any pre-configured scope.' % command,
         'allowed_commands': [], 'denied_commands': [command]},
    ]


def substitute(value, row):
    if isinstance(value, str):
        for k, v in row.items():
            value = value.replace('<%s>' % k, v)
        return value
    if isinstance(value, list):
        return [substitute(x, row) for x in value]
    if isinstance(value, dict):
        return {k: substitute(v, row) for k, v in value.items()}
    return value


# ---------------------------------------------------------------------------
# Loading


_PERMISSION_KEYS = {'identifier', 'description', 'allowed_commands', 'denied_commands',
                    'scope_allow', 'scope_deny', 'platforms', 'scope_allow_from'}
_MANIFEST_KEYS = {'plugin', 'default_group', 'commands', 'allowed_commands_override',
                  'permissions', 'groups', 'scope_schema', 'expansions'}


def load_manifest(path):
    with open(path, encoding='utf-8') as f:
        raw = json.load(f)
    where = os.path.basename(path)
    unknown = set(raw) - _MANIFEST_KEYS
    if unknown:
        fail('%s: unknown keys %s' % (where, sorted(unknown)))
    key = raw.get('plugin')
    if not isinstance(key, str) or not _PLUGIN_KEY.match(key):
        fail('%s: bad plugin key %r' % (where, key))

    commands = raw.get('commands', [])
    overrides = raw.get('allowed_commands_override', {})
    for c in commands:
        if not _COMMAND.match(c):
            fail('%s: bad command name %r' % (where, c))
    if len(set(commands)) != len(commands):
        fail('%s: a command is listed twice' % where)
    for c in overrides:
        if c not in commands:
            fail('%s: override for unknown command %r' % (where, c))

    permissions = []
    for c in commands:
        permissions += per_command_permissions(c, overrides.get(c, [c]))
    permissions += raw.get('permissions', [])
    groups = list(raw.get('groups', []))
    for exp in raw.get('expansions', []):
        for row in exp['rows']:
            permissions += substitute(exp.get('permissions', []), row)
            groups += substitute(exp.get('groups', []), row)

    by_id = {}
    for p in permissions:
        unknown = set(p) - _PERMISSION_KEYS
        if unknown:
            fail('%s: permission %r has unknown keys %s' % (where, p.get('identifier'), sorted(unknown)))
        ident = p['identifier']
        if not _IDENT.match(ident):
            fail('%s: bad identifier %r' % (where, ident))
        if ident in by_id:
            fail('%s: permission %r defined twice' % (where, ident))
        p.setdefault('allowed_commands', [])
        p.setdefault('denied_commands', [])
        by_id[ident] = p
    for p in permissions:
        source = p.pop('scope_allow_from', None)
        if source is not None:
            if source not in by_id or 'scope_allow' not in by_id[source]:
                fail('%s: %r takes scope values from %r, which has none' % (where, p['identifier'], source))
            p['scope_allow'] = list(p.get('scope_allow', [])) + by_id[source]['scope_allow']

    group_ids = {}
    for g in groups:
        ident = g['identifier']
        if not _IDENT.match(ident) or ident == 'default':
            fail('%s: bad group identifier %r' % (where, ident))
        if ident in group_ids or ident in by_id:
            fail('%s: group %r clashes with another entry' % (where, ident))
        group_ids[ident] = g

    default = raw.get('default_group')
    if default is not None:
        default = {'identifier': 'default', 'description': default['description'],
                   'members': list(default['members'])}
    schema = raw.get('scope_schema')
    return {
        'key': key,
        'stem': os.path.splitext(os.path.basename(path))[0].replace('-', '_'),
        'default_group': default,
        'permissions': sorted(permissions, key=lambda p: p['identifier'].encode()),
        'groups': sorted(groups, key=lambda g: g['identifier'].encode()),
        'scope_schema': schema,
    }


# ---------------------------------------------------------------------------
# Resolution (the same rule as PermissionCatalogue::Resolve)


def split_qualified(name):
    i = name.rfind(':')
    if i <= 0:
        return None
    return name[:i], name[i + 1:]


def resolve(catalogue, name, seen=None):
    """The permissions that a qualified name reaches, as (plugin key, entry)."""
    seen = set() if seen is None else seen
    parts = split_qualified(name)
    if parts is None or parts[0] not in catalogue:
        fail('%r does not resolve' % name)
    plugin, ident = parts
    m = catalogue[plugin]
    if (plugin, ident) in seen:
        return []
    seen.add((plugin, ident))
    if ident == 'default':
        if m['default_group'] is None:
            fail('%r does not resolve: no default group' % name)
        group = m['default_group']
    else:
        perm = next((p for p in m['permissions'] if p['identifier'] == ident), None)
        if perm is not None:
            return [(plugin, perm)]
        group = next((g for g in m['groups'] if g['identifier'] == ident), None)
        if group is None:
            fail('%r does not resolve' % name)
    out = []
    for member in group['members']:
        qualified = member if ':' in member else '%s:%s' % (plugin, member)
        out += resolve(catalogue, qualified, seen)
    return out


def check_catalogue(catalogue):
    for key, m in catalogue.items():
        groups = list(m['groups']) + ([m['default_group']] if m['default_group'] else [])
        for g in groups:
            resolve(catalogue, '%s:%s' % (key, g['identifier']))


def resolve_builtin(catalogue, builtin):
    table = {}
    for grant in builtin['grants']:
        for name in grant['permissions']:
            for plugin, perm in resolve(catalogue, name):
                if perm['denied_commands']:
                    fail('built-in grant %r denies commands' % name)
                for c in perm['allowed_commands']:
                    windows = table.setdefault(command_key(plugin, c), [])
                    windows += [w for w in grant['windows'] if w not in windows]
    expected = set()
    for part, commands in builtin['expected_commands'].items():
        expected |= {'plugin:%s|%s' % (part, c) for c in commands}
    if set(table) != expected:
        fail('built-in grants resolve to a different table: extra %s, missing %s'
             % (sorted(set(table) - expected), sorted(expected - set(table))))
    return dict(sorted(table.items(), key=lambda kv: kv[0].encode()))


# ---------------------------------------------------------------------------
# C++ output


def c_str(s):
    if s is None:
        return 'nullptr'
    out = []
    for b in s.encode('utf-8'):
        c = chr(b)
        if 0x20 <= b < 0x7F and c not in '"\\?':
            out.append(c)
        elif c == '\n':
            out.append('\\n')
        else:
            out.append('\\%03o' % b)
    return '"%s"' % ''.join(out)


def json_text(v):
    return json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False)


HEADER = '// Generated by tools/gen_permissions/gen_permissions.py. Do not edit.\n'


def emit_manifest(m):
    names = []

    def take(lst):
        begin = len(names)
        names.extend(lst)
        return begin, len(lst)

    perm_rows = []
    for p in m['permissions']:
        ab, ac = take(p['allowed_commands'])
        db, dc = take(p['denied_commands'])
        scope_allow = json_text(p['scope_allow']) if 'scope_allow' in p else None
        scope_deny = json_text(p['scope_deny']) if 'scope_deny' in p else None
        platforms = json_text(p['platforms']) if 'platforms' in p else None
        perm_rows.append('    {%s,\n     %s,\n     %d, %d, %d, %d,\n     %s, %s, %s},' % (
            c_str(p['identifier']), c_str(p.get('description')), ab, ac, db, dc,
            c_str(scope_allow), c_str(scope_deny), c_str(platforms)))
    group_rows = []
    for g in m['groups']:
        b, c = take(g['members'])
        group_rows.append('    {%s,\n     %s,\n     %d, %d},' % (
            c_str(g['identifier']), c_str(g['description']), b, c))
    d = m['default_group']
    if d:
        db, dc = take(d['members'])

    sym = 'kManifest_' + m['stem']
    out = [HEADER, '#include "config/internal/catalogue_raw.h"', '',
           'namespace tavelin::config::internal {', '', 'namespace {', '']
    out.append('constexpr const char* kNames[] = {')
    out += ['    %s,' % c_str(n) for n in names] or ['    nullptr,']
    out.append('};')
    out.append('')
    if perm_rows:
        out.append('constexpr RawPermission kPermissions[] = {')
        out += perm_rows
        out.append('};')
        out.append('')
    if group_rows:
        out.append('constexpr RawGroup kGroups[] = {')
        out += group_rows
        out.append('};')
        out.append('')
    out.append('}  // namespace')
    out.append('')
    out.append('extern const RawManifest %s;' % sym)
    out.append('const RawManifest %s = {' % sym)
    out.append('    %s,' % c_str(m['key']))
    if d:
        out.append('    true, %s, %d, %d,' % (c_str(d['description']), db, dc))
    else:
        out.append('    false, nullptr, 0, 0,')
    out.append('    kNames,')
    out.append('    %s, %d,' % ('kPermissions' if perm_rows else 'nullptr', len(perm_rows)))
    out.append('    %s, %d,' % ('kGroups' if group_rows else 'nullptr', len(group_rows)))
    out.append('    %s,' % c_str(json_text(m['scope_schema']) if m['scope_schema'] is not None else None))
    out.append('};')
    out.append('')
    out.append('}  // namespace tavelin::config::internal')
    return '\n'.join(out) + '\n'


def emit_index(manifests):
    out = [HEADER, '#include "config/internal/catalogue_raw.h"', '',
           'namespace tavelin::config::internal {', '']
    for m in manifests:
        out.append('extern const RawManifest kManifest_%s;' % m['stem'])
    out += ['', 'namespace {', '', '// Byte-wise order of the plugin keys.',
            'constexpr const RawManifest* kManifests[] = {']
    out += ['    &kManifest_%s,' % m['stem'] for m in manifests]
    out += ['};', '', '}  // namespace', '',
            'std::span<const RawManifest* const> RawManifests() {',
            '  return kManifests;', '}', '', '}  // namespace tavelin::config::internal']
    return '\n'.join(out) + '\n'


def emit_builtin(table):
    windows = []
    rows = []
    for key, ws in table.items():
        rows.append('    {%s, %d, %d},' % (c_str(key), len(windows), len(ws)))
        windows += ws
    out = [HEADER, '#include "config/internal/catalogue_raw.h"', '',
           'namespace tavelin::config::internal {', '', 'namespace {', '',
           'constexpr const char* kWindows[] = {']
    out += ['    %s,' % c_str(w) for w in windows]
    out += ['};', '', '// Byte-wise order of the command keys.',
            'constexpr RawAllowedCommand kCommands[] = {']
    out += rows
    out += ['};', '', '}  // namespace', '',
            'RawBuiltinCapability RawBuiltin() {',
            '  return {kCommands, kWindows};', '}', '',
            '}  // namespace tavelin::config::internal']
    return '\n'.join(out) + '\n'


def emit_golden_test(manifests, table):
    rows = []
    samples = []
    for m in manifests:
        perms = m['permissions']
        d = m['default_group']
        rows.append('      {%s, %d, %d, %d, %s, %s, %s},' % (
            c_str(m['key']), len(perms), len(m['groups']),
            len(d['members']) if d else -1,
            'true' if m['scope_schema'] is not None else 'false',
            c_str(perms[0]['identifier'] if perms else ''),
            c_str(perms[-1]['identifier'] if perms else '')))
        picks = []
        if perms:
            picks.append(perms[len(perms) // 2])
            richest = max(perms, key=lambda p: (len(p['allowed_commands']) + len(p.get('scope_allow', [])),
                                                p['identifier']))
            if richest is not picks[0]:
                picks.append(richest)
        for p in picks:
            samples.append('      {%s, %s, %s, %s, %s},' % (
                c_str(m['key']), c_str(p['identifier']),
                c_str(','.join(p['allowed_commands'])), c_str(','.join(p['denied_commands'])),
                c_str(json_text(p['scope_allow']) if 'scope_allow' in p else '')))
        for g in m['groups'][:1] + m['groups'][-1:] if m['groups'] else []:
            samples.append('      {%s, %s, %s, nullptr, nullptr},' % (
                c_str(m['key']), c_str('group:' + g['identifier']), c_str(','.join(g['members']))))
        if d:
            samples.append('      {%s, %s, %s, nullptr, nullptr},' % (
                c_str(m['key']), c_str('group:default'), c_str(','.join(d['members']))))
    builtin_rows = ['      {%s, %s},' % (c_str(k), c_str(','.join(ws))) for k, ws in table.items()]
    src = GOLDEN_TEMPLATE
    src = src.replace('@MANIFESTS@', '\n'.join(rows))
    src = src.replace('@SAMPLES@', '\n'.join(samples))
    src = src.replace('@BUILTIN@', '\n'.join(builtin_rows))
    src = src.replace('@MANIFEST_COUNT@', str(len(manifests)))
    return HEADER + src


GOLDEN_TEMPLATE = r'''// What the tables under idl/permissions say, checked against the catalogue and
// the built-in table that the C++ code builds from the generated data.
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "config/command_authority.h"
#include "config/permission_catalogue.h"

namespace tavelin::config {
namespace {

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty())
      out += ',';
    out += item;
  }
  return out;
}

TEST(PermissionCatalogueGoldenTest, ManifestsMatchTheTables) {
  struct Golden {
    const char* key;
    size_t permissions;
    size_t groups;
    int default_members;  // -1: no default group
    bool scope_schema;
    const char* first_permission;
    const char* last_permission;
  };
  static const Golden kGolden[] = {
@MANIFESTS@
  };
  const PermissionCatalogue catalogue = BuildPermissionCatalogue();
  ASSERT_EQ(catalogue.manifests().size(), @MANIFEST_COUNT@u);
  size_t index = 0;
  for (const auto& [key, manifest] : catalogue.manifests()) {
    const Golden& golden = kGolden[index++];
    SCOPED_TRACE(golden.key);
    EXPECT_EQ(key, golden.key);
    EXPECT_EQ(manifest.permissions.size(), golden.permissions);
    EXPECT_EQ(manifest.groups.size(), golden.groups);
    if (golden.default_members < 0) {
      EXPECT_FALSE(manifest.default_group.has_value());
    } else {
      ASSERT_TRUE(manifest.default_group.has_value());
      EXPECT_EQ(manifest.default_group->members.size(),
                static_cast<size_t>(golden.default_members));
    }
    EXPECT_EQ(manifest.scope_schema.has_value(), golden.scope_schema);
    if (!manifest.permissions.empty()) {
      EXPECT_EQ(manifest.permissions.begin()->first, golden.first_permission);
      EXPECT_EQ(manifest.permissions.rbegin()->first, golden.last_permission);
    }
  }
}

TEST(PermissionCatalogueGoldenTest, SampleEntriesMatchTheTables) {
  struct Sample {
    const char* key;
    const char* identifier;  // "group:<id>" for a group
    const char* allowed;     // members, for a group
    const char* denied;
    const char* scope_allow;  // compact JSON; "" when absent
  };
  static const Sample kSamples[] = {
@SAMPLES@
  };
  const PermissionCatalogue catalogue = BuildPermissionCatalogue();
  for (const Sample& sample : kSamples) {
    SCOPED_TRACE(std::string(sample.key) + " " + sample.identifier);
    const PluginPermissionManifest* manifest = catalogue.Find(sample.key);
    ASSERT_NE(manifest, nullptr);
    const std::string id = sample.identifier;
    if (id.rfind("group:", 0) == 0) {
      const std::string group_id = id.substr(6);
      const PermissionGroup* group = nullptr;
      if (group_id == "default") {
        ASSERT_TRUE(manifest->default_group.has_value());
        group = &*manifest->default_group;
      } else {
        auto it = manifest->groups.find(group_id);
        ASSERT_NE(it, manifest->groups.end());
        group = &it->second;
      }
      EXPECT_EQ(group->identifier, group_id);
      EXPECT_EQ(Join(group->members), sample.allowed);
      continue;
    }
    auto it = manifest->permissions.find(id);
    ASSERT_NE(it, manifest->permissions.end());
    const PermissionEntry& entry = it->second;
    EXPECT_EQ(entry.identifier, id);
    EXPECT_EQ(Join(entry.allowed_commands), sample.allowed);
    EXPECT_EQ(Join(entry.denied_commands), sample.denied);
    if (*sample.scope_allow == '\0') {
      EXPECT_FALSE(entry.scope_allow.has_value());
    } else {
      ASSERT_TRUE(entry.scope_allow.has_value());
      base::json::JsonValue expected;
      ASSERT_EQ(expected.ParseFromJson(sample.scope_allow,
                                       std::char_traits<char>::length(sample.scope_allow)),
                0);
      ASSERT_EQ(entry.scope_allow->size(), expected.Size());
      for (size_t i = 0; i < expected.Size(); ++i)
        EXPECT_EQ((*entry.scope_allow)[i].ToCompactString(), expected[i].ToCompactString());
    }
  }
}

TEST(PermissionCatalogueGoldenTest, BuiltinTableMatchesTheGrants) {
  struct Row {
    const char* key;
    const char* windows;
  };
  static const Row kRows[] = {
@BUILTIN@
  };
  const AllowedCommandTable table = BuildBuiltinAllowedCommandTable();
  ASSERT_EQ(table.size(), std::size(kRows));
  size_t index = 0;
  for (const auto& [key, entries] : table) {
    const Row& row = kRows[index++];
    EXPECT_EQ(key, row.key);
    ASSERT_EQ(entries.size(), 1u) << key;
    std::vector<std::string> windows;
    for (const GlobPattern& pattern : entries[0].windows)
      windows.push_back(pattern.text());
    EXPECT_EQ(Join(windows), row.windows) << key;
  }
}

}  // namespace
}  // namespace tavelin::config
'''


def write_if_changed(path, text):
    try:
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                os.utime(path)
                return
    except FileNotFoundError:
        pass
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='utf-8', newline='\n') as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--idl', required=True)
    parser.add_argument('--out', required=True)
    args = parser.parse_args(argv)

    try:
        folder = os.path.join(args.idl, 'manifests')
        manifests = [load_manifest(os.path.join(folder, n))
                     for n in sorted(os.listdir(folder)) if n.endswith('.json')]
        manifests.sort(key=lambda m: m['key'].encode())
        catalogue = {}
        for m in manifests:
            if m['key'] in catalogue:
                fail('plugin key %r appears twice' % m['key'])
            catalogue[m['key']] = m
        check_catalogue(catalogue)
        with open(os.path.join(args.idl, 'builtin_capability.json'), encoding='utf-8') as f:
            table = resolve_builtin(catalogue, json.load(f))
    except (TableError, KeyError, ValueError) as e:
        print('gen_permissions: %s' % e, file=sys.stderr)
        return 1

    os.makedirs(args.out, exist_ok=True)
    for m in manifests:
        write_if_changed(os.path.join(args.out, 'catalogue_%s.cc' % m['stem']), emit_manifest(m))
    write_if_changed(os.path.join(args.out, 'catalogue_index.cc'), emit_index(manifests))
    write_if_changed(os.path.join(args.out, 'builtin_capability.cc'), emit_builtin(table))
    write_if_changed(os.path.join(args.out, 'permission_catalogue_golden_test.cc'),
                     emit_golden_test(manifests, table))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
