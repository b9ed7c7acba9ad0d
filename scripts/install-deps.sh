#!/usr/bin/env bash
# Installs the Debian packages the shell builds and tests with, when any is missing.
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config make
      libgtk-4-dev libwebkitgtk-6.0-dev libasio-dev libcurl4-openssl-dev libcpp-httplib-dev
      nlohmann-json3-dev libzip-dev libminizip-dev libssl-dev libsodium-dev libbrotli-dev
      libspdlog-dev libicu-dev libgtest-dev libgmock-dev libbenchmark-dev minisign
      xvfb xauth dbus dbus-x11 webkit2gtk-driver procps curl ca-certificates openssl
      clang-19 libclang-rt-19-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
