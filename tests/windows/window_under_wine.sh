#!/usr/bin/env bash
# The window under wine, one whole update: quenmar-updater.exe on a virtual X display (Xvfb)
# with Qt's windows platform plugin, a click on "Ready to update !", the firmware downloaded
# from a loopback web server with its signature checked, the device simulator found on its wine
# COM port, and the simulator's image compared with the firmware's.
#
#   tests/windows/window_under_wine.sh WINDOW_DIR HOST_BIN FIRMWARE_DIR WORK
#
# WINDOW_DIR holds quenmar-updater.exe with its DLLs and plugins; FIRMWARE_DIR the signed
# quenmar.pex, its .minisig, maker.pub and expected.bin that update_under_wine.sh made.
# WINEPREFIX must name a prepared prefix. The exit status is the number of failed cases.
set -uo pipefail
WINDOW_DIR=${1:?usage: window_under_wine.sh WINDOW_DIR HOST_BIN FIRMWARE_DIR WORK}
HOST_BIN=${2:?}
FIRMWARE=${3:?}
WORK=${4:?}
: "${WINEPREFIX:?WINEPREFIX must be set}"

failures=0
check() {
  local what=$1; shift
  if "$@"; then echo "   ok: $what"; else echo "   FAILED: $what" >&2; failures=$((failures + 1)); fi
}
PIDS=()
stop_all() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT
# wait_for SECONDS COMMAND...: true once COMMAND is.
wait_for() {
  local tenths=$(($1 * 10)); shift
  for _ in $(seq "$tenths"); do "$@" && return 0; sleep 0.1; done
  return 1
}

rm -rf "$WORK" && mkdir -p "$WORK/www/uploads/161121"
cp "$FIRMWARE/quenmar.pex" "$FIRMWARE/quenmar.pex.minisig" "$WORK/www/uploads/161121/"
# A display of its own, set before wine starts again (wine's desktop process keeps the display
# it started with): Xvfb picks a free number and writes it to descriptor 5.
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$WORK/display" 2>"$WORK/xvfb.log" &
PIDS+=($!)
wait_for 10 test -s "$WORK/display" || { echo "   FAILED: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(cat "$WORK/display")
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$WORK/www" >"$WORK/http.log" 2>&1 &
PIDS+=($!)
wait_for 10 grep -q "port" "$WORK/http.log" || { echo "   FAILED: the web server did not start" >&2; exit 1; }
HTTP_PORT=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$WORK/http.log" | head -n1)

"$HOST_BIN/device-sim" --out "$WORK/received.bin" --timeout 300 >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM=$!
PIDS+=($SIM)
wait_for 10 test -s "$WORK/sim.out" || { echo "   FAILED: the simulator did not start" >&2; exit 1; }
wine reg add 'HKLM\Software\Wine\Ports' /v COM8 /t REG_SZ /d "$(head -n1 "$WORK/sim.out")" /f \
  >/dev/null 2>&1
wineserver -k 2>/dev/null || true
wineserver -w
wineserver -p5 </dev/null >/dev/null 2>&1

SETTINGS_DIR=$(winepath -u "$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')\\Quenmar" 2>/dev/null)
mkdir -p "$SETTINGS_DIR"
printf '[firmware]\r\nserver_host=127.0.0.1:%s\r\npublic_key=%s\r\n' "$HTTP_PORT" \
  "$(sed -n 2p "$FIRMWARE/maker.pub")" >"$SETTINGS_DIR/updater.ini"


echo "== quenmar-updater.exe under wine on $DISPLAY"
wine "$WINDOW_DIR/quenmar-updater.exe" >"$WORK/window.out" 2>"$WORK/window.err" &
WINDOW=$!
PIDS+=($WINDOW)
window_id() { xdotool search --name "^Update Quenmar Firmware" 2>/dev/null | head -n1; }
window_shown() { [ -n "$(window_id)" ]; }
check "the window opens" wait_for 60 window_shown
WID=$(window_id)
if [ -n "$WID" ]; then
  xdotool getwindowgeometry "$WID" | sed 's/^/      /'
  # Without a window manager the X window is the client area: "Ready to update !" lies at
  # (102, 80) in the first panel, which starts at (4, 1); 100 x 25. Its middle is clicked.
  xdotool mousemove --window "$WID" 156 93 click 1
  echo "      clicked \"Ready to update !\""
fi
check "the device took the whole transfer" wait_for 120 bash -c "! kill -0 $SIM 2>/dev/null"
sed 's/^/      /' "$WORK/sim.err"
check "the device's image is the firmware's, byte for byte" cmp -s "$FIRMWARE/expected.bin" "$WORK/received.bin"
check "the window fetched the firmware and its signature from loopback" \
  grep -q "GET /uploads/161121/quenmar.pex.minisig" "$WORK/http.log"
kill "$WINDOW" 2>/dev/null
wineserver -k 2>/dev/null || true
exit "$failures"
