#!/usr/bin/env bash
# The real professional edition against the simulated device, ended by SIGTERM while it sends
# the firmware: started by scripts/run_simulated with a work folder whose settings file the
# caller wrote (kept whole, the simulator's address added), the demo file chosen, Start clicked,
# and SIGTERM sent to the program once the USB code blocks go out. The program must cancel the
# run where it may be cancelled, wait for its end (the USB board is reset and restarts, both
# boards on one firmware), save its settings and end with 0.
#   program_signal_test.sh <source dir> <build dir> <artefact dir>
set -euo pipefail

repo=$1
build=$2
artefacts=$3

# Where the controls sit in the main window of the design size, from its top left corner (as
# program_sim_test.sh has them).
readonly combo_file_x=300 combo_file_y=266
readonly btn_start_x=525 btn_start_y=534

for tool in xdotool /usr/bin/import; do
  command -v "$tool" > /dev/null || { echo "missing $tool: run scripts/setup"; exit 1; }
done

mkdir -p -- "$artefacts"
rm -f -- "$artefacts"/signal_*
# shellcheck source=program_helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/program_helpers.sh"

work=$(new_run_dir)
launcher_pid=""
program_pid=""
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
log_has() {
  local log
  log=$(main_log)
  [ -n "$log" ] && grep -aqF -- "$1" "$log"
}
record_value() {
  sed -n "s/^$1 //p" "$work/sim/record" | head -n 1
}
fail() {
  echo "FAILED: $*"
  /usr/bin/import -window root "$artefacts/signal_failure.png" 2>/dev/null || true
  for f in "$work"/program/Debug/QV_ZRV2_Uploader_*.txt "$work/program/output.txt" \
    "$work/sim/record" "$work/launcher.txt" "$work/program/QV_ZRV2_Uploader.ini"; do
    [ -f "$f" ] && cp -- "$f" "$artefacts/signal_$(basename "$f").txt"
  done
  echo "--- end of the main log:"
  tail -n 40 "$(main_log)" 2>/dev/null || true
  program_state "$program_pid" "$work/program"
  exit 1
}

# The caller's settings: the demo's login values, Both, the demo file, a host of the user's
# own that the demo must keep, no address yet.
demo="$work/firmware/J2_W2_demo.bin"
mkdir -p -- "$work/program"
settings="$work/program/QV_ZRV2_Uploader.ini"
(umask 077 && printf '%s\n' "Debug_Log=True" "Debug_Stream=False" "Debug_ErrorOnly=False" \
  "LowLevelLog=True" "LoginTokenConst=5A17C3E9" "LoginTokenOrder=31750264" \
  "ProfiLoginPassword=2468ACE0" "Function=0" "SubFunction=0" "FileCount=1" "File_0=$demo" \
  "Main_Left=0" "Main_Top=0" "Kept_By_The_Demo=yes" > "$settings")

"$repo/scripts/run_simulated" --build-dir "$build" --work-dir "$work" > "$work/launcher.txt" 2>&1 &
launcher_pid=$!
within 60 test -s "$work/program.pid" || fail "the program did not start"
program_pid=$(cat "$work/program.pid")
ip=$(record_value lan_ip)
within 60 log_has "TMainForm.LosGehts END" || fail "no end of the start-up"
for line in "Kept_By_The_Demo=yes" "IPCount=1" "IP_0=$ip" "IP=$ip" "SubFunction=0"; do
  grep -qxF -- "$line" "$settings" || fail "the demo's settings lack $line: $(cat "$settings")"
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
popup_open() {
  [ "$(xdotool search --all --onlyvisible --pid "$program_pid" --name "" 2>/dev/null | wc -l)" -gt 1 ]
}
xdotool mousemove $((origin_x + combo_file_x)) $((origin_y + combo_file_y)) click 1
within 10 popup_open || fail "the file list did not open"
xdotool mousemove $((origin_x + combo_file_x + 10)) $((origin_y + combo_file_y + 2)) click 1
within 10 log_has "TQV_Uploader.SetFWFileName: $demo" || fail "the file was not chosen"
xdotool mousemove $((origin_x + btn_start_x)) $((origin_y + btn_start_y)) click 1
within 10 log_has "TMainForm.BtnStartClick DoUpdateBoth" || fail "Start did not start the update"

# ---- SIGTERM while the USB code blocks go out ----
within 60 log_has "TQV_Uploader.TransmitESPCode USB file size=" || fail "no USB transfer"
kill -TERM "$program_pid"
/usr/bin/import -window root "$artefacts/signal_after_sigterm.png" 2>/dev/null || true
# A second one while the close waits changes nothing.
within 10 log_has "TMainForm.CloseOnSignal SIGTERM" || fail "the signal did not reach the window"
kill -TERM "$program_pid" 2>/dev/null || true
within 180 bash -c "! kill -0 $launcher_pid 2>/dev/null" || fail "the program did not end"
status=0
wait "$launcher_pid" || status=$?
launcher_pid=""
[ "$status" = 0 ] || fail "the program ended with $status"
for line in "TMainForm.FormClose deferred" "TMainForm.FormClose pending -> close" \
  "TMainForm.SaveSettings"; do
  log_has "$line" || fail "no $line"
done
[ "$(record_value usb_restarts)" -ge 1 ] || fail "the USB board was not reset"
# The engine cancels a run only where it may: once a board was switched to its new firmware
# the run goes on, so that both boards end on one firmware either way.
if log_has "TQV_Uploader.SetCancelUpdate -> ignore"; then
  outcome="the run could no longer be cancelled and ended"
  want_version=130
else
  log_has "TQV_Uploader.SetCancelUpdate" || fail "the run was not cancelled"
  outcome="the run was cancelled"
  want_version=114
fi
for side in usb lan; do
  [ "$(record_value "${side}_version")" = "$want_version" ] ||
    fail "$outcome, yet the $side board runs $(record_value "${side}_version")"
done
for line in "Kept_By_The_Demo=yes" "IP=$ip" "FileCount=1" "File_0=$demo" "INI_Version=0"; do
  grep -qxF -- "$line" "$settings" || fail "the saved settings lack $line: $(cat "$settings")"
done
echo "SIGTERM during the USB transfer: $outcome, the USB board reset" \
  "($(record_value usb_image_bytes) bytes held), the settings saved"
