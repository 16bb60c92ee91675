#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test Airgauge. Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git curl
  libgtk-3-dev libwebkit2gtk-4.1-dev librsvg2-common
  libboost1.81-dev nlohmann-json3-dev libcurl4-openssl-dev zlib1g-dev libbrotli-dev libsodium-dev libfmt-dev
  libgtest-dev googletest
  python3 python3-venv
  iputils-ping iputils-tracepath iproute2 ca-certificates dnsutils
  # at-spi2-core: the accessibility bus GTK asks the session bus for at start (a minimal system lacks
  # it, and every start then warns that the bus cannot be found)
  xvfb xauth dbus-x11 at-spi2-core fonts-dejavu-core fonts-noto-color-emoji fonts-noto-cjk
  chromium ffmpeg minisign openssl
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page libraries and test tools at the versions pinned in package-lock.json.
if [ ! -d node_modules ] || ! npm ls --silent >/dev/null 2>&1; then
  npm ci --no-audit --no-fund --loglevel=error
fi

# Every program the scripts, tests and benchmarks call: a package that installs but misses one (or a
# machine whose PATH hides it) fails here, by name, instead of deep inside a test.
needed=(g++ cmake ninja pkg-config git curl python3 node npm Xvfb dbus-daemon ip unshare tc
        minisign chromium ffmpeg openssl ping tracepath dig tar)
absent=()
for t in "${needed[@]}"; do
  command -v "$t" >/dev/null 2>&1 || absent+=("$t")
done
if [ ${#absent[@]} -gt 0 ]; then
  echo "setup: not on PATH after installing: ${absent[*]}" >&2
  exit 1
fi
