#!/bin/sh
# Installs the Debian packages a build needs, and only those missing:
#   sh tools/deps.sh sample   the default native build with its tests, which
#                             the sample runs from (tools/sample.sh)
#   sh tools/deps.sh test     that, and the 32-bit toolchain, Clang with its
#                             fuzzing run time, the benchmarks' packages,
#                             pkg-config for the install check, valgrind,
#                             dpkg-buildflags (dpkg-dev) for the distribution
#                             build, and the linkers gold (binutils) and lld
#                             (tools/test.sh)
# apt's output goes to a log that is shown only when the installation fails.
set -e
# procps: the library runs "ps" for start-up entropy.
SAMPLE_PKGS="cmake ninja-build g++ libgtest-dev procps"
TEST_PKGS="$SAMPLE_PKGS g++-multilib googletest clang libclang-rt-14-dev libbenchmark-dev libssl-dev pkg-config
    valgrind dpkg-dev binutils lld"
case "${1:-}" in
    sample) PKGS=$SAMPLE_PKGS ;;
    test) PKGS=$TEST_PKGS ;;
    *)
        echo "usage: sh tools/deps.sh sample|test" >&2
        exit 2
        ;;
esac
missing=""
for p in $PKGS; do
    dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
[ -n "$missing" ] || exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
log=$(mktemp "${TMPDIR:-/tmp}/jexdeps.XXXXXX")
trap 'rm -f "$log"' EXIT
echo "deps: installing$missing (apt-get, quiet)"
# shellcheck disable=SC2086
if ! { $SUDO apt-get update -q &&
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing; } </dev/null >"$log" 2>&1; then
    echo "deps: installing the packages failed; apt-get said:" >&2
    cat "$log" >&2
    exit 1
fi
echo "deps: done"
