#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine; quick when all is present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev nlohmann-json3-dev libexpat1-dev libplist-dev libsodium-dev
  libssl-dev openssl ca-certificates libicu-dev libpng-dev libcpp-httplib-dev
  curl zip unzip xz-utils bzip2 libbrotli-dev brotli libsimdjson-dev
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev
  chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js 18 or later with npm for the page and the end-to-end tests.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
