#!/bin/sh
# deps_check.sh <source dir> <scratch dir>
# Runs tools/deps.sh with stand-ins for dpkg, apt-get and sudo first on PATH
# (nothing is installed): dpkg -s knows only the packages in $INSTALLED,
# apt-get writes its arguments to a log.  Checks that each command asks apt
# for every package its builds need that is missing, and for nothing else,
# and asks for nothing when all are there.
set -u
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work/bin" || exit 1
log=$work/apt.log
cat >"$work/bin/dpkg" <<'EOF'
#!/bin/sh
[ "$1" = "-s" ] || exit 2
for p in $INSTALLED; do
    [ "$p" = "$2" ] && exit 0
done
exit 1
EOF
cat >"$work/bin/apt-get" <<EOF
#!/bin/sh
echo "\$*" >>"$log"
EOF
cat >"$work/bin/sudo" <<'EOF'
#!/bin/sh
exec "$@"
EOF
chmod +x "$work/bin/dpkg" "$work/bin/apt-get" "$work/bin/sudo"

# What each command's builds need, by the tool that needs it: the build
# (cmake, ninja, g++, GoogleTest; ps for start-up entropy), and for the
# tests the 32-bit toolchain, Clang with its fuzzing run time, the
# benchmarks' packages, pkg-config for the install check, valgrind,
# dpkg-buildflags for the distribution build, gold (binutils) and lld.
sample_needs="cmake ninja-build g++ libgtest-dev procps"
test_needs="$sample_needs g++-multilib googletest clang libclang-rt-14-dev libbenchmark-dev
    libssl-dev pkg-config valgrind dpkg-dev binutils lld"

failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}
# deps <installed packages> <command>: runs deps.sh, leaves the packages it
# asked apt-get to install in $asked.
deps() {
    rm -f "$log"
    INSTALLED=$1 PATH="$work/bin:$PATH" sh "$src/tools/deps.sh" "$2" >"$work/out" 2>&1
    status=$?
    asked=""
    if [ -f "$log" ]; then
        asked=$(sed -n 's/^install -y -q //p' "$log")
    fi
}
# words <list>: its packages one a line, sorted (the list is split on blanks
# on purpose).
words() {
    # shellcheck disable=SC2086
    printf '%s\n' $1 | sort -u
}

for cmd in sample test; do
    case $cmd in
        sample) needs=$sample_needs ;;
        test) needs=$test_needs ;;
    esac
    # Nothing installed: every package, after an update.
    deps "" $cmd
    [ $status -eq 0 ] || fail "deps.sh $cmd exited $status"
    grep -q "^update" "$log" 2>/dev/null || fail "deps.sh $cmd did not run apt-get update"
    [ "$(words "$asked")" = "$(words "$needs")" ] ||
        fail "deps.sh $cmd with nothing installed asked for: $asked; wanted: $(words "$needs" | tr '\n' ' ')"
    # All but the first and the last: only those two.
    first=$(words "$needs" | head -n 1)
    last=$(words "$needs" | tail -n 1)
    rest=$(words "$needs" | grep -vx -e "$first" -e "$last")
    deps "$rest" $cmd
    [ "$(words "$asked")" = "$(words "$first $last")" ] ||
        fail "deps.sh $cmd with $first and $last missing asked for: $asked"
    # Everything installed: apt-get is not run.
    deps "$needs" $cmd
    { [ $status -eq 0 ] && [ ! -f "$log" ]; } || fail "deps.sh $cmd with everything installed ran apt-get ($status)"
done
deps "" bogus
[ $status -eq 2 ] || fail "deps.sh with an unknown command exited $status, not 2"
[ $failed -eq 0 ] && echo "deps.sh asks for what each command needs, and only what is missing"
exit $failed
