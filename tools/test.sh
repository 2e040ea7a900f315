#!/bin/sh
# One command: build every target configuration and run the whole test suite
# in each: native x86-64 (GCC), Linux i386 (-m32), AddressSanitizer with
# UndefinedBehaviorSanitizer, and the Solaris code path (Clang); then the
# library built as a distribution builds it, and with gold and lld.
# Warnings are errors in every tree (JEX_WERROR).
set -e
cd "$(dirname "$0")/.."
sh tools/deps.sh test
# Parallel jobs of the builds and the test runs: JOBS, else every core.
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 4)}

run() {
    dir=$1; shift
    echo "=== $dir: configure $*"
    cmake -S . -B "$dir" -G Ninja -DJEX_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$JOBS"
    ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 600
}

run build-ci/native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DJEX_BUILD_BENCH=ON
# The installable library, static (the default, checked in the native run
# above) and shared: each exports only the public calls, needs nothing of the
# C++ run time, installs hardened with the right modes, and the installed tree
# serves C hosts through find_package(jex), pkg-config and by hand.
echo "=== build-ci/shared: configure -DBUILD_SHARED_LIBS=ON"
cmake -S . -B build-ci/shared -G Ninja -DJEX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_C_COMPILER=gcc -DBUILD_SHARED_LIBS=ON >/dev/null
cmake --build build-ci/shared -j "$JOBS" --target jex ravik jexstatus c_api_check public_headers_alone \
    jex_test_server mkqvconf
ctest --test-dir build-ci/shared --output-on-failure -R '^(c_api_check|layers|public_exports|install_check)$'

run build-ci/i386 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
    -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_EXE_LINKER_FLAGS=-m32 -DJEX_GTEST_FROM_SOURCE=ON
run build-ci/sanitize -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DJEX_SANITIZE=ON
run build-ci/solaris -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DJEX_SOLARIS_LAYER=ON

# As a distribution builds a package: the default generator (Unix
# Makefiles) with make -j, the flags of dpkg-buildflags (hardening, LTO; the
# preprocessor flags go to both compilers) in the environment, the prefix
# /usr, then the install checks: installed under umask 077 with DESTDIR, the
# C hosts built against that.  Only what the install check needs is built.
INSTALL_TARGETS="jex ravik jexstatus jex_test_server mkqvconf"
INSTALL_TESTS='^(public_exports|hardening_flags|install_check)$'
echo "=== build-ci/distro: Unix Makefiles, dpkg-buildflags hardening=+all optimize=+lto"
(
    DEB_BUILD_MAINT_OPTIONS='hardening=+all optimize=+lto'
    export DEB_BUILD_MAINT_OPTIONS
    eval "$(dpkg-buildflags --export=sh)"
    CFLAGS="$CFLAGS $CPPFLAGS"
    CXXFLAGS="$CXXFLAGS $CPPFLAGS"
    cmake -S . -B build-ci/distro -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
        -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DJEX_WERROR=ON >/dev/null
    # shellcheck disable=SC2086
    make -C build-ci/distro -j "$JOBS" $INSTALL_TARGETS
)
ctest --test-dir build-ci/distro --output-on-failure -R "$INSTALL_TESTS"

# The static and the shared library with the other linkers: gold named in
# the compile flags (GCC), lld in the linker flags only (Clang).
install_tree() {
    dir=$1; shift
    echo "=== $dir: configure $*"
    cmake -S . -B "$dir" -G Ninja -DJEX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    # shellcheck disable=SC2086
    cmake --build "$dir" -j "$JOBS" --target $INSTALL_TARGETS
    ctest --test-dir "$dir" --output-on-failure -R "$INSTALL_TESTS"
}
GOLD="-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_FLAGS=-fuse-ld=gold -DCMAKE_CXX_FLAGS=-fuse-ld=gold"
LLD="-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld
    -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld"
# shellcheck disable=SC2086
{
    install_tree build-ci/gold $GOLD
    install_tree build-ci/gold-shared $GOLD -DBUILD_SHARED_LIBS=ON
    install_tree build-ci/lld $LLD
    install_tree build-ci/lld-shared $LLD -DBUILD_SHARED_LIBS=ON
}

if [ -x tools/fuzz.sh ]; then
    sh tools/fuzz.sh
fi
echo "=== all configurations passed"
