#!/usr/bin/env bash
# A package as a user gets it: made by CPack from this build tree, unpacked into a temporary
# folder, its kiv run from there with a temporary nuk home: `--version` prints the version and
# `doctor` answers, with the nuk home it was given.
#
#   package_test.sh ZIP CPACK BUILD_DIR VERSION WINE_RUN   the Windows ZIP; kiv.exe under Wine
#   package_test.sh DEB CPACK BUILD_DIR VERSION            the Debian package; kiv natively
#
# The temporary folder is removed when the test passes and kept, with its path printed, when
# it fails.
set -euo pipefail

generator=$1 cpack=$2 build=$3 version=$4 wine_run=${5:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-package-test.XXXXXX")
passed=0
finish() {
    if [ "$passed" = 1 ]; then
        rm -rf "$work"
    else
        echo "kept the failed test's folder: $work" >&2
    fi
}
trap finish EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

if ! "$cpack" --config "$build/CPackConfig.cmake" -G "$generator" -B "$work/out" \
    >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    fail "cpack -G $generator"
fi
packages=("$work"/out/kiv[-_]"$version"[-_]*.*)
[ "${#packages[@]}" = 1 ] && [ -f "${packages[0]}" ] || fail "expected one package, found: ${packages[*]}"
package=${packages[0]}
echo "package: $(basename "$package") ($(stat -c %s "$package") bytes)"

mkdir "$work/unpacked"
case "$generator" in
ZIP)
    (cd "$work/unpacked" && cmake -E tar xf "$package")
    root="$work/unpacked/kiv-$version-windows-x86_64"
    kiv=("$wine_run" "$root/kiv.exe")
    docs=$root
    ;;
DEB)
    info=$(dpkg-deb --field "$package" Package Version)
    [ "$info" = "Package: kiv"$'\n'"Version: $version" ] || fail "package fields: $info"
    dpkg-deb -x "$package" "$work/unpacked"
    root="$work/unpacked/usr"
    kiv=("$root/bin/kiv")
    docs="$root/share/doc/kiv"
    ;;
*)
    fail "unknown generator $generator"
    ;;
esac

for file in README.md notices/SQLite.txt notices/asio.txt notices/nlohmann-json.txt \
    notices/utfcpp.txt; do
    [ -s "$docs/$file" ] || fail "$file missing from the package"
done
if [ "$generator" = ZIP ]; then
    [ -s "$docs/notices/MinGW-w64-runtime.txt" ] || fail "MinGW-w64 notice missing"
    # kiv.exe must run alone: no DLL of the build's toolchain may be needed beside it.
    extra=$(cd "$root" && find . -type f ! -name kiv.exe ! -name README.md ! -path './notices/*')
    [ -z "$extra" ] || fail "unexpected files in the ZIP: $extra"
fi

nuk_home="$work/nuk"
mkdir "$nuk_home"
if [ "$generator" = ZIP ]; then
    # Windows programs see the host's root as drive Z:.
    export WINE_NUK_HOME="Z:${nuk_home//\//\\}"
else
    export NUK_HOME="$nuk_home"
fi

out=$("${kiv[@]}" --version) || fail "kiv --version exited with $?"
[ "$out" = "$version" ] || fail "kiv --version printed '$out', not '$version'"
echo "kiv --version: $out"

# A fresh nuk home fails the layout check: doctor prints its outcome and exits 1.
status=0
out=$("${kiv[@]}" doctor) || status=$?
[ "$status" = 1 ] || fail "kiv doctor on a fresh nuk home exited with $status, not 1"
case "$out" in
'{"checks":[{"name":"nuk layout","status":"fail",'*'"fail_count":'*'}') ;;
*) fail "kiv doctor printed: $out" ;;
esac
[ -d "$nuk_home/kivery" ] || fail "doctor did not use the nuk home it was given"
echo "kiv doctor (fresh): $out"
# With the layout made, nothing fails and it exits 0.
mkdir -p "$nuk_home/zindles/tracked" "$nuk_home/pulses" "$nuk_home/logs_latest"
out=$("${kiv[@]}" doctor) || fail "kiv doctor with the layout made exited with $?: $out"
case "$out" in
*'"fail_count":0}') ;;
*) fail "kiv doctor printed: $out" ;;
esac
echo "kiv doctor: $out"
passed=1
