#!/usr/bin/env bash
# Builds what the application needs (the shell, its libraries and its
# content package; no tests or benchmarks) and starts tavelin.
#
#   bash scripts/run.sh [--server-settings FILE] [--standin-instant]
#                       [tavelin arguments...]
#
# Without --server-settings the product's servers are replaced by a local
# stand-in (tools/service_standin) on 127.0.0.1 over TLS, with a certificate
# authority made once under the build folder; the stand-in records every
# request in build/default/standin/requests.jsonl and stops with the shell.
# The stand-in answers a chat question with the recorded answer of
# tools/service_standin/answers that the question picks, streamed at a
# reader's pace (--standin-instant: at once). The main window opens on the
# chat page, whose stand-in sign-in takes any user; "About" on it leads to
# the launch page and its "Photo answer" page. The stand-in's long connection
# (TLS on a second port) takes the signed-in user's connection and sends the
# pushes of tests/fixtures/long_connection/standin_pushes.json; its frames
# are recorded in the same file, and its control port (one JSON command a
# line) is in build/default/standin/lccontrol.
set -euo pipefail
cd "$(dirname "$0")/.."

settings=""
standin_flags=()
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --server-settings)
      settings="$(realpath "$2")"
      shift 2
      ;;
    --standin-instant)
      standin_flags+=(--instant)
      shift
      ;;
    *)
      args+=("$1")
      shift
      ;;
  esac
done

bash scripts/bootstrap.sh
# Against the stand-in, analytics travels under stand-in keys; with real
# server settings the build's own keys stay as they are.
analytics_keys=()
if [ -z "$settings" ]; then
  analytics_keys=(-DTAVELIN_ANALYTICS_APP_KEY=STANDIN0ANALYTIC
    -DTAVELIN_ANALYTICS_QUALITY_APP_KEY=STANDIN0QUALITY1
    -DTAVELIN_REMOTE_CONFIG_APP_KEY=STANDIN0RCAPPKEY
    -DTAVELIN_REMOTE_CONFIG_SIGN_TEXT=STANDIN0RCSIGN00)
fi
cmake --preset default -DTAVELIN_LORVID_APP_KEY="$([ -z "$settings" ] && echo STANDIN0LORVID16)" \
  ${analytics_keys[@]+"${analytics_keys[@]}"} >/dev/null
cmake --build --preset default --target tavelin

build=build/default
if [ -z "$settings" ]; then
  standin="$build/standin"
  mkdir -p "$standin"
  if [ ! -f "$standin/ca.pem" ] || [ ! -f "$standin/server.pem" ]; then
    # A CA of this build folder only, and a certificate for 127.0.0.1.
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 \
      -subj "/CN=tavelin stand-in CA" \
      -keyout "$standin/ca.key" -out "$standin/ca.pem" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
      -keyout "$standin/server.key" -out "$standin/server.csr" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' \
      >"$standin/server.ext"
    openssl x509 -req -in "$standin/server.csr" -CA "$standin/ca.pem" \
      -CAkey "$standin/ca.key" -CAcreateserial -days 3650 \
      -extfile "$standin/server.ext" -out "$standin/server.pem" 2>/dev/null
    chmod 600 "$standin/ca.key" "$standin/server.key"
  fi
  rc_key="$standin/remote_config_rsa1024.pem"
  if [ ! -f "$rc_key" ] || [ ! -f "$rc_key.pub" ]; then
    # The remote configuration's key pair, of this build folder only.
    openssl genrsa -out "$rc_key" 1024 2>/dev/null
    openssl rsa -in "$rc_key" -pubout -out "$rc_key.pub" 2>/dev/null
    chmod 600 "$rc_key"
  fi
  export TAVELIN_STANDIN_RC_KEY="$(realpath "$rc_key")"
  export TAVELIN_STANDIN_RC_APP_KEY=STANDIN0RCAPPKEY
  export TAVELIN_STANDIN_RC_SIGN_TEXT=STANDIN0RCSIGN00
  rm -f "$standin/port" "$standin/lcport" "$standin/lccontrol" "$standin/anport"
  /usr/bin/python3 tools/service_standin/service_standin.py \
    --cert "$standin/server.pem" --key "$standin/server.key" \
    --record "$standin/requests.jsonl" --port-file "$standin/port" \
    --proto-py "$build/kevda/proto_py" --lc-port-file "$standin/lcport" \
    --lc-control-file "$standin/lccontrol" \
    --analytics-key "$standin/analytics_rsa1024.pem" \
    --analytics-port-file "$standin/anport" \
    --parent $$ ${standin_flags[@]+"${standin_flags[@]}"} >/dev/null &
  standin_pid=$!
  trap 'kill "$standin_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    [ -s "$standin/port" ] && [ -s "$standin/lcport" ] &&
      [ -s "$standin/anport" ] && break
    sleep 0.1
  done
  port="$(cat "$standin/port")"
  host="127.0.0.1:$port"
  lc_host="127.0.0.1:$(cat "$standin/lcport")"
  an_port="$(cat "$standin/anport")"
  an_key="$(/usr/bin/python3 -c 'import json, sys; print(json.dumps(open(sys.argv[1]).read()))' \
    "$standin/analytics_rsa1024.pem.pub")"
  rc_public="$(/usr/bin/python3 -c 'import json, sys; print(json.dumps(open(sys.argv[1]).read()))' \
    "$rc_key.pub")"
  settings="$standin/net_settings.json"
  cat >"$settings" <<JSON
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
  "lag_report": {"host": "$host", "product_id": "0000000000",
                 "product_id_dev": "0000000000",
                 "bundle_id": "standin.tavelin", "bundle_id_dev": "standin.tavelin"},
  "analytics": {"host": "127.0.0.1", "port": $an_port, "public_key": $an_key},
  "remote_config": {"public_key": $rc_public, "public_key_version": 1,
                    "app_id": "standinapp"}
}
JSON
  export SSL_CERT_FILE="$(realpath "$standin/ca.pem")"
  echo "service stand-in on https://$host, long connection on $lc_host" \
    "(requests: $standin/requests.jsonl)"
  echo "chat: in the main window, sign in as the stand-in's test user and" \
    "ask; About leads to the launch page and Photo answer"
fi
export TAVELIN_NET_SETTINGS="$settings"
status=0
"$build/bin/tavelin" ${args[@]+"${args[@]}"} || status=$?
exit "$status"
