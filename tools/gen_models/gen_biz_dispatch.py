"""A business model's dispatch, written from its biz_model_methods table.

Per table that names a "service" (or says it has none: "service": "none"),
biz_models/<snake>_biz_model_base.h/.cc
hold tv::biz_dispatch::<Name>Base over kevda::BaseModel: OnCall and
OnAsyncCall check the looper, switch by id, read every argument by the one
rule into a typed <Method>Args, look the service up (when the table has one)
and answer its absence,
then call the model's pure virtual handler. biz_models/biz_dispatch_support.h/.cc
(always written) hold what every base shares: the argument readers and the
one-shot asynchronous reply. idl/models/README.md describes the table.
"""

import json
import re

# A field named so would not compile; gen_models refuses the same words in
# the area tables.
from cpp_words import CPP_KEYWORDS

SUPPORT_H = "biz_models/biz_dispatch_support.h"
SUPPORT_CC = "biz_models/biz_dispatch_support.cc"

METHOD_KEYS = {"id", "name", "comment", "args", "arg", "invalid", "service", "answers",
               "reply", "any_thread"}
ARG_KEYS = {"key", "type", "field", "optional", "default", "non_empty", "min", "max",
            "error", "presence", "masked", "comment"}
WHOLE_KEYS = {"type", "non_empty", "error", "comment"}
SERVICE_KEYS = {"type", "header", "query", "missing", "comment"}
REPLY_KEYS = {"failure", "text_key", "missing", "comment"}

INT_LIMITS = {
    "int32": (-(2 ** 31), 2 ** 31 - 1),
    "uint32": (0, 2 ** 32 - 1),
    "int64": (-(2 ** 63), 2 ** 63 - 1),
    "uint64": (0, 2 ** 64 - 1),
}
CPP_TYPES = {
    "int32": "int32_t", "uint32": "uint32_t", "int64": "int64_t", "uint64": "uint64_t",
    "bits64": "int64_t",
    "bool": "bool", "string": "std::string", "double": "double",
    "object": "kevda::Variant", "array": "kevda::Variant", "any": "kevda::Variant",
    "array<string>": "std::vector<std::string>",
}
CPP_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
QUALIFIED = re.compile(r"^(::)?[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*$")


def snake(name):
    text = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", name)
    text = re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1_\2", text)
    return re.sub(r"[^A-Za-z0-9_]", "_", text).lower()


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _check_reply(reply, where, fail):
    if not isinstance(reply, dict) or set(reply) - REPLY_KEYS:
        fail(where, "\"reply\" is {\"failure\": VALUE, \"text_key\": \"key\", \"missing\": {...}}")
    if "failure" not in reply:
        fail(where, "\"reply\" has no \"failure\"")
    failure = reply["failure"]
    text_key = reply.get("text_key")
    if text_key is not None:
        if not isinstance(failure, dict) or text_key not in failure \
                or not isinstance(failure[text_key], str):
            fail(where, f"\"text_key\" {text_key} is not a text member of the failure")
    missing = reply.get("missing", {})
    if not isinstance(missing, dict) or (missing and not isinstance(failure, dict)):
        fail(where, "\"missing\" is an object of members of an object failure")
    if text_key is not None and text_key in missing:
        fail(where, f"\"missing\" sets {text_key}, which takes the service's text")
    return {"failure": failure, "text_key": text_key, "missing": missing}


def _check_arg(arg, where, fail, whole):
    allowed = WHOLE_KEYS if whole else ARG_KEYS
    if not isinstance(arg, dict) or set(arg) - allowed:
        extra = sorted(set(arg) - allowed) if isinstance(arg, dict) else []
        fail(where, f"unknown member {extra[0]}" if extra else "an argument is an object")
    kind = arg.get("type")
    if kind not in CPP_TYPES:
        fail(where, f"\"type\" {json.dumps(kind)} is not one of {', '.join(sorted(CPP_TYPES))}")
    out = {"type": kind, "non_empty": arg.get("non_empty", False), "error": arg.get("error")}
    if not isinstance(out["non_empty"], bool):
        fail(where, "\"non_empty\" is true or false")
    if out["non_empty"] and kind not in ("string", "array", "array<string>"):
        fail(where, "\"non_empty\" is for a string or an array")
    if out["error"] is not None and not isinstance(out["error"], str):
        fail(where, "\"error\" is a text")
    if whole:
        low, high = INT_LIMITS.get(kind, (None, None))
        out.update(key=None, field="value", optional=False, default=None, min=low, max=high,
                   presence=False, masked=False)
        return out
    key = arg.get("key")
    if not isinstance(key, str) or not key:
        fail(where, "\"key\" is not a non-empty text")
    field = arg.get("field", snake(key))
    if not isinstance(field, str) or not CPP_NAME.match(field):
        fail(where, f"\"field\" {field} is not a C++ identifier")
    if field in CPP_KEYWORDS:
        fail(where, f"the field {field} is a C++ keyword; give the argument another \"field\"")
    optional = arg.get("optional", False)
    if not isinstance(optional, bool):
        fail(where, "\"optional\" is true or false")
    if "default" in arg and not optional:
        fail(where, "a \"default\" is for an optional argument")
    if "default" in arg and kind == "bits64":
        fail(where, "a bits64 argument takes no \"default\" (its empty value is 0)")
    default = arg.get("default")
    if default is not None:
        good = {"bool": isinstance(default, bool), "string": isinstance(default, str),
                "double": is_int(default) or isinstance(default, float)}
        if kind in INT_LIMITS:
            good[kind] = is_int(default)
        if not good.get(kind, False):
            fail(where, f"the default {json.dumps(default)} is not a {kind}")
    low, high = arg.get("min"), arg.get("max")
    for bound in (low, high):
        if bound is not None and (kind not in INT_LIMITS or not is_int(bound)):
            fail(where, "\"min\"/\"max\" are integers of an integer argument")
    if kind in INT_LIMITS:
        width = INT_LIMITS[kind]
        low = width[0] if low is None else low
        high = width[1] if high is None else high
        if not width[0] <= low <= high <= width[1]:
            fail(where, f"the range {low}..{high} is not within a {kind}")
        if is_int(default) and not low <= default <= high:
            fail(where, f"the default {default} is outside {low}..{high}")
    # `presence`: the handler also hears whether the key was given (has_<field>),
    # for an optional argument whose absence leaves something as it was.
    presence = arg.get("presence", False)
    if not isinstance(presence, bool):
        fail(where, "\"presence\" is true or false")
    if presence and (not optional or "default" in arg):
        fail(where, "\"presence\" is for an optional argument without a \"default\"")
    # `masked`: a value that must never reach the log (a stored secret, a
    # user's path); the argument lines show the key with its value hidden.
    masked = arg.get("masked", False)
    if not isinstance(masked, bool):
        fail(where, "\"masked\" is true or false")
    out.update(key=key, field=field, optional=optional, default=default, min=low, max=high,
               presence=presence, masked=masked)
    return out


def check(data, table, where, fail):
    """Adds the dispatch members of `data` to `table` (from gen_biz_methods.load)."""
    service = data.get("service")
    table["service"] = None
    table["reply"] = None
    # "none": the model calls no service, and its dispatch looks none up.
    serviceless = service == "none"
    table["dispatch"] = service is not None
    if serviceless:
        if "reply" in data:
            table["reply"] = _check_reply(data["reply"], f"{where}: reply", fail)
        elif data.get("async"):
            fail(where, "a table with asynchronous methods gives its \"reply\"")
    elif service is not None:
        if not isinstance(service, dict) or set(service) - SERVICE_KEYS:
            fail(where, "\"service\" is {\"type\", \"header\", \"query\", \"missing\"} "
                 "or \"none\"")
        for key in ("type", "query"):
            if not isinstance(service.get(key), str) or not QUALIFIED.match(service[key]):
                fail(where, f"service \"{key}\" is not a qualified C++ name")
        for key in ("header", "missing"):
            if not isinstance(service.get(key), str) or not service[key]:
                fail(where, f"service \"{key}\" is not a non-empty text")
        table["service"] = dict(service)
        if "reply" not in data:
            fail(where, "a table with a \"service\" gives its \"reply\"")
        table["reply"] = _check_reply(data["reply"], f"{where}: reply", fail)
    elif "reply" in data:
        fail(where, "a \"reply\" is for a table with a \"service\"")
    methods = {}
    masked = set()
    for key in ("sync", "async"):
        for index, item in enumerate(data.get(key, [])):
            w = f"{where}: {key}[{index}]"
            extra = set(item) - METHOD_KEYS
            if extra:
                fail(w, f"unknown member {sorted(extra)[0]}")
            if ("args" in item or "arg" in item or "reply" in item or "answers" in item
                    or item.get("service", "none") != "none") and not table["dispatch"]:
                fail(w, "argument rules need the table's \"service\"")
            if "args" in item and "arg" in item:
                fail(w, "\"args\" (keys of a map) or \"arg\" (the whole argument), not both")
            args = []
            if "args" in item:
                if not isinstance(item["args"], list):
                    fail(w, "\"args\" is a list")
                fields = set()
                for n, arg in enumerate(item["args"]):
                    checked = _check_arg(arg, f"{w}: args[{n}]", fail, False)
                    names = [checked["field"]] + (
                        ["has_" + checked["field"]] if checked["presence"] else [])
                    for field in names:
                        if field in fields:
                            fail(f"{w}: args[{n}]", f"the field {field} is there twice")
                        fields.add(field)
                    args.append(checked)
                    if checked["masked"]:
                        masked.add(checked["key"])
            whole = None
            if "arg" in item:
                whole = _check_arg(item["arg"], f"{w}: arg", fail, True)
            used = item.get("service", "none" if serviceless else "required")
            if used not in ("required", "optional", "none"):
                fail(w, "\"service\" is \"required\", \"optional\" or \"none\"")
            if serviceless and used != "none":
                fail(w, f"\"service\" {used} in a table without a service")
            # Skips the looper check of this method only: its handler guards
            # what it shares with the others itself.
            any_thread = item.get("any_thread", False)
            if not isinstance(any_thread, bool):
                fail(w, "\"any_thread\" is true or false")
            if any_thread and key != "sync":
                fail(w, "\"any_thread\" is for a synchronous method; an asynchronous one "
                     "answers on kevda's main looper")
            answers = item.get("answers", "once")
            if answers not in ("once", "many", "none") or (key == "sync" and "answers" in item):
                fail(w, "\"answers\" (asynchronous methods) is \"once\", \"many\" or \"none\"")
            invalid = item.get("invalid", "invalid params: ")
            if not isinstance(invalid, str):
                fail(w, "\"invalid\" is a text")
            reply = table["reply"]
            if "reply" in item:
                if key == "sync":
                    fail(w, "a synchronous method fails by answering false; it has no \"reply\"")
                reply = _check_reply(item["reply"], f"{w}: reply", fail)
            methods[(key, item["name"])] = {
                "args": args, "whole": whole, "service": used, "answers": answers,
                "invalid": invalid, "reply": reply, "own_reply": "reply" in item,
                "any_thread": any_thread}
    table["methods"] = methods
    # What a model without asynchronous methods answers to an asynchronous
    # call, without a log line: "accept" takes it (true), "refuse" does not
    # (false); either way the callback is let go uncalled. Left out, the
    # call reaches kevda::BaseModel's default, which logs it and refuses.
    form = data.get("async_form")
    if form is not None:
        if form not in ("accept", "refuse"):
            fail(where, "\"async_form\" is \"accept\" or \"refuse\"")
        if data.get("async"):
            fail(where, "\"async_form\" is for a table without asynchronous methods")
        if not table["dispatch"]:
            fail(where, "\"async_form\" needs the table's \"service\"")
    table["async_form"] = form
    # Hidden in every argument line of the model, whichever method a caller
    # sent the value to by mistake.
    table["masked"] = sorted(masked)


# --- C++ -------------------------------------------------------------------


def _str(text):
    return json.dumps(text, ensure_ascii=False)


def _variant_expr(value):
    """A C++ expression building `value` as a kevda::Variant."""
    if value is None:
        return "Variant()"
    if isinstance(value, bool):
        return f"Variant({'true' if value else 'false'})"
    if is_int(value):
        return f"Variant(static_cast<int>({value}))" if -2**31 <= value < 2**31 \
            else f"Variant(static_cast<long long>({value}LL))"
    if isinstance(value, float):
        return f"Variant({value!r})"
    if isinstance(value, str):
        return f"Variant(std::string({_str(value)}))"
    if isinstance(value, list):
        items = "".join(f" list.Add({_variant_expr(v)});" for v in value)
        return ("[] { Variant list(base::variant::kVariantTypeArray);"
                f"{items} return list; }}()")
    raise ValueError(value)


def _failure_body(reply, missing):
    """Statements that build the failure reply into `reply`, `text` under
    the text key."""
    failure, text_key = reply["failure"], reply["text_key"]
    if not isinstance(failure, dict):
        return [f"  Variant reply = {_variant_expr(failure)};", "  (void)text;"]
    lines = ["  Variant reply(base::variant::kVariantTypeMap);"]
    for key, value in failure.items():
        if missing and key in reply["missing"]:
            value = reply["missing"][key]
        if key == text_key:
            lines.append(f"  reply.Set({_str(key)}, Variant(std::string(text)));")
        elif isinstance(value, dict):
            lines.append(f"  reply.Set({_str(key)}, Variant(base::variant::kVariantTypeMap));")
        else:
            lines.append(f"  reply.Set({_str(key)}, {_variant_expr(value)});")
    if missing:
        for key, value in reply["missing"].items():
            if key not in failure:
                lines.append(f"  reply.Set({_str(key)}, {_variant_expr(value)});")
    if text_key is None:
        lines.append("  (void)text;")
    return lines


def _literal_text(reply):
    key = reply["text_key"]
    return _str(reply["failure"][key]) if key else '""'


def _default_literal(arg):
    kind, value = arg["type"], arg["default"]
    if value is None:
        return {"bool": "false", "string": "std::string()", "double": "0.0",
                "array<string>": "std::vector<std::string>()"}.get(
                    kind, "kevda::Variant()" if kind in ("object", "array", "any")
                    else f"{CPP_TYPES[kind]}{{0}}")
    if kind == "bool":
        return "true" if value else "false"
    if kind == "string":
        return f"std::string({_str(value)})"
    if kind == "double":
        return repr(float(value))
    if kind == "uint64":
        return f"uint64_t{{{value}ULL}}"
    if kind == "int64":
        return f"int64_t{{{value}LL}}" if value > -2**63 else "INT64_MIN"
    return f"{CPP_TYPES[kind]}{{{value}}}"


def _member_default(arg):
    kind = arg["type"]
    if arg["default"] is not None:
        return " = " + _default_literal(arg)
    return {"bool": " = false", "double": " = 0.0"}.get(
        kind, " = 0" if kind in INT_LIMITS or kind == "bits64" else "")


def _int_literal(value, kind):
    if kind == "uint64":
        return f"{value}ULL"
    if value == -(2 ** 63):
        return "INT64_MIN"
    return f"{value}LL"


def _read_call(arg, source):
    kind, optional = arg["type"], "true" if arg["optional"] else "false"
    out = f"&out->{arg['field']}"
    if kind in INT_LIMITS:
        reader = "ReadUnsigned" if kind.startswith("u") else "ReadSigned"
        return (f"{reader}({source}, {optional}, {_int_literal(arg['min'], kind)}, "
                f"{_int_literal(arg['max'], kind)}, {_default_literal(arg)}, {out})")
    if kind == "bits64":
        return f"ReadBits64({source}, {optional}, {out})"
    if kind == "bool":
        return f"ReadBool({source}, {optional}, {_default_literal(arg)}, {out})"
    if kind == "double":
        return f"ReadDouble({source}, {optional}, {_default_literal(arg)}, {out})"
    if kind == "string":
        non_empty = "true" if arg["non_empty"] else "false"
        return f"ReadString({source}, {optional}, {non_empty}, {_default_literal(arg)}, {out})"
    if kind == "array<string>":
        non_empty = "true" if arg["non_empty"] else "false"
        return f"ReadStringArray({source}, {optional}, {non_empty}, {out})"
    shape = {"object": "ValueShape::kObject", "array": "ValueShape::kArray",
             "any": "ValueShape::kAny"}[kind]
    non_empty = "true" if arg["non_empty"] else "false"
    return f"ReadValue({source}, {optional}, {shape}, {non_empty}, {out})"


def _args_name(name):
    return f"{name}Args"


def _has_args(m):
    return bool(m["args"]) or m["whole"] is not None


def _handler_params(kind, name, m, service_type):
    params = []
    if m["service"] != "none":
        params.append(f"{service_type}* service")
    if _has_args(m):
        params.append(f"const {_args_name(name)}& args" if kind == "sync"
                      else f"{_args_name(name)} args")
    if kind == "sync":
        params.append("Variant* result")
    else:
        if m["answers"] != "none":
            params.append("AsyncReply reply")
        params.append("Token token")
    return ", ".join(params)


def outputs(tables, note):
    """The files of every table with a dispatch, plus the shared support."""
    files = {SUPPORT_H: note + SUPPORT_HEADER, SUPPORT_CC: note + SUPPORT_SOURCE}
    for t in tables:
        if not t.get("dispatch"):
            continue
        base = f"biz_models/{snake(t['short'])}_biz_model_base"
        files[base + ".h"] = _header(t, note, base)
        files[base + ".cc"] = _source(t, note, base)
    return files


def _sorted(t, key):
    return sorted(t[key], key=lambda p: p[1])


def _header(t, note, base):
    short, service = t["short"], t["service"]
    cls = f"{short}Base"
    lines = [note + "// The dispatch of " + t["name"] + ": the model derives from "
             + cls + " and writes its handlers.",
             "#pragma once", "", "#include <cstdint>", "#include <memory>", "#include <string>",
             "#include <string_view>", "#include <vector>", "",
             "#include \"base/cancellation_token.h\"",
             "#include \"kevda/framework/mvvm/model.h\"",
             f"#include \"quenmark/generated/{SUPPORT_H}\""]
    if service:
        lines.append(f"#include \"{service['header']}\"")
    lines += ["", "namespace tv::biz_dispatch {", "",
              f"class {cls} : public kevda::BaseModel {{", " public:",
              "  using Variant = kevda::Variant;",
              "  using Token = std::shared_ptr<base::CancellationToken>;",
              "  using AsyncReply = ::tv::biz_dispatch::AsyncReply;"]
    if service:
        lines.append(f"  using Service = {service['type']};")
    lines.append("")
    for kind in ("sync", "async"):
        for name, _ in _sorted(t, kind):
            m = t["methods"][(kind, name)]
            if not _has_args(m):
                continue
            lines.append(f"  struct {_args_name(name)} {{")
            for arg in (m["args"] if m["whole"] is None else [m["whole"]]):
                lines.append(f"    {CPP_TYPES[arg['type']]} {arg['field']}{_member_default(arg)};")
                if arg["presence"]:
                    lines.append(f"    bool has_{arg['field']} = false;")
            lines.append("  };")
    lines += ["", f"  {cls}();", f"  ~{cls}() override;", "",
              "  // Unknown ids answer false.",
              "  bool OnCall(int method, const Variant* args, Variant* result) override;", "",
              " protected:"]
    if t["async"]:
        lines += ["  bool OnAsyncCall(int method,", "                   const Variant* args,",
                  "                   ResultCallback callback,",
                  "                   Token token) override;", "",
                  "  // The model's failure answer with `text` (as answered when the",
                  "  // service is absent, with the service's text).",
                  "  static Variant FailureReply(std::string_view text);"]
    if t["async_form"]:
        answer = "takes" if t["async_form"] == "accept" else "refuses"
        lines += [f"  // No asynchronous methods: {answer} every call, unlogged, and lets",
                  "  // the callback go uncalled.",
                  "  bool OnAsyncCall(int method,", "                   const Variant* args,",
                  "                   ResultCallback callback,",
                  "                   Token token) final;", ""]
    for kind in ("sync", "async"):
        for name, _ in _sorted(t, kind):
            m = t["methods"][(kind, name)]
            if m["any_thread"]:
                lines.append("  // Also called off kevda's main looper, on any thread.")
            lines.append(f"  virtual bool On{name}({_handler_params(kind, name, m, 'Service')}) = 0;")
    for name, _ in _sorted(t, "events"):
        lines.append(f"  void Fire{name}(const Variant& payload);")
        lines.append(f"  void Fire{name}To(uint64_t subscriber, const Variant& payload);")
    lines += ["", " private:"]
    for kind in ("sync", "async"):
        for name, _ in _sorted(t, kind):
            m = t["methods"][(kind, name)]
            if kind == "sync":
                lines.append(f"  bool Call{name}(const Variant* args, Variant* result);")
            else:
                lines.append(f"  bool AsyncCall{name}(const Variant* args, ResultCallback callback, "
                             "Token token);")
            if _has_args(m):
                lines.append(f"  static bool Read{name}(const Variant* args, {_args_name(name)}* out);")
    lines += ["};", "", "}  // namespace tv::biz_dispatch", ""]
    return "\n".join(lines)


def _source(t, note, base):
    short, service = t["short"], t["service"]
    cls = f"{short}Base"
    # The file-local helpers live in a namespace named after the model, so
    # that the generated bases share the build's batches: one unnamed
    # namespace spans every file of a batch.
    local = f"{snake(short)}_dispatch"
    lines = [note + f"#include \"quenmark/generated/{base}.h\"", "", "#include <utility>", "",
             "#include \"base/log/log_writer.h\"",
             "#include \"base/threading/looper_checker.h\"",
             "#include \"kevda/framework/mvvm/variant_text.h\"", "",
             "namespace tv::biz_dispatch {", "", "namespace {", "",
             "using kevda::Variant;", "", f"namespace {local} {{", "",
             "// Every call reaches the model on kevda's main looper.",
             f"const base::threading::LooperChecker kLooper({_str(short + 'BizModel')});", ""]
    if service:
        lines += ["// Unused by a model whose methods all do without their service.",
                  f"[[maybe_unused]] constexpr char kServiceMissing[] = "
                  f"{_str(service['missing'])};", ""]
    if t["async"] and service:
        lines.append("// The model's answer to a call while its service is absent.")
        lines.append("[[maybe_unused]] Variant MissingReply(std::string_view text) {")
        lines += _failure_body(t["reply"], True)
        lines += ["  return reply;", "}", ""]
    for name, _ in _sorted(t, "async"):
        m = t["methods"][("async", name)]
        if not m["own_reply"]:
            continue
        for missing in (False, True) if service else (False,):
            lines.append(f"[[maybe_unused]] Variant {name}{'Missing' if missing else 'Failure'}(std::string_view text) {{")
            lines += _failure_body(m["reply"], missing)
            lines += ["  return reply;", "}", ""]
    lines += [f"}}  // namespace {local}", "", "}  // namespace", "",
              f"{cls}::{cls}() = default;", f"{cls}::~{cls}() = default;",
              ""]
    # Readers. The argument text hides the table's masked keys.
    shown = ("kevda::VariantToStringWithout(args, {"
             + ", ".join(_str(k) for k in t["masked"]) + "}, false)")
    for kind in ("sync", "async"):
        for name, _ in _sorted(t, kind):
            m = t["methods"][(kind, name)]
            if not _has_args(m):
                continue
            lines.append(f"bool {cls}::Read{name}(const Variant* args, {_args_name(name)}* out) {{")
            if m["whole"] is not None:
                arg = m["whole"]
                err = arg["error"] or m["invalid"]
                lines += [f"  if (!{_read_call(arg, 'args')}) {{",
                          f"    KLOG(1) << {_str(err)} << {shown};",
                          "    return false;", "  }"]
            for arg in m["args"]:
                err = arg["error"] or m["invalid"]
                source = f"Member(args, {_str(arg['key'])})"
                lines += [f"  if (!{_read_call(arg, source)}) {{",
                          f"    KLOG(1) << {_str(err)} << {shown};",
                          "    return false;", "  }"]
                if arg["presence"]:
                    lines.append(f"  out->has_{arg['field']} = {source} != nullptr;")
            lines += ["  return true;", "}", ""]
    # OnCall.
    lines.append(f"bool {cls}::OnCall(int method, const Variant* args, Variant* result) {{")
    anywhere = [number for name, number in _sorted(t, "sync")
                if t["methods"][("sync", name)]["any_thread"]]
    if anywhere:
        lines += ["  // These methods are called from any thread; their handlers guard",
                  "  // what they share.",
                  "  if (" + " && ".join(f"method != {n}" for n in anywhere) + ")",
                  f"    CHECK_ON_LOOPER({local}::kLooper, \"OnCall\");"]
    else:
        lines.append(f"  CHECK_ON_LOOPER({local}::kLooper, \"OnCall\");")
    lines.append("  switch (method) {")
    for name, number in _sorted(t, "sync"):
        lines += [f"    case {number}:", f"      return Call{name}(args, result);"]
    lines += ["    default:", "      (void)args;", "      (void)result;", "      return false;",
              "  }", "}", ""]
    for name, _ in _sorted(t, "sync"):
        m = t["methods"][("sync", name)]
        lines.append(f"bool {cls}::Call{name}(const Variant* args, Variant* result) {{")
        call = []
        if _has_args(m):
            lines += [f"  {_args_name(name)} read;", f"  if (!Read{name}(args, &read))",
                      "    return false;"]
        else:
            lines.append("  (void)args;")
        if m["service"] != "none":
            lines.append(f"  Service* service = {service['query']}();")
            call.append("service")
            if m["service"] == "required":
                lines += ["  if (!service) {", f"    KLOG(4) << {local}::kServiceMissing;",
                          "    return false;", "  }"]
        if _has_args(m):
            call.append("read")
        call.append("result")
        lines += [f"  return On{name}({', '.join(call)});", "}", ""]
    if t["async"]:
        lines += [f"Variant {cls}::FailureReply(std::string_view text) {{"]
        lines += _failure_body(t["reply"], False)
        lines += ["  return reply;", "}", ""]
        lines += [f"bool {cls}::OnAsyncCall(int method,", "                  const Variant* args,",
                  "                  ResultCallback callback,", "                  Token token) {",
                  f"  CHECK_ON_LOOPER({local}::kLooper, \"OnAsyncCall\");", "  switch (method) {"]
        for name, number in _sorted(t, "async"):
            lines += [f"    case {number}:",
                      f"      return AsyncCall{name}(args, std::move(callback), std::move(token));"]
        lines += ["    default:", "      return false;", "  }", "}", ""]
        for name, _ in _sorted(t, "async"):
            m = t["methods"][("async", name)]
            lines.append(f"bool {cls}::AsyncCall{name}(const Variant* args, ResultCallback callback, "
                         "Token token) {")
            call = []
            failure = f"{local}::{name}Failure" if m["own_reply"] else "FailureReply"
            missing = f"{local}::" + (f"{name}Missing" if m["own_reply"] else "MissingReply")
            if m["answers"] == "none":
                lines += ["  // Answered through events only.", "  callback = nullptr;"]
            if _has_args(m):
                lines += [f"  {_args_name(name)} read;", f"  if (!Read{name}(args, &read)) {{"]
                if m["answers"] != "none":
                    lines.append(f"    AsyncReply(std::move(callback), token, "
                                 f"{failure}({_literal_text(m['reply'])}));")
                lines += ["    return false;", "  }"]
            else:
                lines.append("  (void)args;")
            if m["service"] != "none":
                lines.append(f"  Service* service = {service['query']}();")
                call.append("service")
                if m["service"] == "required":
                    lines += ["  if (!service) {", f"    KLOG(4) << {local}::kServiceMissing;"]
                    if m["answers"] != "none":
                        lines.append(f"    AsyncReply(std::move(callback), token, "
                                     f"{missing}({local}::kServiceMissing));")
                    lines += ["    return true;", "  }"]
            if _has_args(m):
                call.append("std::move(read)")
            if m["answers"] != "none":
                # Made before the call: the handler's own token argument is
                # moved from `token`, and arguments are evaluated in no set
                # order, so the reply could otherwise copy an emptied token
                # and answer a caller who cancelled.
                lines.append(f"  AsyncReply reply(std::move(callback), token, "
                             f"{failure}({_literal_text(m['reply'])}));")
                call.append("std::move(reply)")
            call.append("std::move(token)")
            lines += [f"  return On{name}({', '.join(call)});", "}", ""]
    if t["async_form"]:
        answer = "true" if t["async_form"] == "accept" else "false"
        lines += [f"bool {cls}::OnAsyncCall(int /*method*/,",
                  "                  const Variant* /*args*/,",
                  "                  ResultCallback /*callback*/,",
                  "                  Token /*token*/) {",
                  f"  CHECK_ON_LOOPER({local}::kLooper, \"OnAsyncCall\");",
                  f"  return {answer};", "}", ""]
    for name, number in _sorted(t, "events"):
        lines += [f"void {cls}::Fire{name}(const Variant& payload) {{",
                  f"  FireEvent({number}u, &payload);", "}", "",
                  f"void {cls}::Fire{name}To(uint64_t subscriber, const Variant& payload) {{",
                  f"  FireP2PEvent({number}u, subscriber, &payload);", "}", ""]
    lines += ["}  // namespace tv::biz_dispatch", ""]
    return "\n".join(lines)


SUPPORT_HEADER = r"""// What every generated business-model dispatch shares: the one rule by which
// an argument is read, and the one-shot asynchronous reply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation_token.h"
#include "kevda/framework/mvvm/model.h"

namespace tv::biz_dispatch {

// The member `key` of `args`, or null when `args` is no map, lacks the key
// or holds null there (all three count as a missing argument).
const kevda::Variant* Member(const kevda::Variant* args, std::string_view key);

// Each reader takes the value (null: missing). A missing value is an error
// unless `optional`, and then `fallback` is stored; a value of another type
// is an error. Integers of every width are integers; out of [min, max] is an
// error.
bool ReadSigned(const kevda::Variant* value, bool optional, int64_t min, int64_t max,
                int64_t fallback, int64_t* out);
bool ReadUnsigned(const kevda::Variant* value, bool optional, uint64_t min, uint64_t max,
                  uint64_t fallback, uint64_t* out);
template <typename T>
bool ReadSigned(const kevda::Variant* value, bool optional, int64_t min, int64_t max,
                T fallback, T* out) {
  int64_t wide = 0;
  if (!ReadSigned(value, optional, min, max, static_cast<int64_t>(fallback), &wide))
    return false;
  *out = static_cast<T>(wide);
  return true;
}
template <typename T>
bool ReadUnsigned(const kevda::Variant* value, bool optional, uint64_t min, uint64_t max,
                  T fallback, T* out) {
  uint64_t wide = 0;
  if (!ReadUnsigned(value, optional, min, max, static_cast<uint64_t>(fallback), &wide))
    return false;
  *out = static_cast<T>(wide);
  return true;
}
// Any integer as its 64-bit pattern: a signed value as it is, an unsigned
// one above the signed range as the signed value of the same bits (what a
// store of signed 64-bit values answers for it). Missing: 0.
bool ReadBits64(const kevda::Variant* value, bool optional, int64_t* out);
bool ReadBool(const kevda::Variant* value, bool optional, bool fallback, bool* out);
// An integer is a double too.
bool ReadDouble(const kevda::Variant* value, bool optional, double fallback, double* out);
bool ReadString(const kevda::Variant* value, bool optional, bool non_empty,
                std::string fallback, std::string* out);
// Every element must be a string.
bool ReadStringArray(const kevda::Variant* value, bool optional, bool non_empty,
                     std::vector<std::string>* out);
enum class ValueShape { kObject, kArray, kAny };
bool ReadValue(const kevda::Variant* value, bool optional, ValueShape shape, bool non_empty,
               kevda::Variant* out);

// The answer to one asynchronous call: answered at most once. Dropped
// unanswered, it answers the model's failure, so a caller's callback is never
// lost; a caller whose token is cancelled no longer waits and hears nothing.
class AsyncReply {
 public:
  using Callback = kevda::BaseModel::ResultCallback;

  AsyncReply() = default;
  AsyncReply(Callback callback,
             std::shared_ptr<base::CancellationToken> token,
             kevda::Variant failure);
  AsyncReply(AsyncReply&& other) noexcept;
  AsyncReply& operator=(AsyncReply&& other) noexcept;
  AsyncReply(const AsyncReply&) = delete;
  AsyncReply& operator=(const AsyncReply&) = delete;
  ~AsyncReply();

  // Later answers are ignored.
  void Answer(kevda::Variant reply);
  bool pending() const { return static_cast<bool>(callback_); }
  // Takes the callback out, for a method that answers many times (a
  // binding); the reply is then done and answers nothing itself.
  Callback TakeCallback();
  // A copyable handle for a service's completion (a std::function): the
  // last copy dropped unanswered answers the failure.
  class Shared {
   public:
    explicit Shared(AsyncReply reply);
    void Answer(kevda::Variant reply) const;
    bool pending() const;

   private:
    std::shared_ptr<AsyncReply> reply_;
  };
  Shared Share() &&;

 private:
  void AnswerFailureIfPending();

  Callback callback_;
  std::shared_ptr<base::CancellationToken> token_;
  kevda::Variant failure_;
};

}  // namespace tv::biz_dispatch
"""

SUPPORT_SOURCE = r"""#include "quenmark/generated/biz_models/biz_dispatch_support.h"

#include <utility>

namespace tv::biz_dispatch {

using kevda::Variant;

const Variant* Member(const Variant* args, std::string_view key) {
  if (args == nullptr || !args->IsMap() || !args->Has(key))
    return nullptr;
  const Variant& value = args->Get(key);
  return value.IsNull() ? nullptr : &value;
}

namespace {

bool Missing(const Variant* value, bool optional, bool* ok) {
  if (value != nullptr && !value->IsNull())
    return false;
  *ok = optional;
  return true;
}

bool IsUnsignedWide(const Variant& value) {
  return value.GetType() == base::variant::kVariantTypeUint64 ||
         value.GetType() == base::variant::kVariantTypeUint32;
}

}  // namespace

bool ReadSigned(const Variant* value, bool optional, int64_t min, int64_t max,
                int64_t fallback, int64_t* out) {
  bool ok = false;
  if (Missing(value, optional, &ok)) {
    *out = fallback;
    return ok;
  }
  if (!value->IsInteger())
    return false;
  if (IsUnsignedWide(*value) &&
      value->AsUint64() > static_cast<uint64_t>(INT64_MAX))
    return false;
  const int64_t number = value->AsInteger();
  if (number < min || number > max)
    return false;
  *out = number;
  return true;
}

bool ReadUnsigned(const Variant* value, bool optional, uint64_t min, uint64_t max,
                  uint64_t fallback, uint64_t* out) {
  bool ok = false;
  if (Missing(value, optional, &ok)) {
    *out = fallback;
    return ok;
  }
  if (!value->IsInteger())
    return false;
  if (!IsUnsignedWide(*value) && value->AsInteger() < 0)
    return false;
  const uint64_t number = value->AsUint64();
  if (number < min || number > max)
    return false;
  *out = number;
  return true;
}

bool ReadBits64(const Variant* value, bool optional, int64_t* out) {
  bool ok = false;
  if (Missing(value, optional, &ok)) {
    *out = 0;
    return ok;
  }
  if (!value->IsInteger())
    return false;
  *out = IsUnsignedWide(*value) ? static_cast<int64_t>(value->AsUint64())
                                : value->AsInteger();
  return true;
}

bool ReadBool(const Variant* value, bool optional, bool fallback, bool* out) {
  bool ok = false;
  if (Missing(value, optional, &ok)) {
    *out = fallback;
    return ok;
  }
  if (!value->IsBoolean())
    return false;
  *out = value->AsBoolean();
  return true;
}

bool ReadDouble(const Variant* value, bool optional, double fallback, double* out) {
  bool ok = false;
  if (Missing(value, optional, &ok)) {
    *out = fallback;
    return ok;
  }
  if (!value->IsDouble() && !value->IsInteger())
    return false;
  *out = value->IsDouble() ? value->AsDouble() : static_cast<double>(value->AsInteger());
  return true;
}

bool ReadString(const Variant* value, bool optional, bool non_empty,
                std::string fallback, std::string* out) {
  bool ok = false;
  if (Missing(value, optional, &ok)) {
    *out = std::move(fallback);
    return ok;
  }
  if (!value->IsString() || (non_empty && value->AsStr().empty()))
    return false;
  *out = value->AsStr();
  return true;
}

bool ReadStringArray(const Variant* value, bool optional, bool non_empty,
                     std::vector<std::string>* out) {
  bool ok = false;
  if (Missing(value, optional, &ok)) {
    out->clear();
    return ok;
  }
  if (!value->IsArray() || (non_empty && value->AsArray().empty()))
    return false;
  std::vector<std::string> texts;
  texts.reserve(value->AsArray().size());
  for (const Variant& item : value->AsArray()) {
    if (!item.IsString())
      return false;
    texts.push_back(item.AsStr());
  }
  *out = std::move(texts);
  return true;
}

bool ReadValue(const Variant* value, bool optional, ValueShape shape, bool non_empty,
               Variant* out) {
  bool ok = false;
  if (Missing(value, optional, &ok)) {
    *out = Variant();
    return ok;
  }
  if (shape == ValueShape::kObject && !value->IsMap())
    return false;
  if (shape == ValueShape::kArray &&
      (!value->IsArray() || (non_empty && value->AsArray().empty())))
    return false;
  *out = *value;
  return true;
}

AsyncReply::AsyncReply(Callback callback,
                       std::shared_ptr<base::CancellationToken> token,
                       Variant failure)
    : callback_(std::move(callback)),
      token_(std::move(token)),
      failure_(std::move(failure)) {}

AsyncReply::AsyncReply(AsyncReply&& other) noexcept
    : callback_(std::exchange(other.callback_, nullptr)),
      token_(std::move(other.token_)),
      failure_(std::move(other.failure_)) {}

AsyncReply& AsyncReply::operator=(AsyncReply&& other) noexcept {
  if (this != &other) {
    AnswerFailureIfPending();
    callback_ = std::exchange(other.callback_, nullptr);
    token_ = std::move(other.token_);
    failure_ = std::move(other.failure_);
  }
  return *this;
}

AsyncReply::~AsyncReply() {
  AnswerFailureIfPending();
}

void AsyncReply::Answer(Variant reply) {
  Callback callback = std::exchange(callback_, nullptr);
  if (!callback || (token_ && token_->IsCancelled()))
    return;
  callback(std::move(reply));
}

AsyncReply::Callback AsyncReply::TakeCallback() {
  return std::exchange(callback_, nullptr);
}

void AsyncReply::AnswerFailureIfPending() {
  if (callback_)
    Answer(std::move(failure_));
}

AsyncReply::Shared::Shared(AsyncReply reply)
    : reply_(std::make_shared<AsyncReply>(std::move(reply))) {}

void AsyncReply::Shared::Answer(Variant reply) const {
  reply_->Answer(std::move(reply));
}

bool AsyncReply::Shared::pending() const {
  return reply_->pending();
}

AsyncReply::Shared AsyncReply::Share() && {
  return Shared(std::move(*this));
}

}  // namespace tv::biz_dispatch
"""
