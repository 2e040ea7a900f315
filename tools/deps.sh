#!/bin/sh
# Installs the Debian packages the build and the tests need.
set -e
PKGS="cmake ninja-build g++ g++-multilib clang libclang-rt-14-dev libgtest-dev googletest libbenchmark-dev libssl-dev procps"
missing=""
for p in $PKGS; do
    dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q $missing
fi
