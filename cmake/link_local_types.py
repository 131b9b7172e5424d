#!/usr/bin/env python3
"""Links a shared library whose vtables and type information bind to itself.

Used as the library's linker launcher: link_local_types.py NM LIST -- LINK...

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
# The option the list replaces, as GCC's and clang's drivers are given it.
BINDING_OPTION = "-Bsymbolic-functions"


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


def preemptible_data(nm, inputs):
    if not inputs:
        return set()
    listing = subprocess.run(
        [nm, "--defined-only", "--extern-only", "--portability", *inputs],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    names = set()
    for line in listing.splitlines():
        fields = line.split()
        # "name type value size"; archive members open with "archive[member]:".
        if len(fields) < 2 or fields[0].endswith(":"):
            continue
        name, kind = fields[0], fields[1]
        if kind in DATA_TYPES and not LOCAL_DATA.match(name):
            names.add(name)
    return names


def main():
    if len(sys.argv) < 5 or sys.argv[3] != "--":
        sys.exit("usage: link_local_types.py NM LIST -- LINK COMMAND...")
    nm, list_file, link = sys.argv[1], sys.argv[2], sys.argv[4:]
    command = without_binding_option(link)
    if command is None:
        # The build no longer asks for local binding: link as asked.
        os.execvp(link[0], link)
    names = preemptible_data(nm, link_inputs(link[1:]))
    text = "{\n" + "".join('  "%s";\n' % name for name in sorted(names)) + "};\n"
    # Rewritten only when it changes, so a relink leaves its time alone.
    try:
        with open(list_file, encoding="utf-8") as old:
            same = old.read() == text
    except FileNotFoundError:
        same = False
    if not same:
        with open(list_file, "w", encoding="utf-8") as out:
            out.write(text)
    # GNU ld would add every data symbol to the list with
    # -Bsymbolic-functions (and -Bsymbolic would override it): the list takes
    # its place, at the end.
    command.append("-Wl,--dynamic-list=" + list_file)
    os.execvp(command[0], command)


if __name__ == "__main__":
    main()
