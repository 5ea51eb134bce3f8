#!/usr/bin/env bash
# The Debian package, unpacked into a private root: the programs, the desktop entry and
# the icon in the usual places, the documents Debian asks for, the dependencies the programs
# need, and the programs started from there. Then the checks a distribution runs: lintian
# (no tag left that is not overridden with its reason), appstreamcli and desktop-file-validate.
# Usage: deb_package_test.sh PACKAGE.deb
set -euo pipefail
deb=$1
root=$(mktemp -d "${TMPDIR:-/tmp}/quenmar-deb-XXXXXX")
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

failed=0
fail() { echo "FAIL: $*"; failed=1; }

for file in usr/bin/quenmar-updater usr/bin/quenmar-flash usr/bin/pextool \
            usr/share/applications/quenmar-updater.desktop \
            usr/share/icons/hicolor/scalable/apps/quenmar-updater.svg \
            usr/share/doc/quenmar-updater/copyright usr/share/doc/quenmar-updater/changelog.gz \
            usr/share/doc/quenmar-updater/command-line.md \
            usr/share/man/man1/quenmar-updater.1.gz usr/share/man/man1/quenmar-flash.1.gz \
            usr/share/man/man1/pextool.1.gz usr/share/bash-completion/completions/quenmar-flash \
            usr/share/metainfo/example.quenmar.updater.metainfo.xml; do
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
for package in libqt6widgets6 libqt6core6 libcurl4 libudev1 libsodium23 qt6-qpa-plugins fonts-liberation; do
  grep -Eq "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends lacks $package: $depends"
done

# The installed tool runs from the private root with the system's libraries and names
# the package's version.
version=$(dpkg-deb -f "$deb" Version)
output=$(QT_QPA_PLATFORM=offscreen "$root/usr/bin/quenmar-flash" --version 2>&1) ||
  fail "quenmar-flash --version from the package failed: $output"
grep -qx "quenmar-flash $version" <<<"$output" || fail "quenmar-flash --version printed \"$output\", not $version"

# A document --help points to is in the package.
for doc in $("$root/usr/bin/quenmar-flash" --help | grep -oE '/usr/share/doc/[^ ]+'); do
  [ -f "$root$doc" ] || fail "quenmar-flash --help points to $doc, which the package lacks"
done

# The changelog's newest entry is this version.
changelog_version=$(zcat "$root/usr/share/doc/quenmar-updater/changelog.gz" | sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$version" ] ||
  fail "the changelog's newest entry is $changelog_version, the package's version $version"

# Each manual page renders without a warning and names every option its program's --help
# names (the page is written by hand: a new option must reach it too).
for program in quenmar-updater quenmar-flash pextool; do
  page="$root/usr/share/man/man1/$program.1.gz"
  [ -f "$page" ] || continue
  warnings=$(zcat "$page" | groff -man -ww -z 2>&1) || fail "$program.1 does not render: $warnings"
  [ -z "$warnings" ] || fail "$program.1 renders with warnings: $warnings"
  text=$(zcat "$page" | sed 's/\\-/-/g')
  help=$(QT_QPA_PLATFORM=offscreen "$root/usr/bin/$program" --help)
  for option in $(grep -oE -- '(^|[ ,|[])--?[a-z][a-z-]*' <<<"$help" | grep -oE -- '--?[a-z][a-z-]*' | sort -u); do
    grep -qF -- "$option" <<<"$text" || fail "the manual page of $program lacks $option (in its --help)"
  done
done

# The completion offers the options of --help, and the port names of --list-ports.
completion="$root/usr/share/bash-completion/completions/quenmar-flash"
if [ -f /usr/share/bash-completion/bash_completion ] && [ -f "$completion" ]; then
  complete_words() {  # complete_words WORD...: what completing the last word offers
    QUENMAR_SERIAL_PORTS=$ports bash -c '
      source /usr/share/bash-completion/bash_completion
      source "$1"; shift
      COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
      _quenmar_flash
      printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@"
  }
  ports="/dev/quenmar-test-a,/dev/quenmar test b"
  help_options=$("$root/usr/bin/quenmar-flash" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u)
  offered=$(complete_words "$root/usr/bin/quenmar-flash" -- | sort -u)
  [ "$offered" = "$help_options" ] ||
    fail "completing -- offers $(echo $offered), --help names $(echo $help_options)"
  offered=$(complete_words "$root/usr/bin/quenmar-flash" --port /dev/quenmar)
  for port in "/dev/quenmar-test-a" "/dev/quenmar test b"; do
    grep -qxF "$port" <<<"$offered" || fail "completing --port /dev/quenmar lacks \"$port\": $offered"
  done
else
  fail "bash-completion is not installed: the completion cannot be tried"
fi

# The window under X, started from the package: its title as designed, its icon, and the
# class the desktop entry names.
if command -v xvfb-run >/dev/null && command -v xprop >/dev/null; then
  home=$root/home
  mkdir -p "$home"
  window=$(HOME=$home XDG_CONFIG_HOME=$home/.config QUENMAR_SERIAL_PORTS= xvfb-run -a -s "-screen 0 800x600x24" \
    bash -c '"$1" -platform xcb & pid=$!
      for _ in $(seq 100); do
        id=$(xwininfo -root -tree | awk "/\"Update Quenmar Firmware -Pexor 161208\"/ {print \$1; exit}")
        [ -n "$id" ] && break
        sleep 0.1
      done
      [ -n "$id" ] && xprop -id "$id" WM_NAME _NET_WM_NAME WM_CLASS _NET_WM_ICON | head -c 2000
      kill "$pid"; wait "$pid" 2>/dev/null' _ "$root/usr/bin/quenmar-updater" 2>&1) || true
  grep -qF '_NET_WM_NAME(UTF8_STRING) = "Update Quenmar Firmware -Pexor 161208"' <<<"$window" ||
    fail "the window's title under X is not the designed one: $window"
  grep -q '^_NET_WM_ICON(CARDINAL) = ' <<<"$window" || fail "the window sets no icon under X: $window"
  startup_class=$(sed -n 's/^StartupWMClass=//p' "$root/usr/share/applications/quenmar-updater.desktop")
  grep -qF "\"$startup_class\"" <<<"$(grep '^WM_CLASS' <<<"$window")" ||
    fail "the window's class is not the desktop entry's StartupWMClass ($startup_class): $window"
fi

# What a distribution checks.
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net --pedantic "$root"/usr/share/metainfo/*.metainfo.xml ||
    fail "the AppStream metainfo does not validate"
else
  fail "appstreamcli is not installed: the metainfo cannot be checked"
fi
if command -v lintian >/dev/null; then
  lintian --pedantic --info --display-experimental --fail-on error,warning,info,pedantic "$deb" ||
    fail "lintian reports tags (fix them, or override them with the reason)"
else
  fail "lintian is not installed: the package cannot be checked"
fi

if [ $failed -ne 0 ]; then echo "== package test FAILED"; exit 1; fi
echo "== package test passed ($(basename "$deb"); Depends: $depends)"
