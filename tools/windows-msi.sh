#!/usr/bin/env bash
# The Windows installer: an MSI made with wixl (Debian's msitools) from the cross-built programs.
#
#   tools/windows-msi.sh OUT_DIR PROGRAMS_BIN [WINDOW_BIN QT_DIR]
#
# OUT_DIR/stage gets quenmar-flash.exe and pextool.exe from PROGRAMS_BIN (linked statically: no
# DLLs), and with WINDOW_BIN quenmar-updater.exe beside the DLLs it needs: Qt's Core, Gui and
# Widgets and its windows platform plugin from QT_DIR, and mingw's C++ run time, which Qt's
# DLLs use. The programs are stripped. OUT_DIR/quenmar-updater.msi installs per machine into
# "C:\Program Files\Quenmar Updater" with the license and the README, and, with the window, a
# Start-menu entry for it. An administrator deploys it silently with
# `msiexec /i quenmar-updater.msi /qn` and removes it with `msiexec /x quenmar-updater.msi /qn`;
# a newer version replaces an older one.
set -euo pipefail
OUT_DIR=${1:?usage: windows-msi.sh OUT_DIR PROGRAMS_BIN [WINDOW_BIN QT_DIR]}
PROGRAMS=${2:?usage: windows-msi.sh OUT_DIR PROGRAMS_BIN [WINDOW_BIN QT_DIR]}
WINDOW=${3:-}
QT=${4:-}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
VERSION=$(sed -n 's/^project(quenmar_updater VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
HOST=x86_64-w64-mingw32
STAGE=$OUT_DIR/stage
OUT=$OUT_DIR/quenmar-updater.msi
WXS=$OUT_DIR/quenmar-updater.wxs

rm -rf "$STAGE" && mkdir -p "$STAGE"
install -m 755 "$PROGRAMS/quenmar-flash.exe" "$PROGRAMS/pextool.exe" "$STAGE/"
if [ -n "$WINDOW" ]; then
  install -m 755 "$WINDOW/quenmar-updater.exe" "$STAGE/"
  install -m 644 "$QT/bin/Qt6Core.dll" "$QT/bin/Qt6Gui.dll" "$QT/bin/Qt6Widgets.dll" "$STAGE/"
  install -D -m 644 "$QT/plugins/platforms/qwindows.dll" "$STAGE/platforms/qwindows.dll"
  install -D -m 644 "$QT/plugins/styles/qwindowsvistastyle.dll" "$STAGE/styles/qwindowsvistastyle.dll"
  gcc_dir=$(dirname "$($HOST-g++-posix -print-libgcc-file-name)")
  install -m 644 "$gcc_dir/libstdc++-6.dll" "$gcc_dir/libgcc_s_seh-1.dll" \
    "/usr/$HOST/lib/libwinpthread-1.dll" "$STAGE/"
fi
$HOST-strip "$STAGE"/*.exe
cp "$ROOT/packaging/windows/LICENSE.txt" "$STAGE/LICENSE.txt"
# Notepad shows a README with Windows line ends best.
sed 's/$/\r/' "$ROOT/README.md" >"$STAGE/README.txt"

# One component a file, its id made from its path inside STAGE_DIR; folders below it (the Qt
# plugins) get directory entries of their own.
component_refs=()
emit_dir() {
  local rel=$1 indent=$2 entry id name
  for entry in "$STAGE${rel:+/$rel}"/*; do
    name=$(basename "$entry")
    local path=${rel:+$rel/}$name
    id=$(echo "$path" | tr -c 'A-Za-z0-9_.\n' '_')
    if [ -d "$entry" ]; then
      echo "$indent<Directory Id=\"d_$id\" Name=\"$name\">"
      emit_dir "$path" "$indent  "
      echo "$indent</Directory>"
    else
      echo "$indent<Component Id=\"c_$id\" Guid=\"*\" Win64=\"yes\">"
      echo "$indent  <File Id=\"f_$id\" Source=\"stage/$path\" KeyPath=\"yes\"/>"
      echo "$indent</Component>"
      component_refs+=("c_$id")
    fi
  done
}
files=$(emit_dir "" "          ")
# emit_dir ran in a subshell for $(...): count the components again here.
mapfile -t component_refs < <(echo "$files" | sed -n 's/.*<Component Id="\([^"]*\)".*/\1/p')

menu=
if [ -f "$STAGE/quenmar-updater.exe" ]; then
  menu='
      <Directory Id="ProgramMenuFolder">
        <Directory Id="MenuDir" Name="Quenmar">
          <Component Id="c_menu" Guid="8d0f3a52-6a1e-4f43-9c57-2f4f6d1c1e21" Win64="yes">
            <Shortcut Id="s_window" Name="Update Quenmar Firmware" Target="[INSTALLDIR]quenmar-updater.exe"
                      WorkingDirectory="INSTALLDIR" Description="Update the firmware of a Quenmar device"/>
            <RemoveFolder Id="r_menu" On="uninstall"/>
            <RegistryValue Root="HKLM" Key="Software\Quenmar\Updater" Name="StartMenu" Type="integer"
                           Value="1" KeyPath="yes"/>
          </Component>
        </Directory>
      </Directory>'
  component_refs+=(c_menu)
fi

{
  cat <<WXS
<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Quenmar Firmware Updater" Language="1033" Version="$VERSION.0"
           Manufacturer="Quenmar" UpgradeCode="5b1f6d7e-3c2a-4e8b-9f41-0a7c2d9e6b13">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine"
             Description="Quenmar Firmware Updater $VERSION" Manufacturer="Quenmar"/>
    <Media Id="1" Cabinet="quenmar.cab" EmbedCab="yes"/>
    <MajorUpgrade DowngradeErrorMessage="A newer Quenmar Firmware Updater is already installed."/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="Quenmar Updater">
$files
        </Directory>
      </Directory>$menu
    </Directory>
    <Feature Id="Main" Level="1" Title="Quenmar Firmware Updater">
WXS
  for ref in "${component_refs[@]}"; do echo "      <ComponentRef Id=\"$ref\"/>"; done
  cat <<WXS
    </Feature>
  </Product>
</Wix>
WXS
} >"$WXS"

# wixl takes the files' paths relative to the folder it runs in.
(cd "$OUT_DIR" && wixl -a x64 -o "$(basename "$OUT")" "$(basename "$WXS")")
echo "   $(basename "$OUT"): $(stat -c %s "$OUT") bytes, ${#component_refs[@]} components"
