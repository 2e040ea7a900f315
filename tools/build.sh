#!/bin/sh
# One command: install what the build needs and build the native tree (build/).
set -e
cd "$(dirname "$0")/.."
sh tools/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJEX_BUILD_BENCH=ON
cmake --build build
