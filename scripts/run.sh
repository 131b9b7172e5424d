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
# the launch page and its "Photo answer" page.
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
cmake --preset default -DTAVELIN_LORVID_APP_KEY="$([ -z "$settings" ] && echo STANDIN0LORVID16)" >/dev/null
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
  rm -f "$standin/port"
  /usr/bin/python3 tools/service_standin/service_standin.py \
    --cert "$standin/server.pem" --key "$standin/server.key" \
    --record "$standin/requests.jsonl" --port-file "$standin/port" \
    --parent $$ ${standin_flags[@]+"${standin_flags[@]}"} >/dev/null &
  standin_pid=$!
  trap 'kill "$standin_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    [ -s "$standin/port" ] && break
    sleep 0.1
  done
  port="$(cat "$standin/port")"
  host="127.0.0.1:$port"
  settings="$standin/net_settings.json"
  cat >"$settings" <<JSON
{
  "probe_url": "https://$host/nettest/index.html",
  "environments": {
    "production": {"api": "$host", "web": "$host",
                   "long_connection": "$host", "quic": "$host"},
    "test": {"api": "$host", "long_connection": "$host", "quic": "$host",
             "backend": "127.0.0.1"},
    "pre_release": {"api": "$host", "web": "$host",
                    "long_connection": "$host", "quic": "$host"}
  },
  "anycast": {"long_connection": [], "quic": [], "api": []},
  "lag_report": {"host": "$host", "product_id": "0000000000",
                 "product_id_dev": "0000000000",
                 "bundle_id": "standin.tavelin", "bundle_id_dev": "standin.tavelin"}
}
JSON
  export SSL_CERT_FILE="$(realpath "$standin/ca.pem")"
  echo "service stand-in on https://$host (requests: $standin/requests.jsonl)"
  echo "chat: in the main window, sign in as the stand-in's test user and" \
    "ask; About leads to the launch page and Photo answer"
fi
export TAVELIN_NET_SETTINGS="$settings"
status=0
"$build/bin/tavelin" ${args[@]+"${args[@]}"} || status=$?
exit "$status"
