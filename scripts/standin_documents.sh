#!/usr/bin/env bash
# The documents the service stand-in and the application share, in one
# folder of their own: run.sh and the end-to-end tests make them the same
# way.
#
#   bash scripts/standin_documents.sh texts
#     Prints the remote configuration's app key and sign text of a stand-in
#     build, on one line, for the build options.
#
#   bash scripts/standin_documents.sh keys DIR [APP_KEY SIGN_TEXT]
#     Makes, once, a CA of DIR only with a certificate for 127.0.0.1
#     (ca.pem, server.pem, server.key), the remote configuration's key
#     pair (remote_config_rsa1024.pem and .pub) and the read-aloud quality
#     report's app secret (quality_report.secret: 8 random lower-case hex
#     digits, mode 0600, which the stand-in checks the reports' signs
#     with), and writes DIR/remote_config.env: the stand-in's environment
#     for checking pulls (NAME=VALUE lines, unquoted), signed with APP_KEY
#     and SIGN_TEXT, the texts the application was built with (by default
#     a stand-in build's).
#
#   bash scripts/standin_documents.sh settings DIR
#     Writes DIR/net_settings.json, the network settings that send every
#     road to the running stand-in, from the port files it wrote in DIR
#     (port, lcport, anport), the public keys beside them and the quality
#     report's app secret (made here when the keys step did not run).
set -euo pipefail

# A stand-in build's texts: no secret, the stand-in only checks the signs.
standin_app_key=STANDIN0RCAPPKEY
standin_sign_text=STANDIN0RCSIGN00

step="${1:-}"
dir="${2:-}"
if [ "$step" = texts ]; then
  echo "$standin_app_key $standin_sign_text"
  exit 0
fi
if [ -z "$dir" ] || { [ "$step" != keys ] && [ "$step" != settings ]; }; then
  echo "usage: $0 texts | keys DIR [APP_KEY SIGN_TEXT] | settings DIR" >&2
  exit 2
fi
mkdir -p "$dir"
dir="$(realpath "$dir")"

# The quality report's app secret, made once: a stand-in already running on
# DIR may have made it (tools/service_standin/quality_report_road.py, the
# same file and form), and then keeps its own.
quality_secret() {
  local path="$dir/quality_report.secret" made kept
  kept="$(cat "$path" 2>/dev/null || true)"
  if [[ ! "$kept" =~ ^[0-9a-f]{8}$ ]]; then
    made="$path.$$.new"
    (umask 077 && openssl rand -hex 4 >"$made")
    if ! ln "$made" "$path" 2>/dev/null; then
      kept="$(cat "$path" 2>/dev/null || true)"
      [[ "$kept" =~ ^[0-9a-f]{8}$ ]] || mv -f "$made" "$path"
    fi
    rm -f "$made"
    kept="$(cat "$path")"
  fi
  if [[ ! "$kept" =~ ^[0-9a-f]{8}$ ]]; then
    echo "$0: no quality report secret in $path" >&2
    exit 1
  fi
  printf '%s' "$kept"
}

if [ "$step" = keys ]; then
  if [ $# -eq 2 ]; then
    set -- "$1" "$2" "$standin_app_key" "$standin_sign_text"
  elif [ $# -ne 4 ]; then
    echo "usage: $0 keys DIR [APP_KEY SIGN_TEXT]" >&2
    exit 2
  fi
  case "$3$4" in
    *$'\n'*)
      echo "$0: the app key and sign text are one line each" >&2
      exit 2
      ;;
  esac
  if [ ! -f "$dir/ca.pem" ] || [ ! -f "$dir/server.pem" ]; then
    # A CA of this folder only, and a certificate for 127.0.0.1.
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 \
      -subj "/CN=tavelin stand-in CA" \
      -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
      -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' \
      >"$dir/server.ext"
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" \
      -CAkey "$dir/ca.key" -CAcreateserial -days 3650 \
      -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
    chmod 600 "$dir/ca.key" "$dir/server.key"
  fi
  quality_secret >/dev/null
  rc_key="$dir/remote_config_rsa1024.pem"
  if [ ! -f "$rc_key" ] || [ ! -f "$rc_key.pub" ]; then
    # The remote configuration's key pair, of this folder only.
    (umask 077 && openssl genrsa -out "$rc_key" 1024 2>/dev/null)
    openssl rsa -in "$rc_key" -pubout -out "$rc_key.pub" 2>/dev/null
  fi
  {
    echo "TAVELIN_STANDIN_RC_KEY=$rc_key"
    echo "TAVELIN_STANDIN_RC_APP_KEY=$3"
    echo "TAVELIN_STANDIN_RC_SIGN_TEXT=$4"
  } >"$dir/remote_config.env.new"
  chmod 600 "$dir/remote_config.env.new"
  mv "$dir/remote_config.env.new" "$dir/remote_config.env"
  exit 0
fi

for name in port lcport anport; do
  if [ ! -s "$dir/$name" ]; then
    echo "$0: the stand-in wrote no $dir/$name" >&2
    exit 1
  fi
done
json_text() {
  /usr/bin/python3 -c 'import json, sys; print(json.dumps(open(sys.argv[1]).read()))' "$1"
}
host="127.0.0.1:$(cat "$dir/port")"
lc_host="127.0.0.1:$(cat "$dir/lcport")"
an_port="$(cat "$dir/anport")"
an_key="$(json_text "$dir/analytics_rsa1024.pem.pub")"
rc_public="$(json_text "$dir/remote_config_rsa1024.pem.pub")"
quality_app_secret="$(quality_secret)"
cat >"$dir/net_settings.json.new" <<JSON
{
  "probe_url": "https://$host/nettest/index.html",
  "environments": {
    "production": {"api": "$host", "web": "$host",
                   "long_connection": "$lc_host", "quic": "$host",
                   "remote_config": "https://$host"},
    "test": {"api": "$host", "long_connection": "$lc_host", "quic": "$host",
             "backend": "127.0.0.1", "remote_config": "https://$host"},
    "pre_release": {"api": "$host", "web": "$host",
                    "long_connection": "$lc_host", "quic": "$host",
                    "remote_config": "https://$host"}
  },
  "anycast": {"long_connection": [], "quic": [], "api": []},
  "lag_report": {"host": "$host",
                 "bundle_id": "standin.tavelin", "bundle_id_dev": "standin.tavelin"},
  "analytics": {"host": "127.0.0.1", "port": $an_port, "public_key": $an_key},
  "remote_config": {"public_key": $rc_public, "public_key_version": 1,
                    "app_id": "standinapp"},
  "quality_report": {"origin": "https://$host",
                     "app_secret": "$quality_app_secret"},
  "update": {"public_key": "", "web_service_origin": "https://$host"}
}
JSON
chmod 600 "$dir/net_settings.json.new"
mv "$dir/net_settings.json.new" "$dir/net_settings.json"
