#!/usr/bin/env bash
# Builds the Debian package of the vek commands: a Release tree in build-pkg/
# and cpack's DEB generator; the .deb lands in build-pkg/.
#
#   scripts/package.sh            build the package
#   scripts/package.sh --check    build it, then check it: its control fields
#                                 and file modes, and a run of the installed
#                                 commands and manual pages from a scratch root
#
# The check never touches the machine's own installation: the package is
# unpacked with dpkg-deb -x, and installed with dpkg --root into a scratch
# root with its own dpkg database, both in a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=$top/build-pkg

check=0
case "${1-}" in
    "") ;;
    --check) check=1 ;;
    -h | --help)
        sed -n '2,12s/^# \{0,1\}//p' "$0"
        exit 0
        ;;
    *)
        echo "package: unknown argument: $1 (try --help)" >&2
        exit 2
        ;;
esac

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_TESTS=OFF \
    -DVEK_SANITIZE=OFF -DVEK_FUZZ=OFF >/dev/null
cmake --build "$build" -j2
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB)
debs=("$build"/*.deb)
[ -f "${debs[0]}" ] || { echo "package: cpack made no .deb" >&2; exit 1; }
[ ${#debs[@]} -eq 1 ] || { echo "package: more than one .deb in $build" >&2; exit 1; }
deb=${debs[0]}
echo "package: $deb"
[ "$check" -eq 1 ] || exit 0

# ---- check ---------------------------------------------------------------

failures=0
fail() {
    echo "package check: FAIL: $*" >&2
    failures=$((failures + 1))
}
pass() { echo "package check: ok: $*"; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vek-pkg-check.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Control fields: name, maintainer, description and the runtime libraries.
for field in Package Version Architecture Maintainer Description Depends; do
    value=$(dpkg-deb -f "$deb" "$field")
    if [ -n "$value" ]; then pass "$field: ${value%%$'\n'*}"; else fail "no $field field"; fi
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libsqlite3-0 libpugixml1v5 libsodium23 libre2-9; do
    if [[ ", $depends," == *", $lib"[\ ,]* ]]; then pass "depends on $lib"; else fail "Depends lacks $lib: $depends"; fi
done

# Contents and modes, as dpkg will create them.
listing=$(dpkg-deb -c "$deb")
expect_entry() {  # mode path
    if grep -Eq "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \./opt/vek/$2\$" <<<"$listing"; then
        pass "$1 /opt/vek/$2"
    else
        fail "missing or wrong mode: $1 /opt/vek/$2"
    fi
}
for prog in vekalttrace veknpsimu vekalert vekapid veknmd; do expect_entry '-rwxr-xr-x' "bin/$prog"; done
for pol in all webalert alttrace npsimu; do expect_entry '-rw-r--r--' "etc/policy/$pol.xml"; done
expect_entry '-rw-r--r--' 'etc/vek.conf.example'
for page in vekalttrace veknpsimu vekalert vekapid veknmd; do expect_entry '-rw-r--r--' "share/man/man1/$page.1"; done
for comp in vekalttrace veknpsimu; do expect_entry '-rw-r--r--' "share/bash-completion/completions/$comp"; done
expect_entry 'drwxr-xr-x' 'log/'
for dir in alert registry run; do expect_entry 'drwx------' "$dir/"; done
# The cluster key is made on each machine, never shipped.
if grep -q 'etc/vek\.key' <<<"$listing"; then fail "the package ships a cluster key"; else pass "no cluster key in the package"; fi

# The configuration files are conffiles, so that an upgrade keeps local
# changes; the package ships no vek.conf of its own.
conffiles=$(dpkg-deb -I "$deb" conffiles 2>/dev/null || true)
for conf in etc/policy/all.xml etc/policy/webalert.xml etc/policy/alttrace.xml etc/policy/npsimu.xml \
            etc/vek.conf.example; do
    if grep -qx "/opt/vek/$conf" <<<"$conffiles"; then pass "conffile /opt/vek/$conf"; else fail "not a conffile: /opt/vek/$conf"; fi
done
if grep -q '/opt/vek/etc/vek.conf$' <<<"$listing"; then fail "the package ships etc/vek.conf"; else pass "no etc/vek.conf shipped"; fi

# The package as dpkg installs it, into a scratch root of its own. The
# libraries it depends on live in the real root, hence --force-depends.
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
if dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless \
        -i "$deb" >"$scratch/dpkg.out" 2>&1 &&
   dpkg --root="$root" -s vek 2>/dev/null | grep -q '^Status: install ok installed'; then
    pass "dpkg --root -i installs the package"
else
    fail "dpkg --root -i: $(tail -5 "$scratch/dpkg.out")"
fi
key=$root/opt/vek/etc/vek.key
if [ -f "$key" ] && [ ! -L "$key" ] && [ "$(stat -c '%a %s' "$key")" = "600 32" ]; then
    pass "postinst created etc/vek.key (0600, 32 bytes)"
else
    fail "postinst did not create etc/vek.key as 0600 and 32 bytes: $(ls -l "$key" 2>&1)"
fi

# And unpacked as it is, for the runs below.
unpacked=$scratch/unpacked
dpkg-deb -x "$deb" "$unpacked"
inst=$unpacked/opt/vek
for prog in vekalttrace veknpsimu vekalert vekapid veknmd; do
    if ldd "$inst/bin/$prog" | grep -q 'not found'; then fail "$prog: unresolved libraries"; fi
done

# vekalttrace -h prints its usage line first on standard error, then the
# help, and exits with 0; only an administrator gets that far.
usage='Usage: vekalttrace [-m NN] [-r] [-c N1:N2:...] [-o path] [-h]'
set +e
err=$(VEK_INSTALL_PATH=$inst "$inst/bin/vekalttrace" -h 2>&1 >/dev/null)
rc=$?
set -e
if [ "$(id -u)" -eq 0 ]; then
    if [ $rc -eq 0 ] && [ "$(head -n 1 <<<"$err")" = "$usage" ] && [[ $err == *"Options:"* ]]; then
        pass "vekalttrace -h: exit 0, usage line"
    else
        fail "vekalttrace -h: exit $rc, standard error: $err"
    fi
else
    echo "package check: note: not root, so vekalttrace -h is refused as it should be" >&2
    if [ $rc -eq 2 ] && [ "$(head -n 1 <<<"$err")" = "Log in as Administrator." ]; then
        pass "vekalttrace -h as non-root: exit 2"
    else
        fail "vekalttrace -h as non-root: exit $rc, standard error: $err"
    fi
fi
if [ "$(id -u)" -eq 0 ]; then
    set +e
    out=$(VEK_INSTALL_PATH=$inst "$inst/bin/veknpsimu" -h 2>/dev/null)
    rc=$?
    set -e
    if [ $rc -eq 0 ] && [[ $out == *'Usage:   veknpsimu { -s srvname [ srvname ... ] | -t | -v | -h }'* ]]; then
        pass "veknpsimu -h: exit 0, usage text"
    else
        fail "veknpsimu -h: exit $rc, output: $out"
    fi
fi

# The manual pages: they render without warnings, man shows them from the
# file and finds them by name in the installation's manual tree.
for page in "$inst"/share/man/man1/*.1; do
    warnings=$(groff -ww -z -man "$page" 2>&1)
    if [ -z "$warnings" ]; then pass "groff -ww: ${page##*/}"; else fail "groff -ww ${page##*/}: $warnings"; fi
done
shown=$(MANWIDTH=80 man -l "$inst/share/man/man1/vekalttrace.1" 2>&1 | head -n 12)
echo "$shown"
if grep -Eq 'vekalttrace +- +gather' <<<"$shown"; then pass "man -l vekalttrace.1"; else fail "man -l vekalttrace.1"; fi
if MANWIDTH=80 man -M "$inst/share/man" veknpsimu 2>/dev/null | grep -Eq 'veknpsimu +- +show +or +switch'; then
    pass "man -M <root>/opt/vek/share/man veknpsimu"
else
    fail "man does not find veknpsimu in the installation's manual tree"
fi

# The completions load and register themselves.
for comp in vekalttrace veknpsimu; do
    if bash -c "source '$inst/share/bash-completion/completions/$comp' && complete -p $comp" >/dev/null 2>&1; then
        pass "completion $comp loads"
    else
        fail "completion $comp does not load"
    fi
done

# The completion of vekalttrace is the one the build wrote: the format names
# filled in, no placeholder left, and nothing that runs the command.
comp=$inst/share/bash-completion/completions/vekalttrace
if grep -q '^_vekalttrace_formats=(csv csv2 tsv' "$comp" && ! grep -q '@VEK_' "$comp"; then
    pass "completion vekalttrace holds the registry's names"
else
    fail "completion vekalttrace was not generated: $(grep -m1 '_vekalttrace_formats=' "$comp")"
fi

if [ $failures -ne 0 ]; then
    echo "package check: $failures failure(s)" >&2
    exit 1
fi
echo "package check: all passed ($deb)"
