#!/usr/bin/env python3
"""Checks a network settings document and copies it for embedding.

usage: check_net_settings.py INPUT OUTPUT

The rules are the library's own (kevda/util/net_settings.cc): a document that
the library would refuse at start-up fails the build instead.
"""

import base64
import binascii
import ipaddress
import json
import re
import sys

HOST = re.compile(r"^(?!-)[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)*(:[0-9]{1,5})?$")
PROBE = re.compile(r"^https://[A-Za-z0-9.-]+(:[0-9]{1,5})?(/[^\s]*)?$")
ENVIRONMENTS = {"production": False, "test": True, "pre_release": False}
HOST_KEYS = ("api", "web", "long_connection", "quic", "backend",
             "remote_config", "voice")
VOICE_KEYS = ("url", "anycast", "access_url", "access_anycast")
HTTPS_URL = re.compile(r"^https://[A-Za-z0-9.-]+(:[0-9]{1,5})?(/[^\s]*)?$")
ORIGIN = re.compile(r"^https://[A-Za-z0-9.-]+(:[0-9]{1,5})?$")
ANYCAST_KEYS = ("long_connection", "quic", "api")


BUNDLE_CHARS = ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                "0123456789.-_")


def fail(message):
    raise ValueError(message)


def only(obj, allowed, where):
    for key in obj:
        if key not in allowed:
            fail(f'{where}: unknown member "{key}"')


def is_ip(text):
    try:
        ipaddress.ip_address(text)
        return True
    except ValueError:
        return False


def is_server_address(text):
    """An IP address, or one with a port ("[v6]:port" for IPv6)."""
    if is_ip(text):
        return True
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit() or not 0 < int(port) <= 65535:
        return False
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    elif ":" in host:
        return False
    return is_ip(host)


def check_host(env, key, required, ip_only, where):
    if key not in env:
        if required:
            fail(f"{where}.{key}: missing")
        return
    value = env[key]
    if not isinstance(value, str):
        fail(f"{where}.{key}: not a string")
    if ip_only:
        ok = is_ip(value)
    else:
        match = HOST.match(value)
        port = match.group(2) if match else None
        ok = bool(match) and len(value.split(":")[0]) <= 253 and (
            port is None or 0 < int(port[1:]) <= 65535)
    if not ok:
        fail(f"{where}.{key}: not " + ("an IP address" if ip_only else "a host name"))


PEM_BEGIN = "-----BEGIN PUBLIC KEY-----\n"
PEM_END = "-----END PUBLIC KEY-----"
PEM_CHARS = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                "0123456789+/=\n")


def is_public_key_pem(text):
    """Two marker lines around lines of Base64."""
    if len(text) > 4096 or not text.startswith(PEM_BEGIN):
        return False
    rest = text[len(PEM_BEGIN):]
    if rest.endswith("\n"):
        rest = rest[:-1]
    if not rest.endswith(PEM_END):
        return False
    rest = rest[:-len(PEM_END)]
    return len(rest) >= 2 and rest.endswith("\n") and set(rest) <= PEM_CHARS


def check_analytics(analytics):
    if not isinstance(analytics, dict):
        fail("analytics: not an object")
    only(analytics, ("host", "port", "public_key"), "analytics")
    host = analytics.get("host", "")
    if not isinstance(host, str) or (host and (
            ":" in host or not HOST.match(host) or len(host) > 253)):
        fail("analytics.host: not a host name")
    port = analytics.get("port", 8081)
    if (not isinstance(port, int) or isinstance(port, bool)
            or not 0 < port <= 65535):
        fail("analytics.port: not a port")
    key = analytics.get("public_key", "")
    if not isinstance(key, str) or (key and not is_public_key_pem(key)):
        fail("analytics.public_key: not a PEM public key")


def check_remote_config(remote):
    if not isinstance(remote, dict):
        fail("remote_config: not an object")
    only(remote, ("public_key", "public_key_version", "app_id"),
         "remote_config")
    key = remote.get("public_key", "")
    if not isinstance(key, str) or (key and not is_public_key_pem(key)):
        fail("remote_config.public_key: not a PEM public key")
    version = remote.get("public_key_version", 1)
    if (not isinstance(version, int) or isinstance(version, bool)
            or not 1 <= version <= 1000000):
        fail("remote_config.public_key_version: not a version")
    app_id = remote.get("app_id", "")
    if not isinstance(app_id, str) or len(app_id) > 256:
        fail("remote_config.app_id: not a text")


def is_minisign_public_key(text):
    """The standard Base64 of a two-line minisign public-key file."""
    try:
        file = base64.b64decode(text, validate=True).decode("utf-8")
    except (binascii.Error, ValueError):
        return False
    lines = [line[:-1] if line.endswith("\r") else line
             for line in file.split("\n")]
    if lines and lines[-1] == "":
        lines.pop()
    if len(lines) != 2 or not lines[0].startswith("untrusted comment:"):
        return False
    try:
        key = base64.b64decode(lines[1], validate=True)
    except (binascii.Error, ValueError):
        return False
    return len(key) == 42 and key[:2] == b"Ed"


def check_update(update):
    if not isinstance(update, dict):
        fail("update: not an object")
    only(update, ("public_key", "web_service_origin"), "update")
    key = update.get("public_key", "")
    if not isinstance(key, str) or (key and not is_minisign_public_key(key)):
        fail("update.public_key: not a minisign public key")
    origin = update.get("web_service_origin", "")
    if not isinstance(origin, str) or (origin and not ORIGIN.match(origin)):
        fail("update.web_service_origin: not an https origin")


def check_voice(voice, where):
    """The voice endpoints of an environment: https URLs and IPv4 lists."""
    if not isinstance(voice, dict):
        fail(f"{where}: not an object")
    only(voice, VOICE_KEYS, where)
    for key in ("url", "access_url"):
        url = voice.get(key, "")
        if not isinstance(url, str) or (url and not HTTPS_URL.match(url)):
            fail(f"{where}.{key}: not an https URL")
    for key in ("anycast", "access_anycast"):
        items = voice.get(key, [])
        if not isinstance(items, list):
            fail(f"{where}.{key}: not an array")
        for i, item in enumerate(items):
            if not isinstance(item, str) or not is_ip(item) or ":" in item:
                fail(f"{where}.{key}: element {i} is not an IPv4 address")


def check(doc):
    if not isinstance(doc, dict):
        fail("not a JSON object")
    only(doc, ("environments", "anycast", "probe_url", "fail_over_servers",
               "http_dns", "lag_report", "analytics", "remote_config",
               "update"),
         "document")
    if "analytics" in doc:
        check_analytics(doc["analytics"])
    if "remote_config" in doc:
        check_remote_config(doc["remote_config"])
    if "update" in doc:
        check_update(doc["update"])
    if "lag_report" in doc:
        lag = doc["lag_report"]
        if not isinstance(lag, dict):
            fail("lag_report: not an object")
        only(lag, ("host", "bundle_id", "bundle_id_dev"), "lag_report")
        if lag.get("host", "") != "":
            check_host(lag, "host", True, False, "lag_report")
        elif not isinstance(lag.get("host", ""), str):
            fail("lag_report.host: not a host name")
        allowed = {"bundle_id": BUNDLE_CHARS, "bundle_id_dev": BUNDLE_CHARS}
        for key, chars in allowed.items():
            value = lag.get(key, "")
            if (not isinstance(value, str) or len(value) > 128
                    or any(c not in chars for c in value)):
                fail(f"lag_report.{key}: not allowed characters")
    if "http_dns" in doc:
        http_dns = doc["http_dns"]
        if not isinstance(http_dns, dict):
            fail("http_dns: not an object")
        only(http_dns, ("servers", "account_id"), "http_dns")
        servers = http_dns.get("servers", [])
        if not isinstance(servers, list):
            fail("http_dns.servers: not an array")
        for i, item in enumerate(servers):
            if not isinstance(item, str) or not is_ip(item):
                fail(f"http_dns.servers: element {i} is not an IP address")
        account = http_dns.get("account_id", "")
        if (not isinstance(account, str) or len(account) > 64
                or not all(c.isascii() and c.isalnum() for c in account)):
            fail("http_dns.account_id: not letters and digits")
    if "fail_over_servers" in doc:
        servers = doc["fail_over_servers"]
        if not isinstance(servers, list):
            fail("fail_over_servers: not an array")
        for i, item in enumerate(servers):
            if not isinstance(item, str) or not is_server_address(item):
                fail(f"fail_over_servers: element {i} is not an address")
    if "probe_url" in doc:
        probe = doc["probe_url"]
        if not isinstance(probe, str) or not PROBE.match(probe):
            fail("probe_url: not an https URL")
    envs, anycast = doc.get("environments"), doc.get("anycast")
    if not isinstance(envs, dict) or not isinstance(anycast, dict):
        fail('"environments" and "anycast" must be objects')
    only(envs, ENVIRONMENTS, "environments")
    only(anycast, ANYCAST_KEYS, "anycast")
    for name, is_test in ENVIRONMENTS.items():
        where = f"environments.{name}"
        env = envs.get(name)
        if not isinstance(env, dict):
            fail(f"{where}: missing or not an object")
        only(env, HOST_KEYS, where)
        check_host(env, "api", True, False, where)
        check_host(env, "web", not is_test, False, where)
        check_host(env, "long_connection", True, False, where)
        check_host(env, "quic", True, False, where)
        check_host(env, "backend", is_test, True, where)
        if "voice" in env:
            check_voice(env["voice"], f"{where}.voice")
        origin = env.get("remote_config", "")
        if not isinstance(origin, str) or (origin and not ORIGIN.match(origin)):
            fail(f"{where}.remote_config: not an https origin")
    for key in ANYCAST_KEYS:
        items = anycast.get(key)
        if not isinstance(items, list):
            fail(f"anycast.{key}: missing or not an array")
        for i, item in enumerate(items):
            if not isinstance(item, str) or not is_ip(item):
                fail(f"anycast.{key}: element {i} is not an IP address")


def main():
    source, target = sys.argv[1], sys.argv[2]
    with open(source, "rb") as f:
        data = f.read()
    try:
        check(json.loads(data.decode("utf-8")))
    except (ValueError, UnicodeDecodeError) as error:
        print(f"{source}: network settings refused: {error}", file=sys.stderr)
        return 1
    with open(target, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
