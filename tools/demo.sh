#!/usr/bin/env bash
# The whole update against a simulated device and a local firmware server.
#
# Starts the device simulator on a pseudo-terminal and a web server on a free loopback port that
# serves a firmware file made from tests/data/sample-firmware.hex, then runs the update: the
# window when a desktop is available (press "Ready to update !"), quenmar-flash otherwise.
# Ends by checking that the simulated device received exactly the sample firmware's image.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${QUENMAR_BIN:-$ROOT/build/bin}
WORK=$(mktemp -d /tmp/quenmar-demo.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# Private settings and home folder, so the demo leaves the user's own alone.
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/.config XDG_RUNTIME_DIR=$WORK/runtime
mkdir -p "$HOME" "$XDG_CONFIG_HOME"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"

echo "== Making the firmware file from tests/data/sample-firmware.hex"
mkdir -p "$WORK/www/uploads/161121"
"$BIN/pextool" encode "$ROOT/tests/data/sample-firmware.hex" "$WORK/www/uploads/161121/quenmar.pex"
"$BIN/pextool" decode "$WORK/www/uploads/161121/quenmar.pex" -o "$WORK/expected.bin" >/dev/null

echo "== Starting the firmware server on loopback"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$WORK/www" >"$WORK/http.log" 2>&1 &
PIDS+=($!)
PORT=
for _ in $(seq 100); do
  PORT=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$WORK/http.log" | head -1)
  [ -n "$PORT" ] && break
  sleep 0.1
done
[ -n "$PORT" ] || { echo "demo: the web server did not start" >&2; exit 1; }
echo "   http://127.0.0.1:$PORT/uploads/161121/quenmar.pex"

echo "== Starting the device simulator"
"$BIN/device-sim" --out "$WORK/received.bin" --line-rate >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM=$!
PIDS+=($SIM)
PTY=
for _ in $(seq 100); do
  PTY=$(head -1 "$WORK/sim.out" 2>/dev/null || true)
  [ -n "$PTY" ] && break
  sleep 0.1
done
[ -n "$PTY" ] || { echo "demo: the device simulator did not start" >&2; exit 1; }
echo "   device on $PTY"

# The port list shows the simulator's pseudo-terminal beside the real serial ports.
export QUENMAR_SERIAL_PORTS=$PTY
mkdir -p "$XDG_CONFIG_HOME/Quenmar"
printf '[firmware]\nserver_host=127.0.0.1:%s\n' "$PORT" >"$XDG_CONFIG_HOME/Quenmar/updater.ini"

if [ -n "${DISPLAY:-}" ] && [ "${CI:-}" != "true" ]; then
  echo "== Opening the window: press \"Ready to update !\""
  "$BIN/quenmar-updater" || true
else
  echo "== No desktop: running quenmar-flash"
  "$BIN/quenmar-flash"
fi

# The simulator exits once it has stored a complete transfer.
for _ in $(seq 100); do kill -0 "$SIM" 2>/dev/null || break; sleep 0.1; done
if [ -f "$WORK/received.bin" ] && cmp -s "$WORK/expected.bin" "$WORK/received.bin"; then
  echo "== OK: the device received exactly the sample firmware ($(stat -c %s "$WORK/received.bin") bytes)"
else
  echo "== FAILED: the device's image differs from the sample firmware" >&2
  cat "$WORK/sim.err" >&2 || true
  exit 1
fi
