#!/usr/bin/env python3
"""Links a shared library whose vtables and type information bind to itself.

Used as the library's linker launcher:

    link_local_types.py NM LIST [--exports USERS MAP] -- LINK...

-Bsymbolic-functions leaves every data symbol preemptible, and a C++ library
has thousands of them that are only vtables, VTTs and type information
(_ZTV, _ZTT, _ZTC, _ZTI, _ZTS): the compiler emits them with vague linkage,
so at every load the loader looks each one up through all the libraries of
the process before it finds the library's own copy. Which copy a library
uses does not matter for them: the C++ library compares type_info by its
name wherever the addresses differ (exceptions, dynamic_cast, typeid), and
a vtable only has to hold the right functions. They bind locally here.

Every other data symbol stays preemptible, as -Bsymbolic-functions keeps it:
the static locals of inline functions, templates' static members and inline
variables must remain one object across the libraries that each carry a
copy (singletons), and a program may take a copy of a library's object.
The linker's dynamic list names what stays preemptible and binds everything
else locally, so it is made from the data the link's own objects and
archives define, right before the link, and the launcher then runs the link
with it in place of -Bsymbolic-functions.

With --exports the library shows only what its users need (exported_names):
USERS lists, one a line, the objects and archives of the shipped libraries
that link it, and MAP receives the version script that keeps every other
symbol inside the library, where the linker drops what nothing inside
calls.
"""

import os
import re
import shlex
import subprocess
import sys

# nm's letters for defined data: initialised, zero-filled, read-only, small
# data, common, weak objects and GNU unique objects.
DATA_TYPES = set("DBRGSCVvu")
# Vtables, VTTs, construction vtables, type information and its names.
LOCAL_DATA = re.compile(r"_ZT[VTCIS]")
# nm's letters for data of vague linkage: weak objects and GNU unique
# objects (inline variables, static locals of inline functions, templates'
# static members), of which every library that uses them carries a copy.
VAGUE_DATA_TYPES = set("Vvu")
# The option the list replaces, as GCC's and clang's drivers are given it.
BINDING_OPTION = "-Bsymbolic-functions"
# A shared library the link names by its path (libz.so, libfoo.so.1.2).
SHARED_LIBRARY = re.compile(r"\.so(\.[0-9]+)*$")


def without_binding_option(link):
    """The link command without its -Bsymbolic-functions; None if it had none."""
    command, found, index = [], False, 0
    while index < len(link):
        arg = link[index]
        if arg == "-Wl," + BINDING_OPTION:
            found = True
        elif arg == "-Xlinker" and link[index + 1 : index + 2] == [BINDING_OPTION]:
            found = True
            index += 1
        else:
            command.append(arg)
        index += 1
    return command if found else None


def link_inputs(args):
    """The objects and archives of the link, response files read."""
    inputs = []
    for arg in args:
        if arg.startswith("@"):
            with open(arg[1:], encoding="utf-8") as response:
                inputs += link_inputs(shlex.split(response.read()))
        elif arg.endswith((".o", ".a")) and os.path.isfile(arg):
            inputs.append(arg)
    return inputs


def shared_inputs(args):
    """The shared libraries the link names by path, response files read; not
    the library it writes."""
    inputs, index = [], 0
    while index < len(args):
        arg = args[index]
        if arg == "-o":
            index += 1
        elif arg.startswith("@"):
            with open(arg[1:], encoding="utf-8") as response:
                inputs += shared_inputs(shlex.split(response.read()))
        elif SHARED_LIBRARY.search(arg) and os.path.isfile(arg):
            inputs.append(arg)
        index += 1
    return inputs


def listing(nm, files, *options):
    """(name, nm letter) of every symbol nm lists for the files."""
    if not files:
        return []
    out = subprocess.run(
        [nm, *options, "--portability", *files],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    symbols = []
    for line in out.splitlines():
        fields = line.split()
        # "name type value size"; archive members open with "archive[member]:".
        if len(fields) < 2 or fields[0].endswith(":"):
            continue
        symbols.append((fields[0], fields[1]))
    return symbols


def preemptible_data(nm, inputs):
    return {
        name
        for name, kind in listing(nm, inputs, "--defined-only", "--extern-only")
        if kind in DATA_TYPES and not LOCAL_DATA.match(name)
    }


def exported_names(nm, inputs, libraries, users):
    """What the shipped library shows: every name that its users or the
    libraries it links leave undefined and it defines, and every object of
    vague linkage that a library it links names too, so that the loader
    still makes one object of it in the process (a singleton of a header
    both use). Type information and vtables of its own stay inside: which
    copy a library uses does not matter."""
    defined = listing(nm, inputs, "--defined-only", "--extern-only")
    own = {name for name, _ in defined}
    needed = {name for name, _ in listing(nm, users, "--undefined-only")}
    linked = listing(nm, libraries, "--dynamic")
    needed |= {name for name, kind in linked if kind in "Uw"}
    vague = {
        name
        for name, kind in defined
        if kind in VAGUE_DATA_TYPES and not LOCAL_DATA.match(name)
    }
    return (needed & own) | (vague & {name for name, _ in linked})


def write_if_changed(path, text):
    """Rewritten only when it changes, so a relink leaves its time alone."""
    try:
        with open(path, encoding="utf-8") as old:
            if old.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


def main():
    args = sys.argv[1:]
    exports = None
    if len(args) >= 5 and args[2] == "--exports":
        exports = (args[3], args[4])
        args = args[:2] + args[5:]
    if len(args) < 4 or args[2] != "--":
        sys.exit("usage: link_local_types.py NM LIST [--exports USERS MAP] -- LINK...")
    nm, list_file, link = args[0], args[1], args[3:]
    command = without_binding_option(link)
    if command is None:
        # The build no longer asks for local binding: link as asked.
        os.execvp(link[0], link)
    inputs = link_inputs(link[1:])
    names = preemptible_data(nm, inputs)
    write_if_changed(
        list_file,
        "{\n" + "".join('  "%s";\n' % name for name in sorted(names)) + "};\n",
    )
    # GNU ld would add every data symbol to the list with
    # -Bsymbolic-functions (and -Bsymbolic would override it): the list takes
    # its place, at the end.
    command.append("-Wl,--dynamic-list=" + list_file)
    if exports:
        users_file, map_file = exports
        with open(users_file, encoding="utf-8") as users:
            user_inputs = [line.strip() for line in users if line.strip()]
        missing = [path for path in user_inputs if not os.path.isfile(path)]
        if not user_inputs or missing:
            sys.exit("link_local_types.py: missing user files in " + users_file)
        shown = exported_names(nm, inputs, shared_inputs(link[1:]), user_inputs)
        write_if_changed(
            map_file,
            "{\n  global:\n"
            + "".join('    "%s";\n' % name for name in sorted(shown))
            + "  local: *;\n};\n",
        )
        # A name that only an archive member the link leaves out defines is
        # no error: nothing calls it.
        command += ["-Wl,--version-script=" + map_file, "-Wl,--undefined-version"]
    os.execvp(command[0], command)


if __name__ == "__main__":
    main()
