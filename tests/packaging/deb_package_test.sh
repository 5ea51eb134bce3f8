#!/usr/bin/env bash
# The Debian package, unpacked into a private root: the programs, the desktop entry and
# the icon in the usual places, the dependencies the programs need, and the flash tool
# started from there. Usage: deb_package_test.sh PACKAGE.deb
set -euo pipefail
deb=$1
root=$(mktemp -d "${TMPDIR:-/tmp}/quenmar-deb-XXXXXX")
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

failed=0
fail() { echo "FAIL: $*"; failed=1; }

for file in usr/bin/quenmar-updater usr/bin/quenmar-flash usr/bin/pextool \
            usr/share/applications/quenmar-updater.desktop \
            usr/share/icons/hicolor/scalable/apps/quenmar-updater.svg; do
  [ -f "$root/$file" ] || fail "/$file is not in the package"
done
for program in quenmar-updater quenmar-flash pextool; do
  [ -x "$root/usr/bin/$program" ] || fail "/usr/bin/$program is not executable"
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/usr/share/applications/quenmar-updater.desktop" ||
    fail "the desktop entry does not validate"
fi
grep -qx "Exec=quenmar-updater" "$root/usr/share/applications/quenmar-updater.desktop" ||
  fail "the desktop entry does not start quenmar-updater"

depends=$(dpkg-deb -f "$deb" Depends)
for package in libqt6widgets6 libqt6core6 libcurl4 libserialport0 libsodium23 qt6-qpa-plugins; do
  grep -Eq "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends lacks $package: $depends"
done

# The installed tool runs from the private root with the system's libraries and names
# the package's version.
version=$(dpkg-deb -f "$deb" Version)
output=$(QT_QPA_PLATFORM=offscreen "$root/usr/bin/quenmar-flash" --version 2>&1) ||
  fail "quenmar-flash --version from the package failed: $output"
grep -qx "quenmar-flash $version" <<<"$output" || fail "quenmar-flash --version printed \"$output\", not $version"

if [ $failed -ne 0 ]; then echo "== package test FAILED"; exit 1; fi
echo "== package test passed ($(basename "$deb"); Depends: $depends)"
