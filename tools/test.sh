#!/bin/sh
# One command: build every target configuration and run the whole test suite
# in each: native x86-64 (GCC), Linux i386 (-m32), AddressSanitizer with
# UndefinedBehaviorSanitizer, and the Solaris code path (Clang).
set -e
cd "$(dirname "$0")/.."
sh tools/deps.sh test
# Parallel jobs of the builds and the test runs: JOBS, else every core.
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 4)}

run() {
    dir=$1; shift
    echo "=== $dir: configure $*"
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$JOBS"
    ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 600
}

run build-ci/native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DJEX_BUILD_BENCH=ON
# The installable library, static (the default, checked in the native run
# above) and shared: each exports only the public calls, needs nothing of the
# C++ run time, installs hardened with the right modes, and the installed tree
# serves C hosts through find_package(jex), pkg-config and by hand.
echo "=== build-ci/shared: configure -DBUILD_SHARED_LIBS=ON"
cmake -S . -B build-ci/shared -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_C_COMPILER=gcc -DBUILD_SHARED_LIBS=ON >/dev/null
cmake --build build-ci/shared -j "$JOBS" --target jex ravik jexstatus c_api_check public_headers_alone \
    jex_test_server mkqvconf
ctest --test-dir build-ci/shared --output-on-failure -R '^(c_api_check|layers|public_exports|install_check)$'

run build-ci/i386 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
    -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_EXE_LINKER_FLAGS=-m32 -DJEX_GTEST_FROM_SOURCE=ON
run build-ci/sanitize -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DJEX_SANITIZE=ON
run build-ci/solaris -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DJEX_SOLARIS_LAYER=ON

if [ -x tools/fuzz.sh ]; then
    sh tools/fuzz.sh
fi
echo "=== all configurations passed"
