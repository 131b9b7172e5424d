#!/usr/bin/env python3
"""Holds kevda's includes to the order of its folders (kevda/layers.txt).

A folder is kevda/<top> (framework, util, net, ...) or, for the services,
kevda/services/<name>. The order file lists them lower first, one layer a
line; a file may include a header of its own folder or of a folder on an
earlier line, never of its own line's other folders or of a later one. Only
what ships is held to it: tests (*_test.cc), their helpers (*_for_test.h)
and benchmarks (*_bench.cc) may reach any folder.

No two folders include each other: the five pairs of services that did
were untied (analytics, common and the key-value stores by their
registration, now in the composition root; the agent skills and the quick
bar by a per-user store, now in util; the chat and parental verification
by the latter's listener, now its own; the chat and the conversations by
records and the replacement service, each now beside its user), so the
order file names no exception and the check takes none. Nor does anything
below the services include a service header: what the lower folders read
of a service is a small interface in kevda/framework/interfaces that the
service implements.

  kevda_layers.py [--root REPO] [--order FILE]   check; exit 1 on any fault
  kevda_layers.py --graph [--root REPO]          the folder-to-folder edges
                                                 and those that lie in cycles
"""

import argparse
import collections
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".cc")
# Folders of headers the build writes (from idl/ and from the .proto files);
# they include nothing of kevda's, so any layer may include them.
GENERATED = ("generated", "protocol")
# Test code, which may reach anything (it composes what it tests).
TEST_SUFFIXES = ("_test.cc", "_bench.cc", "_for_test.h")
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')
SECTION = re.compile(r"^\[(.+)\]$")


def folder_of(path):
    """The folder of a path under kevda/ ("kevda/util/x.h" -> "util")."""
    parts = path.split("/")
    if len(parts) < 3 or parts[0] != "kevda":
        return None
    if parts[1] == "services":
        return "services/" + parts[2] if len(parts) > 3 else None
    return parts[1]


def strip_block_comments(lines):
    """The lines with /* ... */ blanked, so that a commented-out include
    is not taken for one."""
    inside = False
    for line in lines:
        out = []
        i = 0
        while i < len(line):
            if inside:
                end = line.find("*/", i)
                if end < 0:
                    i = len(line)
                else:
                    inside = False
                    i = end + 2
            else:
                start = line.find("/*", i)
                comment = line.find("//", i)
                if start < 0 or (0 <= comment < start):
                    out.append(line[i:])
                    i = len(line)
                else:
                    out.append(line[i:start])
                    inside = True
                    i = start + 2
        yield "".join(out)


class Includes:
    """Every include of kevda's shipped files: (file, line, header)."""

    def __init__(self, root):
        self.items = []
        self.relative = []
        self.folders = set()
        base = os.path.join(root, "kevda")
        for directory, dirs, files in os.walk(base):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                if name.endswith(TEST_SUFFIXES):
                    continue
                path = os.path.relpath(os.path.join(directory, name), root)
                path = path.replace(os.sep, "/")
                folder = folder_of(path)
                if folder is None:
                    self.items.append((path, 0, None))
                    continue
                self.folders.add(folder)
                with open(os.path.join(root, path), errors="replace") as f:
                    lines = f.read().split("\n")
                for number, line in enumerate(strip_block_comments(lines), 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    header = match.group(1)
                    if header.startswith("kevda/"):
                        self.items.append((path, number, header))
                    elif header.startswith("../"):
                        self.relative.append((path, number, header))


class Order:
    def __init__(self, path):
        self.path = path
        self.rank = {}
        self.line_of = {}
        self.faults = []
        layer = 0
        with open(path) as f:
            lines = list(enumerate(f, 1))
        pending = ""
        for number, raw in lines:
            text = raw.split("#", 1)[0].strip()
            # A layer too long for one line goes on over the next ones,
            # each but the last ending in a backslash.
            if text.endswith("\\"):
                if not pending:
                    first = number
                pending += text[:-1] + " "
                continue
            if pending:
                number = first
            text, pending = (pending + text).strip(), ""
            if not text:
                continue
            where = "%s:%d" % (path, number)
            match = SECTION.match(text)
            if match:
                # The order is all the file says: no list of exceptions,
                # nothing let through.
                self.faults.append(
                    "%s: unknown section [%s]: the order file takes none"
                    % (where, match.group(1)))
                break
            for folder in text.split():
                if folder in self.rank:
                    self.faults.append(
                        "%s: %s is listed twice (also on line %d)"
                        % (where, folder, self.line_of[folder]))
                    continue
                self.rank[folder] = layer
                self.line_of[folder] = number
            layer += 1


def layer_text(order, folder):
    return "%s (%s:%d)" % (folder, order.path, order.line_of[folder])


def check(root, order_path):
    order = Order(order_path)
    faults = list(order.faults)
    includes = Includes(root)
    for path, _, header in includes.items:
        if header is None:
            faults.append(
                "%s: lies in no folder of the order (kevda/<folder>/ or "
                "kevda/services/<name>/)" % path)
    for path, number, header in includes.relative:
        faults.append(
            "%s:%d: includes \"%s\": name kevda's headers from the "
            "repository root (kevda/...), so that the order is checked"
            % (path, number, header))
    for folder in sorted(includes.folders - set(order.rank)):
        faults.append("%s: the folder %s is not in the order; add it to "
                      "its layer" % (order_path, folder))
    for folder in sorted(set(order.rank) - includes.folders):
        faults.append("%s:%d: the folder %s holds no shipped file; remove it"
                      % (order_path, order.line_of[folder], folder))
    for path, number, header in includes.items:
        if header is None:
            continue
        source, target = folder_of(path), folder_of(header)
        if target is None:
            faults.append("%s:%d: includes \"%s\", which lies in no folder "
                          "of the order" % (path, number, header))
            continue
        if source == target or target in GENERATED:
            continue
        if source not in order.rank or target not in order.rank:
            if target not in order.rank and target not in includes.folders:
                faults.append("%s:%d: includes \"%s\" of the folder %s, which "
                              "is not in the order" % (path, number, header,
                                                       target))
            continue
        if order.rank[target] < order.rank[source]:
            continue
        if order.rank[target] == order.rank[source]:
            rule = "the two share a layer and may not include each other"
        else:
            rule = "a layer may include only the layers on earlier lines"
        faults.append(
            "%s:%d: includes \"%s\": %s may not include %s: %s"
            % (path, number, header, layer_text(order, source),
               layer_text(order, target), rule))
    return faults


def strongly_connected(nodes, edges):
    """Tarjan's components, iteratively (the graph may be deep)."""
    adjacent = collections.defaultdict(list)
    for a, b in edges:
        adjacent[a].append(b)
    index, low, on_stack, stack, components = {}, {}, set(), [], []
    counter = 0
    for start in sorted(nodes):
        if start in index:
            continue
        work = [(start, iter(sorted(adjacent[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(adjacent[child]))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                components.append(sorted(component))
    return components


def graph(root):
    includes = Includes(root)
    counts = collections.Counter()
    for path, _, header in includes.items:
        if header is None:
            continue
        source, target = folder_of(path), folder_of(header)
        if target and source != target and target not in GENERATED:
            counts[(source, target)] += 1
    nodes = {n for edge in counts for n in edge}
    component_of = {}
    components = strongly_connected(nodes, list(counts))
    for i, component in enumerate(components):
        for member in component:
            component_of[member] = i
    inside = [e for e in counts if component_of[e[0]] == component_of[e[1]]]
    components = [c for c in components if len(c) > 1]
    print("%d folder-to-folder edges, %d of them in cycles"
          % (len(counts), len(inside)))
    for component in sorted(components, key=len, reverse=True):
        print("cycle through %d folders: %s"
              % (len(component), " ".join(component)))
    for a, b in sorted(counts):
        print("  %s -> %s  %d%s" % (a, b, counts[(a, b)],
                                    "  (in a cycle)" if (a, b) in inside
                                    else ""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(here)),
                        help="the repository (the folder that holds kevda/)")
    parser.add_argument("--order", help="the order file "
                        "(default: <root>/kevda/layers.txt)")
    parser.add_argument("--graph", action="store_true",
                        help="print the folder edges and the cycles")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    order_path = os.path.abspath(
        args.order or os.path.join(root, "kevda", "layers.txt"))
    # Named as the repository names it, where it lies inside.
    inside = os.path.relpath(order_path, root)
    if not inside.startswith(".."):
        order_path = inside
    os.chdir(root)
    if args.graph:
        graph(".")
        return 0
    faults = check(".", order_path)
    for fault in faults:
        print(fault)
    if faults:
        print("kevda layers: %d fault(s); the order is %s"
              % (len(faults), order_path))
        return 1
    print("kevda layers: every include follows %s" % order_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
