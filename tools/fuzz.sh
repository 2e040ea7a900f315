#!/bin/sh
# Builds the libFuzzer targets with Clang (libraries instrumented, with
# AddressSanitizer and UndefinedBehaviorSanitizer) in build-ci/fuzz, and runs
# each target found for about 45 seconds on a copy of its seed corpus.
# Fails on any crash; crash inputs are kept in build-ci/fuzz/artifacts/.
# JOBS: parallel build jobs (default: every core).
set -e
cd "$(dirname "$0")/.."
root=$(pwd)
dir=build-ci/fuzz
seconds=${JEX_FUZZ_SECONDS:-45}

echo "=== $dir: configure (clang, libFuzzer)"
cmake -S . -B "$dir" -G Ninja -DJEX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
    -DJEX_SANITIZE=ON -DJEX_BUILD_FUZZ=ON >/dev/null
cmake --build "$dir" ${JOBS:+-j "$JOBS"} --target fuzz_all

work=$(mktemp -d "${TMPDIR:-/tmp}/jexfuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$dir/artifacts"
failed=0
found=0
for bin in "$dir"/tests/fuzz/fuzz_*; do
    [ -f "$bin" ] && [ -x "$bin" ] || continue
    name=$(basename "$bin")
    found=$((found + 1))
    mkdir -p "$work/$name"
    if [ -d "tests/fuzz/corpus/$name" ]; then
        cp "tests/fuzz/corpus/$name"/* "$work/$name/" 2>/dev/null || true
    fi
    # Longest input per target: the options file runs to tens of kilobytes
    # (lines beyond its 1023-character line buffer), the dispatch target
    # chains up to eight answers; the rest keep libFuzzer's default.
    case "$name" in
        fuzz_qvopts) max_len=-max_len=32768 ;;
        fuzz_dispatch) max_len=-max_len=4608 ;;
        fuzz_ravik_input) max_len=-max_len=8192 ;;
        *) max_len= ;;
    esac
    echo "=== fuzz $name for ${seconds}s $max_len"
    if ! (cd "$work" && TMPDIR="$work" "$root/$bin" -max_total_time="$seconds" $max_len \
            -artifact_prefix="$root/$dir/artifacts/$name-" -print_final_stats=1 "$work/$name"); then
        echo "=== $name: FAILED (see $dir/artifacts/)"
        failed=1
    fi
done
if [ "$found" -eq 0 ]; then
    echo "=== no fuzz targets found"
    exit 1
fi
exit $failed
