#!/usr/bin/env bash
# The real professional edition against the simulated device, as a user drives it: started by
# scripts/run_simulated (its start step alone) on an X display of its own (run under
# xvfb-run -a), the demo file chosen in the file list and Start pressed with xdotool, each action
# seen in the program's own log. The boards must hold exactly the demo images afterwards, the
# program must close by its Exit shortcut and leave its settings behind.
#   program_sim_test.sh <source dir> <build dir> <artefact dir>
# The artefact folder receives the screenshots (after start-up and after the run; on a failure
# one more and the logs).
set -euo pipefail

repo=$1
build=$2
artefacts=$3

# Where the controls sit in the main window of the design size (the window has no frame: no
# window manager runs), from its top left corner.
readonly combo_file_x=300 combo_file_y=266
readonly btn_start_x=525 btn_start_y=534
# The values the launcher gives the program and the simulated device (the demo's own).
readonly demo_password=2468ACE0 demo_token_const=5A17C3E9

for tool in xdotool /usr/bin/import /usr/bin/identify; do
  command -v "$tool" > /dev/null || { echo "missing $tool: run scripts/setup"; exit 1; }
done

mkdir -p -- "$artefacts"
rm -f -- "$artefacts"/*.png "$artefacts"/*.txt
# shellcheck source=program_helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/program_helpers.sh"

work=$(new_run_dir)
launcher_pid=""
cleanup() {
  if [ -n "$launcher_pid" ]; then
    kill -TERM "$launcher_pid" 2>/dev/null || true
    wait "$launcher_pid" 2>/dev/null || true
  fi
  rm -rf -- "$work"
}
trap cleanup EXIT

main_log() {
  ls "$work"/program/Debug/QV_ZRV2_Uploader_*.txt 2>/dev/null | head -n 1
}

fail() {
  echo "FAILED: $*"
  /usr/bin/import -window root "$artefacts/failure.png" 2>/dev/null || true
  for f in "$work"/program/Debug/*.txt "$work/program/output.txt" "$work/sim/sim.txt" \
    "$work/sim/record" "$work/launcher.txt"; do
    [ -f "$f" ] && cp -- "$f" "$artefacts/$(basename "$f" .txt).txt"
  done
  echo "--- launcher:"
  cat "$work/launcher.txt" 2>/dev/null || true
  echo "--- end of the main log:"
  tail -n 40 "$(main_log)" 2>/dev/null || true
  program_state "${program_pid-}" "$work/program"
  exit 1
}

log_has() {
  local log
  log=$(main_log)
  [ -n "$log" ] && grep -aqF -- "$1" "$log"
}

# The first line holding $2 after the last line holding $1.
log_has_after() {
  local log
  log=$(main_log)
  [ -n "$log" ] && awk -v a="$1" -v b="$2" \
    'index($0, a) { seen = 1; found = 0 } seen && index($0, b) { found = 1 } END { exit !found }' \
    "$log"
}

visible_windows() {
  xdotool search --all --onlyvisible --pid "$program_pid" --name "" 2>/dev/null | wc -l
}
popup_open() {
  [ "$(visible_windows)" -gt 1 ]
}

screenshot() {
  /usr/bin/import -window root "$artefacts/$1.png" || fail "no screenshot $1"
  local colours
  colours=$(/usr/bin/identify -format %k "$artefacts/$1.png") || fail "screenshot $1 unreadable"
  [ "$colours" -gt 16 ] || fail "screenshot $1 is blank ($colours colours)"
}

record_value() {
  sed -n "s/^$1 //p" "$work/sim/record" | head -n 1
}

"$repo/scripts/run_simulated" --build-dir "$build" --work-dir "$work" > "$work/launcher.txt" 2>&1 &
launcher_pid=$!
launcher_ended() { ! kill -0 "$launcher_pid" 2>/dev/null; }

# ---- Start-up: both boards read ----
within 60 test -s "$work/program.pid" || fail "the program did not start"
program_pid=$(cat "$work/program.pid")
testbed=$(head -n 1 "$work/sim/testbed")
ip=$(record_value lan_ip)
demo="$work/firmware/J2_W2_demo.bin"
within 60 log_has "TMainForm.LosGehts END" || fail "no end of the start-up"
for line in "CheckNewDevice USB" "CheckNewDevice LAN" \
  "TMainForm.AddMessage Firmware version: ZRV2 / # 1A2B3C4D User 1 / W2-1.14_2025-07-21" \
  "TMainForm.AddMessage Firmware version: ZRV2 / # 1A2B3C4D User 1 / J2-1.14_2025-07-21" \
  "TMainForm.UpdateComboFile add $demo"; do
  log_has "$line" || fail "start-up without: $line"
done
main_window() {
  window=$(xdotool search --all --onlyvisible --pid "$program_pid" --name "ZRV2 Uploader Profi" \
    2>/dev/null | head -n 1)
  [ -n "$window" ]
}
within 10 main_window || fail "no main window"
geometry=$(xdotool getwindowgeometry --shell "$window")
origin_x=$(printf '%s\n' "$geometry" | sed -n 's/^X=\([0-9]*\)$/\1/p')
origin_y=$(printf '%s\n' "$geometry" | sed -n 's/^Y=\([0-9]*\)$/\1/p')
[ -n "$origin_x" ] && [ -n "$origin_y" ] || fail "no window geometry: $geometry"
screenshot startup

# ---- The file, then Start ----
# The list opens over itself under the pointer. Moved onto its one entry, the pointer makes
# that the current one, and moved more than 9 px from where it opened the list, the release of
# the next click counts at once.
# Once clicked, the window is the active one: its shortcuts work (there is no window manager).
xdotool mousemove $((origin_x + combo_file_x)) $((origin_y + combo_file_y)) click 1
within 10 popup_open || fail "the file list did not open"
xdotool mousemove $((origin_x + combo_file_x + 10)) $((origin_y + combo_file_y + 2)) click 1
within 10 log_has "TQV_Uploader.SetFWFileName: $demo" || fail "the file was not chosen"
log_has "TQV_Uploader.CheckMixedStream ok" || fail "the demo file is no combined file"

xdotool mousemove $((origin_x + btn_start_x)) $((origin_y + btn_start_y)) click 1
within 10 log_has "TMainForm.BtnStartClick DoUpdateBoth" || fail "Start did not start the update"

# ---- The run, with the real timings ----
within 120 log_has "TMainForm.ProgressTimerTimer not FUpdater.ThreadRunning -> LastRun" ||
  fail "the run did not end within 120 s"
for side in USB LAN; do
  log_has "TUp_Thread.Execute $side, Result=No error" || fail "the $side run failed"
done
# The re-reads after the run show the new firmware; then the window is idle.
within 30 log_has "TMainForm.AddMessage Firmware version: ZRV2 / # 1A2B3C4D User 1 / J2-1.30_" ||
  fail "no re-read of the LAN board"
log_has "TMainForm.AddMessage Firmware version: ZRV2 / # 1A2B3C4D User 1 / W2-1.30_" ||
  fail "no re-read of the USB board"
within 30 log_has_after "J2-1.30_" "TMainForm.ProgressTimerTimer LastRun -> disable ProgressTimer" ||
  fail "the re-read did not end"
screenshot after_run

# ---- What the boards got ----
for side in usb lan; do
  want=$(record_value "demo_${side}_sha256")
  got=$(record_value "${side}_image_sha256")
  [ -n "$want" ] && [ "$got" = "$want" ] ||
    fail "the $side board holds $got ($(record_value "${side}_image_bytes") bytes), not the demo image $want"
  [ "$(record_value "${side}_version")" = 130 ] || fail "the $side board does not run the new firmware"
  [ "$(record_value "${side}_restarts")" -ge 1 ] || fail "the $side board did not restart"
done
if grep -q "_violation " "$work/sim/record"; then
  fail "a board saw a malformed frame: $(grep "_violation " "$work/sim/record" | head -n 3)"
fi

# ---- No secret in the logs ----
reversed() { printf '%s' "$1" | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/'; }
for secret in "$demo_password" "$(reversed "$demo_password")" "$demo_token_const" \
  "$(reversed "$demo_token_const")"; do
  if grep -ailF -- "$secret" "$work"/program/Debug/*.txt "$work/program/output.txt"; then
    fail "a log holds $secret"
  fi
done

# ---- Exit by its shortcut; the settings it wrote ----
xdotool key alt+F4
within 30 launcher_ended || fail "Alt+F4 did not end the program"
status=0
wait "$launcher_pid" || status=$?
launcher_pid=""
[ "$status" = 0 ] || fail "the program ended with $status"
log_has "TMainForm.SaveSettings" || fail "no settings saved"
[ ! -e "$testbed" ] || fail "the simulator left its testbed folder $testbed"
settings="$work/program/QV_ZRV2_Uploader.ini"
demo_fpga="$work/firmware/ZRV2_FPGA_demo.dat"
[ "$(sha256sum < "$demo_fpga" | cut -d ' ' -f 1)" = "$(record_value demo_fpga_sha256)" ] ||
  fail "the demo brought no FPGA file"
for line in "Debug_Log=True" "Debug_Stream=True" "Debug_ErrorOnly=False" "LowLevelLog=True" \
  "FileCount=2" "File_0=$demo" "File_1=$demo_fpga" "IPCount=1" "IP_0=$ip" "IP=$ip" "HostCount=0" "Function=0" \
  "SubFunction=0" "Main_Left=$origin_x" "Main_Top=$origin_y" "INI_Version=0"; do
  grep -qxF -- "$line" "$settings" || fail "the settings lack $line: $(cat "$settings")"
done
[ "$(stat -c %a "$settings")" = 600 ] || fail "the settings file is readable by others"
echo "the program updated both boards of the simulated device on $ip"
