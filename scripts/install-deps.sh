#!/usr/bin/env bash
# Installs the Debian packages of the named sets, when any is missing.
#   scripts/install-deps.sh [build] [test] [fuzz]     (no set: build)
#   build  what `make build`, `make run` and `make install` need: the compiler, CMake and the
#          libraries the shell links (with libpng-dev for the build-time icon tool), and the
#          session bus tools run.sh uses
#   test   what `make test` and `make bench` add: GoogleTest, cpp-httplib, Google Benchmark,
#          Xvfb, WebKitWebDriver, xdotool, minisign, tinyproxy and the tools the tests run
#   fuzz   what `make fuzz` adds: clang with libFuzzer
set -euo pipefail
build_pkgs=(g++ cmake ninja-build pkg-config make
            libgtk-4-dev libwebkitgtk-6.0-dev libasio-dev libcurl4-openssl-dev
            nlohmann-json3-dev libsimdjson-dev libzip-dev libminizip-dev libssl-dev libsodium-dev libbrotli-dev
            libspdlog-dev libicu-dev libpng-dev dbus)
test_pkgs=(libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev minisign tinyproxy
           xvfb xauth dbus-x11 xdotool webkit2gtk-driver procps curl ca-certificates openssl)
fuzz_pkgs=(clang-19 libclang-rt-19-dev)

sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(build)
pkgs=()
for set in "${sets[@]}"; do
  case "$set" in
    build) pkgs+=("${build_pkgs[@]}") ;;
    test) pkgs+=("${test_pkgs[@]}") ;;
    fuzz) pkgs+=("${fuzz_pkgs[@]}") ;;
    *) echo "install-deps: unknown set '$set' (build, test or fuzz)" >&2; exit 2 ;;
  esac
done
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
