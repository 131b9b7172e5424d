"""Which recorded user the service stand-in's roads start from.

  "first-run"  (the default, what scripts/run.sh serves) a person who has
               tried the application for a few days: a short history, two
               saved answers, two memories, one project with one file, and
               conversations that open with what was said in them
               (conversations/first_run_turns.json, read by chat_road.py).
  "tests"      the tests' user: lists long enough to page through (45
               favorites, memories and home drawer conversations), three
               projects whose knowledge base has a file of every status,
               and titles, names and memories holding markup as a user may
               type it, which the pages must show as text; its
               conversations open empty.

service_standin.py selects the set from --fixtures before any road is
imported; a test that imports the roads itself selects it first. The roads
seed their state when they are imported (or reloaded), so a selection made
afterwards changes nothing until then.
"""

import os

NAMES = ("first-run", "tests")
DEFAULT = "first-run"

_HERE = os.path.dirname(os.path.abspath(__file__))
_TESTS = os.path.join(os.path.dirname(os.path.dirname(_HERE)), "tests",
                      "fixtures", "service_standin")

settings = {"set": DEFAULT}


def select(name):
    if name not in NAMES:
        raise ValueError("no fixture set %r (%s)" % (name, ", ".join(NAMES)))
    settings["set"] = name


def tests():
    """Whether the tests' set is selected."""
    return settings["set"] == "tests"


def recorded(folder, name):
    """The recorded file `name` of the selected set: the stand-in's own
    folder/name for the first run, the tests' fixture of that name
    otherwise."""
    if tests():
        return os.path.join(_TESTS, name)
    return os.path.join(_HERE, folder, name)
