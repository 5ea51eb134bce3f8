#!/usr/bin/env bash
# The Windows programs end to end under wine: quenmar-flash.exe updates device simulators on
# wine COM ports, the firmware downloaded from a loopback web server with its minisign
# signature checked, and pextool.exe makes and checks the firmware file.
#
#   tests/windows/update_under_wine.sh WIN_BIN HOST_BIN WORK
#
# WIN_BIN holds quenmar-flash.exe and pextool.exe, HOST_BIN the host's device-sim; WORK is a
# folder of this run's own. WINEPREFIX must name a prepared prefix: its COM8 and COM9 are mapped
# to the simulators here (the mapping is read when wine starts, so wineserver is restarted).
# Every case says "ok" or "FAILED"; the exit status is the number of failed cases.
set -uo pipefail
WIN_BIN=${1:?usage: update_under_wine.sh WIN_BIN HOST_BIN WORK}
HOST_BIN=${2:?}
WORK=${3:?}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
: "${WINEPREFIX:?WINEPREFIX must be set}"

failures=0
ok() { echo "   ok: $*"; }
failed() { echo "   FAILED: $*" >&2; failures=$((failures + 1)); }
# check WHAT COMMAND...: a case that passes when COMMAND does.
check() {
  local what=$1; shift
  if "$@"; then ok "$what"; else failed "$what"; fi
}

PIDS=()
stop_all() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT

rm -rf "$WORK" && mkdir -p "$WORK/www/uploads/161121"
flash() { wine "$WIN_BIN/quenmar-flash.exe" "$@"; }
winpath() { winepath -w "$1" 2>/dev/null; }

# --- the firmware file, its signature, the web server -------------------------------------
echo "== firmware file and signature"
wine "$WIN_BIN/pextool.exe" encode "$(winpath "$ROOT/tests/data/sample-firmware.hex")" \
  "$(winpath "$WORK/quenmar.pex")" >"$WORK/pextool.log" 2>&1 || failed "pextool.exe encode"
wine "$WIN_BIN/pextool.exe" decode "$(winpath "$WORK/quenmar.pex")" \
  -o "$(winpath "$WORK/expected.bin")" >>"$WORK/pextool.log" 2>&1 || failed "pextool.exe decode"
minisign -G -W -p "$WORK/maker.pub" -s "$WORK/maker.key" </dev/null >/dev/null 2>&1
minisign -S -s "$WORK/maker.key" -m "$WORK/quenmar.pex" -t "sample firmware for the wine test" \
  </dev/null >/dev/null 2>&1
PUBLIC_KEY=$(sed -n 2p "$WORK/maker.pub")
check "pextool.exe verify accepts the signed file" \
  wine "$WIN_BIN/pextool.exe" verify --public-key "$PUBLIC_KEY" "$(winpath "$WORK/quenmar.pex")" \
  >>"$WORK/pextool.log" 2>&1
# A forged file: one byte of the signed file changed, the genuine signature beside it.
cp "$WORK/quenmar.pex" "$WORK/forged.pex"
printf 'Z' | dd of="$WORK/forged.pex" bs=1 seek=40 conv=notrunc status=none
cp "$WORK/quenmar.pex.minisig" "$WORK/forged.pex.minisig"

python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$WORK/www" >"$WORK/http.log" 2>&1 &
PIDS+=($!)
HTTP_PORT=
for _ in $(seq 100); do
  HTTP_PORT=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$WORK/http.log" | head -n1)
  [ -n "$HTTP_PORT" ] && break
  sleep 0.1
done
[ -n "$HTTP_PORT" ] || { failed "the web server did not start"; exit 1; }
# A second server that holds every answer's body for 3 s: the download lasts long enough to see
# the run's working folder, which exists only while the firmware is fetched.
python3 -u -c '
import functools, http.server, sys, time
class Slow(http.server.SimpleHTTPRequestHandler):
    def copyfile(self, source, target):
        time.sleep(3)
        super().copyfile(source, target)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Slow, directory=sys.argv[1]))
print("port", server.server_address[1], flush=True)
server.serve_forever()
' "$WORK/www" >"$WORK/slow-http.log" 2>&1 &
PIDS+=($!)
SLOW_PORT=
for _ in $(seq 100); do
  SLOW_PORT=$(sed -n 's/^port \([0-9]*\).*/\1/p' "$WORK/slow-http.log" | head -n1)
  [ -n "$SLOW_PORT" ] && break
  sleep 0.1
done
[ -n "$SLOW_PORT" ] || { failed "the slow web server did not start"; exit 1; }
serve() {  # serve NAME: NAME.pex and its signature become the server's firmware
  cp "$WORK/$1.pex" "$WORK/www/uploads/161121/quenmar.pex"
  cp "$WORK/$1.pex.minisig" "$WORK/www/uploads/161121/quenmar.pex.minisig"
}

# --- the settings, where Windows keeps them ---------------------------------------------------
LOCALAPPDATA_WIN=$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')
PROFILE_WIN=$(wine cmd /c 'echo %USERPROFILE%' 2>/dev/null | tr -d '\r')
SETTINGS_DIR=$(winepath -u "$LOCALAPPDATA_WIN\\Quenmar" 2>/dev/null)
PROFILE_DIR=$(winepath -u "$PROFILE_WIN" 2>/dev/null)
mkdir -p "$SETTINGS_DIR"
# The prefix is this test's own: a working folder an earlier run left behind (a window ended by
# the test) would make this run's clean-up look wrong.
rm -rf "$PROFILE_DIR/QuenmarData"
printf '[firmware]\r\nserver_host=127.0.0.1:%s\r\npublic_key=%s\r\n' "$HTTP_PORT" "$PUBLIC_KEY" \
  >"$SETTINGS_DIR/updater.ini"
echo "   settings: $LOCALAPPDATA_WIN\\Quenmar\\updater.ini (server 127.0.0.1:$HTTP_PORT)"

# --- simulators on COM8 and COM9 --------------------------------------------------------------
SIM_PID=()
# start_sims OPTIONS...: a fresh simulator on COM8 and one on COM9 (outputs sim8.*, sim9.*).
start_sims() {
  local n pty
  for n in 8 9; do
    rm -f "$WORK/sim$n.bin" "$WORK/sim$n.out" "$WORK/sim$n.err"
    "$HOST_BIN/device-sim" --out "$WORK/sim$n.bin" --timeout 300 "$@" \
      >"$WORK/sim$n.out" 2>"$WORK/sim$n.err" &
    SIM_PID[$n]=$!
    PIDS+=($!)
  done
  for n in 8 9; do
    pty=
    for _ in $(seq 100); do
      pty=$(head -n1 "$WORK/sim$n.out" 2>/dev/null || true)
      [ -n "$pty" ] && break
      sleep 0.1
    done
    [ -n "$pty" ] || { failed "the simulator for COM$n did not start"; return 1; }
    wine reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /t REG_SZ /d "$pty" /f >/dev/null 2>&1
  done
  wineserver -k 2>/dev/null || true  # the mapping is read when wine starts again
  wineserver -w
  # A server of its own, its output kept out of the programs' (it outlives the first of them).
  wineserver -p5 </dev/null >/dev/null 2>&1
}
# sim_ended N RC: the simulator ended (it ends after a whole transfer) with exit status RC.
sim_ended() {
  local rc
  for _ in $(seq 100); do kill -0 "${SIM_PID[$1]}" 2>/dev/null || break; sleep 0.1; done
  kill -0 "${SIM_PID[$1]}" 2>/dev/null && return 1
  wait "${SIM_PID[$1]}"
  rc=$?
  [ "$rc" -eq "$2" ] || { echo "      the simulator on COM$1 ended with $rc" >&2; return 1; }
}
image_exact() { cmp -s "$WORK/expected.bin" "$WORK/sim$1.bin"; }
nothing_sent() { ! grep -q "probe\|bootloader" "$WORK/sim$1.err" && kill -0 "${SIM_PID[$1]}" 2>/dev/null; }

echo "== a forged firmware file is refused before anything is sent"
start_sims
serve forged
flash --port COM8 >"$WORK/forged.out" 2>"$WORK/forged.err"
rc=$?
check "quenmar-flash.exe refuses the forged file (exit $rc)" test "$rc" -ne 0
check "its reason names the signature" grep -qi "signature" "$WORK/forged.err"
check "nothing was sent to the device" nothing_sent 8
sed 's/^/      /' "$WORK/forged.err"

echo "== quenmar-flash.exe --port COM8: download, signature, transfer"
serve quenmar
flash --port COM8 >"$WORK/update.out" 2>"$WORK/update.err"
rc=$?
sed 's/\r$//; s/^/      /' "$WORK/update.out" "$WORK/update.err"
check "the update completes (exit $rc)" test "$rc" -eq 0
check "the simulator took the whole transfer" sim_ended 8 0
check "the device's image is the firmware's, byte for byte" image_exact 8

echo "== --json on COM9: one object a line"
flash --port COM9 --json >"$WORK/json.out" 2>"$WORK/json.err"
rc=$?
check "the update completes (exit $rc)" test "$rc" -eq 0
check "every line of standard output is one JSON object" python3 -c '
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
assert lines, "no lines"
for line in lines:
    assert isinstance(json.loads(line), dict), line
assert json.loads(lines[-1])["event"] == "outcome", lines[-1]
' "$WORK/json.out"
check "the device's image is exact" image_exact 9

echo "== --list-ports lists the mapped COM ports"
start_sims
flash --list-ports >"$WORK/ports.out" 2>"$WORK/ports.err"
sed 's/\r$//; s/^/      /' "$WORK/ports.out"
check "COM8 is listed" grep -q "^COM8" "$WORK/ports.out"
check "COM9 is listed" grep -q "^COM9" "$WORK/ports.out"

echo "== two devices at once: --port COM8 --port COM9"
flash --port COM8 --port COM9 >"$WORK/fleet.out" 2>"$WORK/fleet.err"
rc=$?
sed 's/\r$//; s/^/      /' "$WORK/fleet.out" "$WORK/fleet.err"
check "both updates complete (exit $rc)" test "$rc" -eq 0
check "COM8's image is exact" image_exact 8
check "COM9's image is exact" image_exact 9
sim_ended 8 0
sim_ended 9 0

echo "== Ctrl-C before a run's stop handling: status 130 and why, never a success"
# Without a handler of its own the program is ended by the system's, under wine with status 0.
# The program waits here for its passphrase on standard input (a FIFO held open): once it has
# read the first bytes it is in its own code, before any run.
FIFO=$WORK/passphrase.fifo
mkfifo "$FIFO"
exec 3<>"$FIFO"
printf 'not all of the passphrase' >&3
( exec env --default-signal=INT wine "$WIN_BIN/quenmar-flash.exe" --port COM8 --passphrase-fd 0 \
    <"$FIFO" >"$WORK/early-stop.out" 2>"$WORK/early-stop.err" ) &
FLASH=$!
drained() {  # the FIFO holds no unread byte
  python3 -c 'import fcntl, os, struct, sys, termios
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NONBLOCK)
print(struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"0000"))[0])' "$FIFO" | grep -qx 0
}
for _ in $(seq 600); do drained && break; sleep 0.1; done
check "quenmar-flash.exe reads its passphrase" drained
kill -INT "$FLASH"
wait "$FLASH"
rc=$?
exec 3>&-
check "it ends with 130 (got $rc)" test "$rc" -eq 130
check "it says why" grep -q "^quenmar-flash: stopped by Ctrl-C" "$WORK/early-stop.err"
sed 's/\r$//; s/^/      /' "$WORK/early-stop.err"

echo "== Ctrl-C during the transfer stops with CAN CAN"
# A slow device, so the stop comes mid-transfer. Wine turns a SIGINT into the console's Ctrl-C
# event; a background job of a script starts with SIGINT ignored, so the default is restored
# for wine, and the job execs it so that its process id is wine's.
start_sims --ack-delay 40
( exec env --default-signal=INT wine "$WIN_BIN/quenmar-flash.exe" --port COM8 --json \
    --server "127.0.0.1:$SLOW_PORT" >"$WORK/stop.out" 2>"$WORK/stop.err" ) &
FLASH=$!
# The working folder exists while the firmware is fetched (the run removes it afterwards).
seen_folder=no
for _ in $(seq 100); do
  [ -d "$PROFILE_DIR/QuenmarData/UpDate" ] && { seen_folder=yes; break; }
  sleep 0.1
done
check "the working folder is %USERPROFILE%\QuenmarData\UpDate" test "$seen_folder" = yes
for _ in $(seq 300); do grep -q '"event":"block"' "$WORK/stop.out" 2>/dev/null && break; sleep 0.1; done
kill -INT "$FLASH"
wait "$FLASH"
rc=$?
check "quenmar-flash.exe ends as stopped by Ctrl-C (exit $rc)" test "$rc" -eq 130
check "the device was told CAN CAN (the simulator ends cancelled)" sim_ended 8 2
check "the last JSON line says stopped" grep -q '"status":"stopped"' <(tail -n1 "$WORK/stop.out")
tail -n1 "$WORK/stop.out" | sed 's/^/      /'
check "the working folder is gone after the stop" test ! -e "$PROFILE_DIR/QuenmarData"

if [ "$failures" -ne 0 ]; then echo "== $failures wine end-to-end case(s) FAILED"; fi
exit "$failures"
