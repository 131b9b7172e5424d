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
# tools/service_standin/answers that the question picks (a question none
# covers gets a note saying so), streamed at a reader's pace
# (--standin-instant: at once). The main window opens on the chat page,
# whose sign-in the stand-in takes for any user; "About" on it leads to the
# launch page and its "Photo answer" page. As the product's servers do
# for a new user, the stand-in's remote configuration (tools/service_standin/
# remote_config) turns on the local history databases of projects and their
# conversations and carries the novice guidance, whose project "newer_guide"
# the projects page offers (--novice-guide). The stand-in's long connection
# (TLS on a second port) takes the signed-in user's connection and sends the
# pushes of tests/fixtures/long_connection/standin_pushes.json; its frames
# are recorded in the same file, and its control port (one JSON command a
# line) is in build/default/standin/lccontrol. Calls go to the stand-in's
# voice service on its own port (path /v1/channel): it greets, notes when
# the user speaks and plays the user's last utterance back as the answer.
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

bash scripts/bootstrap.sh --run
# Against the stand-in, analytics travels under stand-in keys; with real
# server settings the build's own keys stay as they are.
analytics_keys=()
# The remote configuration's texts of a stand-in build, which the stand-in
# checks the pulls' signs with.
read -r standin_rc_app_key standin_rc_sign_text \
  < <(bash scripts/standin_documents.sh texts)
if [ -z "$settings" ]; then
  analytics_keys=(-DTAVELIN_ANALYTICS_APP_KEY=STANDIN0ANALYTIC
    -DTAVELIN_ANALYTICS_QUALITY_APP_KEY=STANDIN0QUALITY1
    -DTAVELIN_REMOTE_CONFIG_APP_KEY="$standin_rc_app_key"
    -DTAVELIN_REMOTE_CONFIG_SIGN_TEXT="$standin_rc_sign_text")
fi
# The run build lists the machine's own cameras only, whatever the tree was
# configured with before (platform/vomrex/CMakeLists.txt).
cmake --preset default -DVOMREX_TEST_CAMERAS=OFF -DTAVELIN_LORVID_APP_KEY="$([ -z "$settings" ] && echo STANDIN0LORVID16)" \
  ${analytics_keys[@]+"${analytics_keys[@]}"} >/dev/null
cmake --build --preset default --target tavelin

build=build/default
if [ -z "$settings" ]; then
  standin="$build/standin"
  mkdir -p "$standin"
  # The certificates, the remote configuration's key pair and the
  # stand-in's environment for checking pulls, made once.
  bash scripts/standin_documents.sh keys "$standin" \
    "$standin_rc_app_key" "$standin_rc_sign_text"
  while IFS='=' read -r name value; do
    export "$name=$value"
  done <"$standin/remote_config.env"
  rm -f "$standin/port" "$standin/lcport" "$standin/lccontrol" "$standin/anport"
  /usr/bin/python3 tools/service_standin/service_standin.py \
    --cert "$standin/server.pem" --key "$standin/server.key" \
    --record "$standin/requests.jsonl" --port-file "$standin/port" \
    --proto-py "$build/kevda/proto_py" --lc-port-file "$standin/lcport" \
    --lc-control-file "$standin/lccontrol" \
    --analytics-key "$standin/analytics_rsa1024.pem" \
    --analytics-port-file "$standin/anport" --novice-guide \
    --parent $$ ${standin_flags[@]+"${standin_flags[@]}"} >/dev/null &
  standin_pid=$!
  trap 'kill "$standin_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    [ -s "$standin/port" ] && [ -s "$standin/lcport" ] &&
      [ -s "$standin/anport" ] && break
    sleep 0.1
  done
  bash scripts/standin_documents.sh settings "$standin"
  settings="$standin/net_settings.json"
  host="127.0.0.1:$(cat "$standin/port")"
  # Calls reach the stand-in's voice service (tools/service_standin/
  # voice_service.py): its WebSocket on the stand-in's own port. Every
  # environment names it, as every other road of the file goes to the
  # stand-in whichever environment the shell starts in (one without
  # dkey_env_type is the release one); both endpoints, whichever the remote
  # configuration's switch picks.
  /usr/bin/python3 - "$settings" "https://$host/v1/channel" <<'PY'
import json, os, sys
path, url = sys.argv[1:]
with open(path, encoding="utf-8") as f:
    document = json.load(f)
for environment in document["environments"].values():
    environment["voice"] = {"url": url, "anycast": [], "access_url": url,
                            "access_anycast": []}
with open(path + ".new", "w", encoding="utf-8") as f:
    json.dump(document, f, indent=2)
os.replace(path + ".new", path)
PY
  lc_host="127.0.0.1:$(cat "$standin/lcport")"
  export SSL_CERT_FILE="$(realpath "$standin/ca.pem")"
  echo "service stand-in on https://$host, long connection on $lc_host" \
    "(requests: $standin/requests.jsonl)"
  echo "chat: in the main window, sign in (the stand-in takes any user) and" \
    "ask; About leads to the launch page and Photo answer"
fi
export TAVELIN_NET_SETTINGS="$settings"
status=0
"$build/bin/tavelin" ${args[@]+"${args[@]}"} || status=$?
exit "$status"
