#!/usr/bin/env bash
# Installs the Debian packages that building and testing the project needs.
# Idempotent: when everything is present it only checks and returns.
#
#   bash scripts/bootstrap.sh          what building and testing need
#   bash scripts/bootstrap.sh --run    what building and running need: the
#                                      Debian packages only
#
# The application itself uses no npm package and no particular Node.js: the
# npm test peers and the check that Node.js is Debian's are the tests' own,
# so a machine that cannot reach the npm registry can still run it.
set -euo pipefail

for_tests=yes
case "${1:-}" in
  --run) for_tests="" ;;
  "") ;;
  *)
    echo "bootstrap: unknown argument '$1' (only --run is known)" >&2
    exit 2
    ;;
esac

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git python3
  # The format check of the test run (scripts/format.sh --check).
  clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev
  libsimdjson-dev
  libssl-dev zlib1g-dev
  libsqlite3-dev libpugixml-dev
  uuid-dev
  sqlite3 libxml2-utils openssl gzip
  libzip-dev unzip
  zip
  libboost-url1.81-dev libmnl-dev
  # The desktop framework (platform/webshell) and its tests under Xvfb; the
  # Mesa drivers give the web engine software GL on machines without a GPU.
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth libgl1-mesa-dri
  # Status icons of the framework's tray commands.
  libayatana-appindicator3-dev
  # Picture re-encoding in kevda, and the tool its tests read pictures with.
  libgdk-pixbuf-2.0-dev
  imagemagick
  # The image compression service's tests read the written pictures back.
  python3-pil
  # The long connection's push messages (generated at build time).
  protobuf-compiler
  libprotobuf-dev
  # The long connection's test peer reads and writes the same messages.
  python3-protobuf
  # The test voice service encodes and decodes Opus through ctypes.
  libopus0
  # The stand-in's voice service speaks (espeak-ng) at 48 kHz (sox).
  espeak-ng sox
  # The test voice service's "digits" recogniser reads spoken digits with
  # pocketsphinx_continuous and its US English model.
  pocketsphinx pocketsphinx-en-us
  # The test voice service's speech synthesis sends AAC (ADTS) made by the
  # ffmpeg tool when the client accepts it.
  ffmpeg
  # The audio/video library's Opus encoder and its media leg's codec.
  libopus-dev
  # The media leg's SRTP and SRTCP (AES_CM_128_HMAC_SHA1_80).
  libsrtp2-dev
  # The media leg's resampling between 48 kHz and the devices' rates.
  libspeexdsp-dev
  # The microphone's echo cancellation, noise suppression, gain and voice
  # activity in the audio/video library.
  libwebrtc-audio-processing-dev
  # Global shortcuts grab keys on the X display; their tests press keys
  # through the XTest extension.
  libx11-dev
  libxtst-dev
  # The resources file: its schema is compiled at build time.
  flatbuffers-compiler
  libflatbuffers-dev
  # Requests of the http and updater plugins, package signatures and the
  # tool that makes signatures in their tests.
  libcurl4-openssl-dev
  # The upload benchmark sends the same file with the curl tool beside the
  # uploader.
  curl
  libsodium-dev
  minisign
  # The library's desktop monitors: audio devices through the sound server's
  # client library, session, power and location over D-Bus (GIO); their
  # tests run a private sound server, a private bus and mock services.
  libpulse-dev
  libglib2.0-dev
  pulseaudio
  pulseaudio-utils
  dbus
  dbus-x11
  python3-dbusmock
  # The audio/video library's media-player file source decodes files with
  # libav (containers, codecs, resampling to the mixing rate).
  libavformat-dev
  libavcodec-dev
  libswresample-dev
  # The audio/video library's video: cameras through V4L2 (libv4l2, with
  # libv4lconvert turning their formats into I420) and VP8 by libvpx.
  libv4l-dev
  libvpx-dev
  vpx-tools  # the video benchmark's vpxenc, beside the library's encoder
  # The read-aloud audio engine's speed change (pitch kept); its tests and
  # fuzz seeds make ADTS streams with ffmpeg, listed above.
  libsonic-dev
  # The page scripts of the shell's plugins run under it in their tests.
  nodejs
  # The export test lists libquenmark's dynamic symbols with nm.
  binutils
  # The fuzz targets (scripts/fuzz.sh, the fuzz preset): clang 16, the first
  # of Debian's with std::source_location (the shell's log uses it), its
  # libFuzzer and its sanitizer runtimes.
  clang-16
  libfuzzer-16-dev
  libclang-rt-16-dev
  # The test build links with its linker: the sanitizer binaries are large
  # and it links them in a fraction of the time.
  lld-16
  # The QUIC library (platform/pelorn) on ngtcp2 with GnuTLS crypto and
  # nghttp3; its HTTP/3 tests run against Caddy.
  libngtcp2-dev
  libngtcp2-crypto-gnutls-dev
  libnghttp3-dev
  libgnutls28-dev
  caddy
  # quic_bench's outside HTTP/3 client (gtlsclient) against the same Caddy.
  ngtcp2-client
  # The shell's message-box test answers the box through the X server, and
  # its accessibility client (AT-SPI) is tested with and without a bus.
  xdotool
  # The chat window's end-to-end test reads what Copy put on the clipboard.
  xclip
  # The text marker's X layer (raw input, clipboard owners, monitors) and
  # its tests' window manager.
  libxi-dev
  libxfixes-dev
  libxrandr-dev
  libxss-dev
  openbox
  libatspi2.0-dev
  at-spi2-core
  # The answer replacement's bounded regular expressions.
  libpcre2-dev
  # The shell's automatic-start entry is checked with desktop-file-validate.
  desktop-file-utils
  # The start-up's end-to-end test reads the main window's X11 property.
  x11-utils
  # The windows manager's capture tests split the test display into two
  # monitors with xrandr.
  x11-xserver-utils
  # The DNS tests' name server inside their network namespace (the binary
  # only, no system service), and the tool that brings its loopback up.
  dnsmasq-base
  iproute2
  # The pages' Markdown: the parser, the code highlighter and the sanitizer
  # behind them, copied into the built content package (never committed).
  libjs-marked
  libjs-highlight.js
  node-dompurify
)

# The sanitizer's fixed release is in bookworm-security only; a machine whose
# sources lack that suite gets it added, so that the fixed build is the one
# installed rather than the older one of the main suite.
DOMPURIFY_FIXED="2.4.1+dfsg+~2.4.0-2+deb12u2"
SECURITY_SOURCES=/etc/apt/sources.list.d/tavelin-bookworm-security.sources

# The event-stream parser comparison (bench/kevda/sse) installs the other
# parser with npm; a Node.js that brings its own npm conflicts with Debian's.
if [ -n "$for_tests" ] && ! command -v npm >/dev/null; then
  PACKAGES+=(npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The tests run Debian's own Node.js (/usr/bin/node of its nodejs package):
# another origin's release (a vendor's archive) reads the pages' modules by
# other rules, so the tests would pass there and fail on Debian 12. Such a
# nodejs is replaced by Debian's, with Debian's npm, which its bundled npm
# kept out.
debian_nodejs_version() {
  # The newest version a Debian archive serves, or the installed one if a
  # Debian archive serves it.
  apt-cache madison nodejs 2>/dev/null | awk -F'|' -v want="${1:-}" '
    { v = $2; gsub(/ /, "", v) }
    $3 ~ /debian\.org/ && (want == "" || v == want) { print v; exit }'
}
nodejs_replace=""
nodejs_installed="$(dpkg-query -W -f='${Status} ${Version}' nodejs 2>/dev/null |
  sed -n 's/^install ok installed //p' || true)"
# Running needs no Node.js of any origin: the user's own stays as it is.
if [ -n "$for_tests" ] && [ -n "$nodejs_installed" ] &&
  [ -z "$(debian_nodejs_version "$nodejs_installed")" ]; then
  nodejs_replace=yes
fi

dompurify_fixed() {
  local v
  v="$(dpkg-query -W -f='${Version}' node-dompurify 2>/dev/null || true)"
  [ -n "$v" ] || return 1
  # Only a version known to be older asks for the fixed one; what dpkg
  # cannot read as a version is left as it is.
  ! dpkg --compare-versions "$v" lt "$DOMPURIFY_FIXED" 2>/dev/null
}

# The peer tests also run outside tools that only npm has
# (tests/peers/npm): each package at the version and integrity hash of the
# lock file, without its install scripts. They go into the build folder
# (build/npm-peers, TAVELIN_NPM_PEERS_DIR elsewhere), where the tests look
# for them: it is this tree's own, git ignores it, removing it removes
# them, and nothing is put in the user's home or the system. A copy of the
# lock file beside them tells that they are current; a new set is made
# beside the old one and only then put in its place.
TREE="$(cd "$(dirname "$0")/.." && pwd)"
NPM_PEERS_SOURCE="$TREE/tests/peers/npm"
NPM_PEERS_DIR="${TAVELIN_NPM_PEERS_DIR:-$TREE/build/npm-peers}"
install_npm_peers() {
  if [ -d "$NPM_PEERS_DIR/node_modules" ] &&
    cmp -s "$NPM_PEERS_SOURCE/package-lock.json" \
      "$NPM_PEERS_DIR/package-lock.json"; then
    return 0
  fi
  echo "bootstrap: installing the npm test peers into $NPM_PEERS_DIR"
  local next="$NPM_PEERS_DIR.new"
  rm -rf "$next"
  mkdir -p "$next"
  cp "$NPM_PEERS_SOURCE/package.json" "$NPM_PEERS_SOURCE/package-lock.json" \
    "$next/"
  # Its download cache stays beside it, out of the user's home.
  if ! (cd "$next" && npm ci --ignore-scripts --no-audit --no-fund \
    --loglevel=error --cache "$NPM_PEERS_DIR.cache" >/dev/null) ||
    [ ! -d "$next/node_modules" ]; then
    rm -rf "$next"
    echo "bootstrap: npm could not install the test peers of" \
      "tests/peers/npm/package-lock.json" >&2
    exit 1
  fi
  rm -rf "$NPM_PEERS_DIR"
  mv "$next" "$NPM_PEERS_DIR"
}

if [ ${#missing[@]} -eq 0 ] && dompurify_fixed && [ -z "$nodejs_replace" ]; then
  if [ -n "$for_tests" ]; then install_npm_peers; fi
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if ! grep -rqs "bookworm-security" /etc/apt/sources.list /etc/apt/sources.list.d/; then
  printf '%s\n' "Types: deb" "URIs: http://deb.debian.org/debian-security" \
    "Suites: bookworm-security" "Components: main" \
    "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" |
    $SUDO tee "$SECURITY_SOURCES" >/dev/null
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
elif ! dompurify_fixed; then
  echo "bootstrap: installing node-dompurify=$DOMPURIFY_FIXED"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# A nodejs to install is Debian's release, whatever other archive is set up.
for i in "${!missing[@]}"; do
  if [ "${missing[$i]}" = nodejs ]; then
    missing[$i]="nodejs=$(debian_nodejs_version)"
  fi
done
if [ -n "$nodejs_replace" ]; then
  debian_node="$(debian_nodejs_version)"
  echo "bootstrap: replacing nodejs $nodejs_installed, which is not Debian's," \
    "with Debian's $debian_node (the tests run Debian 12's own Node.js)"
  $SUDO apt-get install -y -qq --allow-downgrades "nodejs=$debian_node" npm \
    >/dev/null
fi
# With recommends: the web engine relies on some of them (fonts, GL drivers,
# media plugins) to render pages.
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
if ! dompurify_fixed; then
  $SUDO apt-get install -y -qq "node-dompurify=$DOMPURIFY_FIXED" >/dev/null
fi

# Debian's caddy package enables and starts a system web server on ports 80
# and 443; the tests start their own Caddy and need only the binary. A caddy
# that was there before is the user's own and stays as it was. Where systemd
# runs, systemctl stops and disables it; elsewhere (a container, a chroot)
# only the enabling is there: Debian's own helper takes it back as the
# package's scripts would (it refuses to act unless called as from one), and
# without the helper the links go by hand. DPKG_ROOT, as for dpkg, names
# another root to act on.
caddy_links() {
  find "${DPKG_ROOT:-}/etc/systemd/system" -name caddy.service -type l \
    -path '*.wants/*' 2>/dev/null || true
}
for p in "${missing[@]}"; do
  [ "$p" = caddy ] || continue
  if [ -z "${DPKG_ROOT:-}" ] && [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now caddy.service >/dev/null 2>&1 || true
  elif command -v deb-systemd-helper >/dev/null; then
    $SUDO env DPKG_MAINTSCRIPT_PACKAGE=caddy DPKG_MAINTSCRIPT_NAME=postinst \
      DPKG_ROOT="${DPKG_ROOT:-}" deb-systemd-helper disable caddy.service \
      >/dev/null 2>&1 || true
  fi
  links="$(caddy_links)"
  if [ -n "$links" ]; then
    # shellcheck disable=SC2086 # one path a line, none with a space
    $SUDO rm -f $links
  fi
  if [ -n "$(caddy_links)" ]; then
    echo "bootstrap: could not disable caddy.service, which serves ports 80" \
      "and 443 at the next boot; disable it with" \
      "'systemctl disable --now caddy.service'" >&2
  fi
done

[ -n "$for_tests" ] || exit 0
installed_node="$(dpkg-query -W -f='${Version}' nodejs 2>/dev/null || true)"
if [ -z "$installed_node" ] || [ -z "$(debian_nodejs_version "$installed_node")" ] ||
  [ "$(dpkg-query -S /usr/bin/node 2>/dev/null | cut -d: -f1)" != nodejs ]; then
  echo "bootstrap: /usr/bin/node is not Debian's nodejs (${installed_node:-none});" \
    "the tests run Debian 12's own Node.js" >&2
  exit 1
fi

install_npm_peers
