#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, only
# those that are missing (the browser tests of the html page drive Debian's
# Chromium with Selenium; the tests over machines need iproute2; jq,
# cmark-gfm and miller check that every export reads as its format;
# unicode-data is what scripts/unicode-widths.py writes the table of
# terminal cells from, and what a test holds the committed table to).
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config libsqlite3-dev sqlite3
          libpugixml-dev libsodium-dev libre2-dev libgtest-dev clang libclang-rt-dev tzdata locales unicode-data
          iproute2 chromium chromium-driver python3-selenium jq cmark-gfm miller)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq "${missing[@]}"
fi
