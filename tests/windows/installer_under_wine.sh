#!/usr/bin/env bash
# The MSI under wine, as an administrator deploys it: a silent install, the installed
# quenmar-flash.exe runs, a silent uninstall removes everything the install put there.
#
#   tests/windows/installer_under_wine.sh PACKAGE.msi
#
# WINEPREFIX must name a prepared prefix. The exit status is the number of failed cases.
set -uo pipefail
MSI=${1:?usage: installer_under_wine.sh PACKAGE.msi}
: "${WINEPREFIX:?WINEPREFIX must be set}"

failures=0
check() {
  local what=$1; shift
  if "$@"; then echo "   ok: $what"; else echo "   FAILED: $what" >&2; failures=$((failures + 1)); fi
}

PROGRAM_FILES=$(winepath -u "$(wine cmd /c 'echo %ProgramW6432%' 2>/dev/null | tr -d '\r')" 2>/dev/null)
DIR="$PROGRAM_FILES/Quenmar Updater"
# The all-users Start menu: wine keeps it in the user's profile, Windows in ProgramData.
DRIVE_C=$(winepath -u 'C:\' 2>/dev/null)
menu_entry() { find "$DRIVE_C" -path "*Start Menu/Programs/Quenmar/Update Quenmar Firmware.lnk" 2>/dev/null | grep -q .; }
MSI_WIN=$(winepath -w "$MSI" 2>/dev/null)
# What the package holds, by its File table: every one of them must be installed.
mapfile -t FILES < <(msiinfo export "$MSI" File | tail -n +4 | cut -f3 | sed 's/.*|//')

echo "== silent install: msiexec /i $(basename "$MSI") /qn"
wine msiexec /i "$MSI_WIN" /qn >/dev/null 2>&1
rc=$?
check "msiexec /i ends with 0 (got $rc)" test "$rc" -eq 0
missing=()
for f in "${FILES[@]}"; do
  [ -n "$f" ] && ! find "$DIR" -name "$f" 2>/dev/null | grep -q . && missing+=("$f")
done
check "every file of the package is installed in $DIR (${#FILES[@]} files)" test ${#missing[@]} -eq 0
[ ${#missing[@]} -eq 0 ] || echo "      missing: ${missing[*]}" >&2
version=$(wine "$(winepath -w "$DIR/quenmar-flash.exe" 2>/dev/null)" --version 2>/dev/null | tr -d '\r')
echo "      installed quenmar-flash.exe --version: $version"
check "the installed quenmar-flash.exe runs" test -n "$version"
if msiinfo export "$MSI" Shortcut | grep -q s_window; then
  check "the Start menu has the window's entry" menu_entry
fi

echo "== silent uninstall: msiexec /x $(basename "$MSI") /qn"
wine msiexec /x "$MSI_WIN" /qn >/dev/null 2>&1
rc=$?
check "msiexec /x ends with 0 (got $rc)" test "$rc" -eq 0
check "the program folder is gone" test ! -e "$DIR"
check "the Start menu entry is gone" bash -c "! find '$DRIVE_C' -path '*Start Menu/Programs/Quenmar' 2>/dev/null | grep -q ."
exit "$failures"
