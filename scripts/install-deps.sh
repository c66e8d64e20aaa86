#!/usr/bin/env bash
# Installs the Debian packages Norvaly needs to build, test and benchmark.
# Idempotent: does nothing when everything is present. Runs apt-get update
# at most once, and only when something is missing.
set -euo pipefail

packages=(
  g++ cmake make pkg-config ccache
  libboost-dev libsqlite3-dev sqlite3 zlib1g-dev
  nlohmann-json3-dev libfmt-dev libsodium-dev libcli11-dev
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  nodejs npm chromium
  nginx-light curl fonts-wqy-microhei
  libxlsxwriter-dev python3-openpyxl python3-xlsxwriter
  libicu-dev libssl-dev
  openssl
  libzip-dev libexpat1-dev
)

missing=()
for p in "${packages[@]}"; do
  # npm ships inside nodesource's nodejs; accept an npm on PATH instead.
  if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
  if [ "$p" = nodejs ] && command -v node >/dev/null 2>&1; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
