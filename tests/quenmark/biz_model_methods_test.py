#!/usr/bin/env python3
"""Every method of every business model, called by its number through the
exports (KEVDABizModelCall / KEVDABizModelAsyncCall) as a page calls it.

The numbers come from idl/models/biz_model_methods/*.json, checked first
against idl/models/registry.json and against the models that dispatch by
number. Then two host processes, one per phase, each started once:

- without services: the test host drops every business service before
  InitKevda (QuenmarkHostForTestWithoutBusinessServices) and counts the
  lookups, so that each model meets a missing service. Nothing may crash; a
  synchronous method that needs its service answers false; an asynchronous
  one takes the call and answers its failure (the table's, where the table
  gives it) exactly once, then lets go of the caller's context.
- with services, for the methods whose table lists their arguments: every
  value the one argument rule refuses (another type, out of width or range,
  empty, a required key left out or null). A synchronous call answers false;
  an asynchronous one answers the table's failure once and refuses the call.

Whether a method needs its service comes from its table; for a table that
does not say yet, from whether the call looked one up. A method whose table
lists no arguments is called with {} in the first phase and named in the
output as not yet covered by the second.

QUENMARK_HOST_LIB names the test host library.
"""
import ctypes
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MODELS = os.path.join(REPO, "idl", "models")
METHODS = os.path.join(MODELS, "biz_model_methods")
SOURCES = os.path.join(REPO, "quenmark", "models")

# The whole phase's answers arrive within this; a call that has neither
# answered nor let go of its context by then has dropped its callback.
SETTLE_SECONDS = 30
PHASE_SECONDS = 240

JSON_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)
RELEASE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
SECOND_INSTANCE = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_uint32)

# Faults this test finds in the models as they are, each with why it is one.
# (model, "sync|async <Method>", check) -> reason. A check is "no table" (a
# model that dispatches by number without a method table, method "*"),
# "missing service", or one of argument_cases (such as "wrong type of
# <key>", "missing <key>"). An entry whose check passes, or that names no
# check the tests make, fails the test, so that the table only shrinks.
NO_TABLE = "dispatches by number with no method table"
TRUE_WITHOUT_SERVICE = "answers true without its service, which is false"
# Methods that, as described, take a call with good arguments and let its
# callback go unanswered (model, "async <Method>") -> why.
LET_GO_WHEN_TAKEN = {
    ("kReddot", "async UnBindPath"):
        "ends a binding; only refused arguments are answered",
}
KNOWN_FAULTS = {
}


# ---- the tables -------------------------------------------------------------

def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def registry():
    return read_json(os.path.join(MODELS, "registry.json"))


def method_tables():
    """name -> table, for every file of the folder."""
    tables = {}
    for file_name in sorted(os.listdir(METHODS)):
        if file_name.endswith(".json"):
            tables[file_name[:-len(".json")]] = read_json(
                os.path.join(METHODS, file_name))
    return tables


def numbered_dispatch_classes():
    """The business-model classes whose own OnCall or OnAsyncCall picks the
    method by number, from the models' sources."""
    found = set()
    pattern = re.compile(r"\b(\w+BizModel)::On(?:Async)?Call\s*\(")
    for folder, _dirs, files in os.walk(SOURCES):
        for file_name in files:
            if (file_name.endswith(".cc")
                    and not file_name.endswith("_test.cc")):
                with open(os.path.join(folder, file_name),
                          encoding="utf-8") as f:
                    found.update(pattern.findall(f.read()))
    return found


def methods_of(table):
    """(kind, entry) for every numbered method of a table, holes left out."""
    for kind in ("sync", "async"):
        for entry in table.get(kind, []):
            if "name" in entry:
                yield kind, entry


# ---- arguments --------------------------------------------------------------

# What the one argument rule takes, by the table's type: the JSON kinds a
# value may have (an integer of any width is an integer; a double takes an
# integer too).
ACCEPTED_KINDS = {
    "int32": {"integer"}, "int64": {"integer"}, "uint32": {"integer"},
    "uint64": {"integer"}, "bits64": {"integer"}, "bool": {"bool"},
    "string": {"string"},
    "double": {"number", "integer"}, "object": {"map"}, "array": {"list"},
    "array<string>": {"list"},
}
WIDTHS = {"int32": (-2**31, 2**31 - 1), "int64": (-2**63, 2**63 - 1),
          "uint32": (0, 2**32 - 1), "uint64": (0, 2**64 - 1),
          # A 64-bit pattern: every integer that fits 64 bits, signed or not.
          "bits64": (-2**63, 2**64 - 1)}
# One value of every JSON kind; the first the type does not take is the
# wrong one sent.
OTHER_VALUES = ("not a number", 7, True, [1], {"k": "v"}, 0.5)


def json_kind(value):
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, int):
        return "integer"
    if isinstance(value, float):
        return "number"
    if isinstance(value, str):
        return "string"
    if isinstance(value, list):
        return "list"
    return "map"


def valid_value(rule):
    """A value the rule takes: its default, else one of its type inside its
    range and not empty."""
    if "default" in rule:
        return rule["default"]
    type_name = rule.get("type", "any")
    if type_name in WIDTHS:
        low, high = WIDTHS[type_name]
        return max(low, min(high, rule.get("min", 1), rule.get("max", 1)))
    return {"bool": True, "string": "x", "double": 1.0, "object": {},
            "array": ["x"], "array<string>": ["x"]}.get(type_name, "x")


def refused_values(rule):
    """(what, value) for every value the rule refuses that a page could
    send: another type, an integer outside its width or range, an empty
    text or array where it must not be, a non-text element."""
    type_name = rule.get("type", "any")
    if type_name in ACCEPTED_KINDS:
        accepted = ACCEPTED_KINDS[type_name]
        yield "wrong type", next(v for v in OTHER_VALUES
                                 if json_kind(v) not in accepted)
    if type_name == "array<string>":
        yield "non-text element", ["x", 1]
    if type_name in WIDTHS:
        low, high = WIDTHS[type_name]
        if "min" in rule:
            yield "below min", rule["min"] - 1
        elif low > -2**63:
            yield "below width", low - 1
        if "max" in rule:
            yield "above max", rule["max"] + 1
        elif high < 2**64 - 1:
            yield "above width", high + 1
    if rule.get("non_empty"):
        yield "empty", "" if type_name == "string" else []


def valid_args(entry):
    """The argument of a call that passes the method's rule: None when the
    table says nothing of it."""
    if "arg" in entry:
        return valid_value(entry["arg"])
    if "args" in entry:
        return {a["key"]: valid_value(a) for a in entry["args"]}
    return {}


def lists_arguments(entry):
    return "args" in entry or "arg" in entry


def argument_cases(entry):
    """(check, argument) for one method: every value its rule refuses, and
    every required key left out or null (null counts as missing)."""
    if "arg" in entry:
        for what, value in refused_values(entry["arg"]):
            yield f"{what} argument", value
        yield "missing argument", None
        return
    good = valid_args(entry)
    for rule in entry["args"]:
        key = rule["key"]
        for what, value in refused_values(rule):
            yield f"{what} of {key}", {**good, key: value}
        if not rule.get("optional", False):
            yield f"missing {key}", {k: v for k, v in good.items() if k != key}
            yield f"null {key}", {**good, key: None}


# ---- answers ----------------------------------------------------------------

def failure_reply(table, entry, missing_service):
    """The failure the table gives for a call of `entry`, as the page reads
    it: the method's reply or the model's, its text member holding the
    service's `missing` text (and the `missing` members) when the service is
    absent; None when the table gives none."""
    reply = entry.get("reply", table.get("reply"))
    if not isinstance(reply, dict) or "failure" not in reply:
        return None
    failure = json.loads(json.dumps(reply["failure"]))
    if missing_service and isinstance(failure, dict):
        text_key = reply.get("text_key")
        if text_key and "missing" in table.get("service", {}):
            failure[text_key] = table["service"]["missing"]
        failure.update(reply.get("missing", {}))
    return failure


def same_reply(answer, expected):
    """Equal values, maps with their members in the same order."""
    if isinstance(expected, dict):
        return (isinstance(answer, dict) and list(answer) == list(expected)
                and all(same_reply(answer[k], v) for k, v in expected.items()))
    if isinstance(expected, list):
        return (isinstance(answer, list) and len(answer) == len(expected)
                and all(same_reply(a, e) for a, e in zip(answer, expected)))
    return type(answer) is type(expected) and answer == expected


def failure_of(answer):
    """For a table that does not give its failure yet: true when a model's
    reply says the call failed, by its outcome key, else a non-zero code."""
    if answer is False:
        return True
    if not isinstance(answer, dict):
        return False
    for key in ("suc", "success"):
        if key in answer:
            return answer[key] is False
    code = answer.get("code")
    return isinstance(code, int) and not isinstance(code, bool) and code != 0


def wrong_answer(answer, expected):
    """Why a reply is not the failure it should be (`expected`: the table's
    failure, or None for any failure), or None."""
    if expected is not None:
        if same_reply(answer, expected):
            return None
        return (f"answered {json.dumps(answer)[:200]}, not the table's "
                f"{json.dumps(expected)[:200]}")
    if failure_of(answer):
        return None
    return f"answered success: {json.dumps(answer)[:200]}"


def judge_sync(result):
    """Why a synchronous call did not fail (OnCall answering false, as the
    export's false), or None."""
    if not result["ok"]:
        return None
    return f"answered true with {json.dumps(result['answer'])[:200]}"


def judge_async(result, expected=None, must_fail=True, taken=True):
    """Why an asynchronous call did not answer its failure exactly once, or
    None. `taken`: whether the export must say the call was taken (a
    missing service) or refused (arguments refused: the failure answer, and
    false); None when either may be."""
    texts = result["answers"]
    if not result["settled"]:
        return ("neither answered nor let go of the callback within "
                f"{SETTLE_SECONDS} s")
    if not texts:
        return ("accepted, then let go of the callback unanswered"
                if result["started"] else
                "refused without calling back: the page never hears")
    if len(texts) != 1:
        return f"called back {len(texts)} times"
    if not result["released"]:
        return "answered but kept the caller's context past shut-down"
    if must_fail:
        reason = wrong_answer(texts[0], expected)
        if reason:
            return reason
    if taken is not None and result["started"] != taken:
        return ("answered its failure and refused the call" if taken else
                "answered its failure and still took the call")
    return None


# ---- the host process -------------------------------------------------------

def load(path):
    lib = ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL)
    lib.QuenmarkHostForTestWithoutBusinessServices.restype = ctypes.c_bool
    lib.QuenmarkHostForTestBusinessServiceLookups.restype = ctypes.c_uint64
    lib.SetDataString.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.SetDataString.restype = None
    lib.InitKevda.argtypes = [SECOND_INSTANCE]
    lib.InitKevda.restype = None
    lib.UnInitKevda.argtypes = []
    lib.UnInitKevda.restype = None
    lib.KEVDABizModelCall.argtypes = [ctypes.c_char_p, ctypes.c_int,
                                      ctypes.c_char_p,
                                      ctypes.POINTER(ctypes.c_char_p)]
    lib.KEVDABizModelCall.restype = ctypes.c_bool
    lib.KEVDABizModelAsyncCall.argtypes = [ctypes.c_char_p, ctypes.c_int,
                                           ctypes.c_char_p, JSON_CALLBACK,
                                           ctypes.c_void_p]
    lib.KEVDABizModelAsyncCall.restype = ctypes.c_bool
    lib.KEVDACreateArcDescriptor.argtypes = [ctypes.c_void_p, RELEASE]
    lib.KEVDACreateArcDescriptor.restype = ctypes.c_void_p
    return lib


class Answers:
    """The asynchronous answers and releases of every call, by the call's
    number (its context)."""

    def __init__(self, count):
        self.changed = threading.Condition()
        self.texts = [[] for _ in range(count)]
        self.releases = [0] * count
        self.on_text = JSON_CALLBACK(self._on_text)
        self.on_release = RELEASE(self._on_release)

    def _on_text(self, text, ctx):
        with self.changed:
            self.texts[ctx - 1].append(text.decode("utf-8") if text else "")
            self.changed.notify_all()

    def _on_release(self, ctx):
        with self.changed:
            self.releases[ctx - 1] += 1
            self.changed.notify_all()

    def settled(self, numbers):
        return all(self.texts[n] or self.releases[n] for n in numbers)

    def wait_settled(self, numbers, seconds):
        with self.changed:
            return self.changed.wait_for(lambda: self.settled(numbers),
                                         seconds)


def parse(text):
    try:
        return json.loads(text)
    except ValueError:
        return {"unparsed": text}


def run_calls(lib_path, without_services, calls, root):
    """Makes `calls` ({"model", "kind", "id", "args"}) in one started host and
    answers one result per call. Prints each call before it is made, so
    that a crash names it."""
    for name in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                 "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        path = os.path.join(root, name.lower())
        os.makedirs(path, mode=0o700, exist_ok=True)
        os.environ[name] = path
    lib = load(lib_path)
    for key, value in (
            ("dkey_root_data_dir", os.path.join(root, "data")),
            ("dkey_temp_dir", os.path.join(root, "tmp")),
            ("dkey_has_devtools", "false"),
            ("dkey_env_type", "0")):
        lib.SetDataString(key.encode(), value.encode())
    if (without_services
            and not lib.QuenmarkHostForTestWithoutBusinessServices()):
        raise RuntimeError("the business services could not be dropped")
    second_instance = SECOND_INSTANCE(lambda _data, _size: None)
    lib.InitKevda(second_instance)

    # Each model is made at its first call, and looks its services up then:
    # a number no table holds makes them all first.
    for model in sorted({call["model"] for call in calls}):
        lib.KEVDABizModelCall(model.encode(), -1, None, None)

    answers = Answers(len(calls))
    results = [None] * len(calls)
    pending = []
    for number, call in enumerate(calls):
        print(f"calling {json.dumps(call)}", file=sys.stderr, flush=True)
        model = call["model"].encode()
        text = (json.dumps(call["args"]).encode()
                if call["args"] is not None else None)
        lookups = lib.QuenmarkHostForTestBusinessServiceLookups()
        if call["kind"] == "sync":
            answer = ctypes.c_char_p()
            ok = lib.KEVDABizModelCall(model, call["id"], text,
                                       ctypes.byref(answer))
            results[number] = {
                "ok": bool(ok),
                "answer": (parse(answer.value.decode("utf-8"))
                           if ok and answer.value is not None else None)}
        else:
            descriptor = lib.KEVDACreateArcDescriptor(number + 1,
                                                      answers.on_release)
            started = lib.KEVDABizModelAsyncCall(model, call["id"], text,
                                                 answers.on_text, descriptor)
            results[number] = {"started": bool(started)}
            pending.append(number)
        # The model looks its service up while it takes the call, on kevda's
        # main looper, before the export returns.
        results[number]["looked_up"] = (
            lib.QuenmarkHostForTestBusinessServiceLookups() != lookups)
    answers.wait_settled(pending, SETTLE_SECONDS)
    with answers.changed:
        unsettled = [n for n in pending if not answers.settled([n])]
    lib.UnInitKevda()
    with answers.changed:
        for number in pending:
            results[number].update(
                answers=[parse(t) for t in answers.texts[number]],
                released=answers.releases[number] == 1,
                settled=number not in unsettled)
    return results


def host_phase(without_services, calls):
    """Runs `calls` in a host process of their own; the results, or the
    reason the host failed with the call it was making."""
    root = tempfile.mkdtemp(prefix="biz_model_methods_")
    try:
        plan = os.path.join(root, "plan.json")
        with open(plan, "w", encoding="utf-8") as f:
            json.dump({"without_services": without_services, "calls": calls},
                      f)
        child = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--host", plan,
             os.path.join(root, "host")],
            capture_output=True, text=True, timeout=PHASE_SECONDS)
        if child.returncode != 0:
            made = [line for line in child.stderr.splitlines()
                    if line.startswith("calling ")]
            last = made[-1][len("calling "):] if made else "none yet"
            raise AssertionError(
                f"the host ended with status {child.returncode} while "
                f"making {last}\n{child.stderr[-3000:]}")
        return json.loads(child.stdout.strip().splitlines()[-1])
    finally:
        shutil.rmtree(root, ignore_errors=True)


# ---- the tests --------------------------------------------------------------

class Findings:
    """Faults found, sorted against KNOWN_FAULTS."""

    def __init__(self, test):
        self.test = test
        self.found = {}

    def check(self, key, reason):
        if reason is not None:
            self.found[key] = reason

    def report(self, checked_keys):
        """Fails on a fault not in KNOWN_FAULTS, and on a known fault among
        `checked_keys` that is gone."""
        unexpected = {k: v for k, v in self.found.items()
                      if k not in KNOWN_FAULTS}
        gone = [k for k in checked_keys
                if k in KNOWN_FAULTS and k not in self.found]
        lines = [f"{m} {name}: {check}: {reason}"
                 for (m, name, check), reason in sorted(unexpected.items())]
        lines += [f"{m} {name}: {check}: passes now; drop it from "
                  "KNOWN_FAULTS" for (m, name, check) in sorted(gone)]
        known = sorted(k for k in self.found if k in KNOWN_FAULTS)
        if known:
            print(f"\n{len(known)} known faults still there:",
                  file=sys.stderr)
            for m, name, check in known:
                print(f"  {m} {name}: {check}", file=sys.stderr)
        if lines:
            self.test.fail(f"{len(lines)} faults:\n" + "\n".join(lines))


class BizModelMethodTablesTest(unittest.TestCase):
    def test_tables_agree_with_the_registry_and_the_models(self):
        rows = registry()["biz_models"]
        names = [row["name"] for row in rows]
        self.assertEqual(len(names), len(set(names)),
                         "a business model has two registry rows")
        tables = method_tables()
        findings = Findings(self)
        checked = []
        for file_name, table in tables.items():
            with self.subTest(table=file_name):
                self.assertEqual(table.get("name"), file_name)
                self.assertIn(file_name, names, "no registry row")
                for kind in ("sync", "async", "events"):
                    entries = table.get(kind, [])
                    ids = [e["id"] for e in entries]
                    self.assertEqual(len(ids), len(set(ids)),
                                     f"an id of {kind} is listed twice")
                    self.assertTrue(all(isinstance(i, int) and i >= 0
                                        for i in ids))
                    named = [e["name"] for e in entries if "name" in e]
                    self.assertEqual(len(named), len(set(named)),
                                     f"a name of {kind} is listed twice")
        dispatching = numbered_dispatch_classes()
        for row in rows:
            short = row["class"].split("::")[-1]
            # A model on its generated dispatch no longer switches itself;
            # its table is what the check is about either way.
            if short in dispatching or row["name"] in tables:
                key = (row["name"], "*", "no table")
                checked.append(key)
                findings.check(key, None if row["name"] in tables else
                               f"{short} dispatches by number without one")
        without_model = sorted(row["name"] for row in rows
                               if row["class"].split("::")[-1]
                               not in dispatching)
        print(f"\nregistry rows with no model that dispatches: "
              f"{', '.join(without_model)}", file=sys.stderr)
        findings.report(checked)


    def test_every_known_fault_names_a_check_made(self):
        """An entry the tests no longer check (a method renamed, arguments
        listed differently) would hide nothing and never be dropped."""
        tables = method_tables()
        checks = {(row["name"], "*", "no table")
                  for row in registry()["biz_models"]}
        for model, table in tables.items():
            for kind, entry in methods_of(table):
                method = f"{kind} {entry['name']}"
                checks.add((model, method, "missing service"))
                if lists_arguments(entry):
                    checks.update((model, method, check)
                                  for check, _ in argument_cases(entry))
        self.assertEqual(sorted(k for k in KNOWN_FAULTS if k not in checks),
                         [])


class BizModelMethodsFromPythonTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tables = method_tables()
        cls.lib_path = os.environ["QUENMARK_HOST_LIB"]

    def methods(self):
        for model, table in self.tables.items():
            for kind, entry in methods_of(table):
                yield model, kind, entry

    def test_every_method_answers_a_missing_service(self):
        plan, keys, expectations = [], [], []
        for model, kind, entry in self.methods():
            table = self.tables[model]
            plan.append({"model": model, "kind": kind, "id": entry["id"],
                         "args": valid_args(entry)})
            keys.append((model, f"{kind} {entry['name']}", "missing service"))
            expectations.append((table, entry))
        results = host_phase(True, plan)
        findings = Findings(self)
        serviceless, unlisted = [], []
        for key, call, result, (table, entry) in zip(keys, plan, results,
                                                     expectations):
            # The table says whether the method needs its service; until it
            # does, a method that looked none up is taken to need none.
            need = entry.get("service", "required") if "service" in table \
                else ("required" if result["looked_up"] else "none")
            if need != "required":
                serviceless.append(f"{key[0]} {key[1]} ({need})")
            if not lists_arguments(entry):
                unlisted.append(f"{key[0]} {key[1]}")
            if call["kind"] == "sync":
                reason = judge_sync(result) if need == "required" else None
            elif entry.get("answers") == "none" and need != "required":
                reason = None if result["settled"] else "kept the callback"
            elif (entry.get("answers") == "many" and need == "none") or \
                    key[:2] in LET_GO_WHEN_TAKEN:
                # A binding answers later changes, not the call; an unbinding
                # lets its own callback go. Either must take the call.
                reason = None if result["started"] else \
                    "refused without calling back: the page never hears"
            else:
                # Called with {} for want of a listed argument, a method may
                # refuse it before it looks for its service.
                taken = (True if lists_arguments(entry) or result["looked_up"]
                         else None)
                reason = judge_async(
                    result, failure_reply(table, entry, True),
                    must_fail=need == "required", taken=taken)
            findings.check(key, reason)
        print(f"\n{len(plan)} methods called without their services; "
              f"{len(serviceless)} need none:\n  " + "\n  ".join(serviceless)
              + f"\n{len(unlisted)} of them called with {{}}, their table "
              "lists no arguments:\n  " + "\n  ".join(unlisted),
              file=sys.stderr)
        findings.report(keys)

    def test_every_listed_argument_is_checked(self):
        plan, keys, expectations, uncovered = [], [], [], []
        for model, kind, entry in self.methods():
            if not lists_arguments(entry):
                uncovered.append(f"{model} {kind} {entry['name']}")
                continue
            for check, args in argument_cases(entry):
                plan.append({"model": model, "kind": kind, "id": entry["id"],
                             "args": args})
                keys.append((model, f"{kind} {entry['name']}", check))
                expectations.append(
                    failure_reply(self.tables[model], entry, False))
        print(f"\n{len(uncovered)} methods list no arguments yet, not covered "
              "by the argument checks:\n  " + "\n  ".join(uncovered),
              file=sys.stderr)
        if not plan:
            self.skipTest("no method table lists its arguments yet")
        results = host_phase(False, plan)
        findings = Findings(self)
        for key, call, result, expected in zip(keys, plan, results,
                                               expectations):
            if call["kind"] == "sync":
                reason = judge_sync(result)
            else:
                reason = judge_async(result, expected, taken=False)
            findings.check(key, reason)
        print(f"{len(plan)} argument cases", file=sys.stderr)
        findings.report(keys)


def host_main(plan_path, root):
    with open(plan_path, encoding="utf-8") as f:
        plan = json.load(f)
    results = run_calls(os.environ["QUENMARK_HOST_LIB"],
                        plan["without_services"], plan["calls"], root)
    print(json.dumps(results), flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--host":
        host_main(sys.argv[2], sys.argv[3])
    else:
        unittest.main(verbosity=2)
