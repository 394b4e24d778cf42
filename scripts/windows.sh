#!/usr/bin/env bash
# Builds the programs for Windows on Debian, with MinGW-w64, and runs the
# tests under Wine.
#
#   scripts/windows.sh            installs what is missing, builds the
#                                 libraries once, builds build/win
#   scripts/windows.sh --deps     only the libraries
#   scripts/windows.sh --test     builds, then runs the Windows unit tests
#                                 under Wine, and the end-to-end tests of a
#                                 Linux build (build/win-e2e) over the .exe
#                                 programs
#
# Everything comes from Debian: the cross compiler and Wine as packages, and
# the libraries the programs link (SQLite, pugixml, libsodium, RE2) from
# Debian's source packages (apt-get source, which needs a deb-src line; one
# is added beside the system's own lines when none is there), GoogleTest
# from /usr/src/googletest. They are cross-built once into build/win-deps
# (sources, build trees and the prefix the toolchain file reads) and kept
# there while the source package's version stays the same; remove the folder
# to build them anew. The Wine prefix is build/wine, made once. Timings of
# the steps that take long go to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

jobs=$(nproc)
deps_only=0
run_tests=0
while [ $# -gt 0 ]; do
    case "$1" in
    --deps) deps_only=1 ;;
    --test) run_tests=1 ;;
    -j) jobs=$2; shift ;;
    -h | --help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "windows.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

triple=x86_64-w64-mingw32
deps=$root/build/win-deps
prefix=$deps/prefix
build=${WIN_BUILD_DIR:-$root/build/win}
export WINEPREFIX=${WINEPREFIX:-$root/build/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export DEBIAN_FRONTEND=noninteractive

note() { echo "windows.sh: $*" >&2; }
timed() { # label command...; the command's status
    local label=$1 start end rc=0
    shift
    start=$(date +%s)
    "$@" || rc=$?
    end=$(date +%s)
    note "$label took $((end - start)) s"
    return $rc
}

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

# ---- packages -------------------------------------------------------------

install_packages() {
    local packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
                    dpkg-dev autoconf automake libtool make tcl cmake ninja-build pkg-config
                    googletest tzdata xz-utils perl python3 python3-six unicode-data)
    local missing=() p
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        note "installing ${missing[*]}"
        $SUDO apt-get update -qq
        $SUDO apt-get install -y -qq "${missing[@]}"
    fi
}

# apt-get source needs a deb-src line. One is derived from the system's own
# deb lines (same mirror, suites and components), in a file of its own.
ensure_deb_src() {
    if grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        return
    fi
    note "adding deb-src lines for apt-get source"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
            $SUDO tee /etc/apt/sources.list.d/vek-deb-src.sources >/dev/null
    else
        grep -hE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
            sed 's/^deb /deb-src /' | $SUDO tee /etc/apt/sources.list.d/vek-deb-src.list >/dev/null
    fi
    $SUDO apt-get update -qq
}

# ---- the libraries, cross-built from Debian's sources ---------------------

# The version of a source package that apt-get source would fetch.
source_version() {
    apt-cache showsrc "$1" | awk '/^Version:/ {print $2; exit}'
}

# Fetches and unpacks (with Debian's patches) a source package into
# $deps/src/<package>; prints the folder.
fetch_source() {
    local pkg=$1 dir=$deps/src/$1
    rm -rf "$dir"
    mkdir -p "$dir"
    (cd "$dir" && apt-get source -qq "$pkg" >/dev/null 2>&1) || {
        echo "windows.sh: apt-get source $pkg failed" >&2
        exit 1
    }
    find "$dir" -mindepth 1 -maxdepth 1 -type d | head -1
}

# True when the library was built from this version already.
built() { [ -f "$deps/stamp/$1" ] && [ "$(cat "$deps/stamp/$1")" = "$2" ]; }
stamp() { mkdir -p "$deps/stamp"; echo "$2" >"$deps/stamp/$1"; }

cmake_cross() { # source build [options...]
    local src=$1 bld=$2
    shift 2
    cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
    cmake --build "$bld" -j"$jobs" >/dev/null
    cmake --install "$bld" >/dev/null
}

# SQLite's amalgamation is made by its own configure and make on the build
# machine (it needs tclsh), then compiled alone for Windows.
build_sqlite() {
    local v src
    v=$(source_version sqlite3)
    built sqlite3 "$v" && return
    note "building SQLite $v"
    src=$(fetch_source sqlite3)
    mkdir -p "$src/amalgamation"
    (cd "$src/amalgamation" && ../configure --disable-tcl >/dev/null && make -j"$jobs" sqlite3.c >/dev/null)
    mkdir -p "$prefix/include" "$prefix/lib"
    $triple-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION \
        -c "$src/amalgamation/sqlite3.c" -o "$src/amalgamation/sqlite3.o"
    rm -f "$prefix/lib/libsqlite3.a"
    $triple-ar rcs "$prefix/lib/libsqlite3.a" "$src/amalgamation/sqlite3.o"
    cp "$src/amalgamation/sqlite3.h" "$src/amalgamation/sqlite3ext.h" "$prefix/include/"
    stamp sqlite3 "$v"
}

build_pugixml() {
    local v src
    v=$(source_version pugixml)
    built pugixml "$v" && return
    note "building pugixml $v"
    src=$(fetch_source pugixml)
    cmake_cross "$src" "$src/build" -DPUGIXML_BUILD_TESTS=OFF
    stamp pugixml "$v"
}

# Debian's source of libsodium is the release's git tree: autogen.sh makes
# its configure. It must not fetch newer config.guess and config.sub.
build_sodium() {
    local v src
    v=$(source_version libsodium)
    built libsodium "$v" && return
    note "building libsodium $v"
    src=$(fetch_source libsodium)
    (cd "$src" && DO_NOT_UPDATE_CONFIG_SCRIPTS=1 ./autogen.sh >/dev/null 2>&1 &&
        ./configure --host=$triple --prefix="$prefix" --disable-shared --enable-static \
            --disable-dependency-tracking CC=$triple-gcc-posix AR=$triple-ar RANLIB=$triple-ranlib \
            STRIP=$triple-strip >/dev/null &&
        make -j"$jobs" >/dev/null && make install >/dev/null)
    stamp libsodium "$v"
}

# Debian bookworm's RE2 (2022-06-01) is the last without Abseil. Its
# source package leaves out the generated tables; they are made as
# Debian's build makes them, from Debian's Unicode data.
build_re2() {
    local v src
    v=$(source_version re2)
    built re2 "$v" && return
    note "building RE2 $v"
    src=$(fetch_source re2)
    (cd "$src" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
        (cd re2 && python3 make_unicode_casefold.py >unicode_casefold.cc &&
            python3 make_unicode_groups.py >unicode_groups.cc))
    cmake_cross "$src" "$src/build" -DRE2_BUILD_TESTING=OFF
    stamp re2 "$v"
}

build_gtest() {
    local v
    v=$(dpkg-query -W -f='${Version}' googletest)
    built googletest "$v" && return
    note "building GoogleTest $v"
    rm -rf "$deps/src/googletest"
    mkdir -p "$deps/src"
    cmake_cross /usr/src/googletest "$deps/src/googletest" -DBUILD_GMOCK=OFF
    stamp googletest "$v"
}

# The pkg-config files name the prefix they were installed into; they are
# made to name it relative to themselves, so that a cache that was copied or
# moved (another checkout, a CI cache) is still read from where it is.
relocate_pc_files() {
    local pc
    for pc in "$prefix"/lib/pkgconfig/*.pc; do
        [ -f "$pc" ] || continue
        sed -i 's|^prefix=.*|prefix=${pcfiledir}/../..|' "$pc"
    done
}

build_deps() {
    build_sqlite
    build_pugixml
    build_sodium
    build_re2
    build_gtest
    relocate_pc_files
}

# ---- Wine -----------------------------------------------------------------

make_prefix() {
    [ -f "$WINEPREFIX/system.reg" ] && return
    note "creating the Wine prefix $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    # Without Mono and Gecko, which the programs never use: their installers
    # would wait for someone at a display.
    WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1
    wineserver -w
}

# ---- main -----------------------------------------------------------------

install_packages
ensure_deb_src
timed "the libraries" build_deps
[ "$deps_only" -eq 1 ] && exit 0

timed "the Wine prefix" make_prefix
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Debug} -DVEK_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake"
timed "the build" cmake --build "$build" -j"$jobs"
if [ "$run_tests" -eq 1 ]; then
    # One server for the whole run: every start of a program then costs a
    # fraction of a second instead of a second.
    wineserver -p
    trap 'wineserver -k || true' EXIT
    # The session's first program starts Wine's own services; tests started
    # side by side at that moment waited for the time-out of their discovery.
    # One program alone first lets them start at once.
    timeout 120 wine cmd /c exit 0 >/dev/null 2>&1 || true
    status=0
    # ctest lists the unit tests by starting each program under Wine before
    # it runs any. Now and then a Wine program printed its list and never
    # ended, and the time-out of that listing ended the whole run before a
    # test ran. The unit tests take seconds, so a run that fails is run once
    # more, and the second run decides.
    if ! timed "the unit tests under Wine" ctest --test-dir "$build" --output-on-failure -j"$jobs"; then
        note "the unit tests under Wine failed; running them once more"
        timed "the unit tests under Wine, again" ctest --test-dir "$build" --output-on-failure -j"$jobs" || status=1
    fi
    # The end-to-end tests are Linux programs that start the .exe programs
    # through wrappers (tests/support/win/wine-run.in).
    e2e=${WIN_E2E_BUILD_DIR:-$root/build/win-e2e}
    cmake -S . -B "$e2e" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEK_WERROR=ON \
        -DVEK_TEST_WINDOWS_BIN="$build/bin" >/dev/null
    timed "the end-to-end tests' build" cmake --build "$e2e" -j"$jobs"
    timed "the end-to-end tests under Wine" ctest --test-dir "$e2e" --output-on-failure -j"$jobs" || status=1
    exit $status
fi
