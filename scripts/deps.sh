#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is missing.
#   scripts/deps.sh [--server] [more packages...]
# --server: only what building and running the server needs (make run); without it, the
# test tools as well (make test). Further arguments are extra packages a caller needs.
set -euo pipefail
packages=(cmake g++ make pkg-config libre2-dev libboost-dev nlohmann-json3-dev zlib1g-dev
          libzstd-dev libbrotli-dev libssl-dev libnghttp2-dev media-types libcrypt-dev)
if [ "${1:-}" = "--server" ]; then
  shift
else
  packages+=(libgtest-dev libbenchmark-dev curl python3 chromium openssl haproxy nghttp2-client
             python3-h2 python3-websocket goaccess prometheus systemd)
  packages+=(libmd4c-html0-dev libmd4c-dev)  # md4c, raced by bench/render-vs-peer.sh
fi
packages+=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them as root: apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
