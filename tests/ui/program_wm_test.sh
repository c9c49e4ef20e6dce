#!/usr/bin/env bash
# The real program on a virtual display of its own with a window manager (openbox) that frames
# its windows, as on a user's desktop (one scenario without); each scenario keeps its
# screenshots.
#   program_wm_test.sh <scenario> <build dir> <artefact dir>
# Scenarios (the standard edition, but for the demo):
#   placement    started at a stored place, closed by the window manager and started again:
#                the frame is where it was each time and the settings keep its place.
#   wait_window  the LAN board of the settings does not answer (the fake ping): the error box
#                that says so shows while the open still waits, and no part of the wait window
#                (sky blue) lies over it; then the box that says the update of both boards
#                lacks the LAN board.
#   demo         scripts/run_simulated, the start of scripts/run --simulated: the window lies
#                wholly on the screen; moved and closed, it comes back there when the demo
#                starts again with the same work folder.
#   low_screen   a screen lower than the window (1280x600): the whole frame fits it.
#   fpga_messages  the professional edition's FPGA function at the window's smallest size (the
#                screenshot shows its message list).
#   scaled_screens  two screens side by side, the right one of twice the scale factor: started
#                on the left one, moved to the right one and closed, then started again there
#                three times: the frame is where it was each time, the window is as large on
#                both (twice the pixels on the right one), the settings keep its place.
#   scaled_screens_bare  the same without a window manager (the window has no frame and is
#                closed with Alt+F4), but for the move.
# Exits 77 (skipped) when Xvfb or openbox is not installed.
set -euo pipefail

scenario=$1
build=$(readlink -f "$2")
artefacts=$3
repo=$(cd "$(dirname "$0")/../.." && pwd)
support="$repo/tests/support"
program="$build/ui/QV_ZRV2_Uploader"

for tool in Xvfb openbox; do
  if ! command -v "$tool" > /dev/null; then
    echo "skipped: $tool is not installed (scripts/setup installs it)"
    exit 77
  fi
done
for tool in wmctrl xdotool xprop xwininfo xrandr /usr/bin/import /usr/bin/identify /usr/bin/convert; do
  command -v "$tool" > /dev/null || { echo "missing $tool: run scripts/setup"; exit 1; }
done

mkdir -p -- "$artefacts"
rm -f -- "$artefacts/$scenario"_*.png "$artefacts/$scenario"_*.txt
# shellcheck source=program_helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/program_helpers.sh"

work=$(new_run_dir)
program_dir="$work/program"
xvfb_pid=""
wm_pid=""
program_pid=""
launcher_pid=""
cleanup() {
  if [ -n "$launcher_pid" ]; then
    kill -TERM "$launcher_pid" 2>/dev/null || true
    wait "$launcher_pid" 2>/dev/null || true
  fi
  if [ -n "$program_pid" ]; then
    kill -TERM "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
  fi
  for pid in "$wm_pid" "$xvfb_pid"; do
    if [ -n "$pid" ]; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf -- "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED ($scenario): $*"
  /usr/bin/import -window root "$artefacts/${scenario}_failure.png" 2>/dev/null || true
  for f in "$program_dir"/Debug/QV_ZRV2_Uploader_*.txt "$program_dir"/*.ini "$work/launcher.txt"; do
    [ -f "$f" ] && cp -- "$f" "$artefacts/${scenario}_$(basename "$f").txt"
  done
  program_state "$program_pid" "$program_dir"
  exit 1
}

# ---- The display (Xvfb takes the first free number itself) and the window manager ----
with_wm=1
[ "$scenario" = scaled_screens_bare ] && with_wm=0
screen_size=1280x1024
[ "$scenario" = low_screen ] && screen_size=1280x600
# Two screens: screen A (1280x1024) and right of it screen B (1920x1600 pixels), as two RandR
# monitors on Xvfb's one screen (Qt takes its screens from RandR's monitors; Xvfb's screens
# and Xinerama heads do not make them). The server must not reset when its last client leaves
# (xrandr, before openbox or the program comes): a reset drops the monitors.
two_screens=0
[[ "$scenario" == scaled_screens* ]] && two_screens=1 && screen_size=3200x1600
Xvfb -displayfd 3 -noreset -screen 0 "${screen_size}x24" -nolisten tcp 3> "$work/display" \
  > "$work/xvfb.txt" 2>&1 &
xvfb_pid=$!
within 10 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.txt")"
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY
if [ "$two_screens" = 1 ]; then
  if ! xrandr --setmonitor A 1280/339x1024/271+0+0 screen > /dev/null ||
    ! xrandr --setmonitor B 1920/508x1600/423+1280+0 none > /dev/null; then
    fail "xrandr set no monitors"
  fi
  [ "$(xrandr --listmonitors | head -n 1)" = "Monitors: 2" ] ||
    fail "not two monitors: $(xrandr --listmonitors)"
fi
if [ "$with_wm" = 1 ]; then
  openbox > "$work/openbox.txt" 2>&1 &
  wm_pid=$!
  wm_running() { wmctrl -m > /dev/null 2>&1; }
  within 10 wm_running || fail "openbox did not start: $(cat "$work/openbox.txt")"
fi
read -r screen_w screen_h < <(xdotool getdisplaygeometry)

# ---- The program in a folder of its own ----
mkdir -p -- "$program_dir"
place_program "$program" "$program_dir"
executable="$program_dir/$(basename "$program")"
settings="$program_dir/QV_ZRV2_Uploader.ini"

main_log() {
  ls -t "$program_dir"/Debug/QV_ZRV2_Uploader_*.txt 2>/dev/null | head -n 1
}
log_has() {
  local log
  log=$(main_log)
  [ -n "$log" ] && grep -aqF -- "$1" "$log"
}

# Starts the program with the environment given (NAME=value ...).
launch_program() {
  rm -rf -- "$program_dir/Debug"
  env "$@" "$executable" > "$program_dir/output.txt" 2>&1 &
  program_pid=$!
}
# The professional edition instead of the standard one, in the same folder.
use_profi_edition() {
  place_program "$build/tests/ui/QV_ZRV2_Uploader_Profi" "$program_dir"
  executable="$program_dir/QV_ZRV2_Uploader_Profi"
}
# Starts it as it is and waits for the start-up's end.
start_program() {
  launch_program
  within 30 log_has "TMainForm.LosGehts END" || fail "no end of the start-up"
}

# The visible window of the program whose title is exactly the text or, with a trailing "*",
# begins with it: its ID in $window.
find_window() {
  local pattern=$1 id name
  window=""
  for id in $(xdotool search --all --onlyvisible --pid "$program_pid" --name "" 2>/dev/null); do
    name=$(xdotool getwindowname "$id" 2>/dev/null) || continue
    # shellcheck disable=SC2053
    if [[ "$name" == $pattern ]]; then
      window=$id
      return 0
    fi
  done
  return 1
}

# The frame of $window as the window manager drew it: frame_x, frame_y, frame_w, frame_h. The
# client's absolute place less the frame's extents (xdotool and wmctrl count the extents twice);
# without a window manager the window itself. Its own size in client_w, client_h.
frame_of_window() {
  local info extents left=0 right=0 top=0 bottom=0 cx cy cw ch
  info=$(xwininfo -id "$window" 2> /dev/null) || return 1
  if [ "$with_wm" = 1 ]; then
    extents=$(xprop -id "$window" _NET_FRAME_EXTENTS 2> /dev/null) || return 1
    [[ "$extents" == *=* ]] || return 1
    IFS=', ' read -r left right top bottom <<< "${extents#*= }"
  fi
  cx=$(sed -n 's/^ *Absolute upper-left X: *\(-\{0,1\}[0-9]*\)$/\1/p' <<< "$info")
  cy=$(sed -n 's/^ *Absolute upper-left Y: *\(-\{0,1\}[0-9]*\)$/\1/p' <<< "$info")
  cw=$(sed -n 's/^ *Width: *\([0-9]*\)$/\1/p' <<< "$info")
  ch=$(sed -n 's/^ *Height: *\([0-9]*\)$/\1/p' <<< "$info")
  [ -n "$cx" ] && [ -n "$cy" ] && [ -n "$cw" ] && [ -n "$ch" ] || return 1
  frame_x=$((cx - left))
  frame_y=$((cy - top))
  frame_w=$((cw + left + right))
  frame_h=$((ch + top + bottom))
  client_w=$cw
  client_h=$ch
}
frame_at() {
  frame_of_window && [ "$frame_x" = "$1" ] && [ "$frame_y" = "$2" ]
}

screenshot() {
  /usr/bin/import -window root "$artefacts/${scenario}_$1.png" || fail "no screenshot $1"
  local colours
  colours=$(/usr/bin/identify -format %k "$artefacts/${scenario}_$1.png") ||
    fail "screenshot $1 unreadable"
  [ "$colours" -gt 16 ] || fail "screenshot $1 is blank ($colours colours)"
}

# Closes $window as a user's click on its close button does (without a window manager: with
# Alt+F4, File > Exit's key) and waits for the end of the process given (default: the program),
# which must succeed.
close_program() {
  local pid=${1:-$program_pid} ended=0 status=0
  if [ "$with_wm" = 1 ]; then
    wmctrl -i -c "$window"
  else
    xdotool windowfocus --sync "$window" || fail "the window took no focus"
    # The key's release may find the window gone already, which xdotool reports.
    xdotool key alt+F4 2> /dev/null || true
  fi
  for _ in $(seq 300); do
    if ! kill -0 "$pid" 2>/dev/null; then
      ended=1
      break
    fi
    sleep 0.1
  done
  [ "$ended" = 1 ] || fail "the program did not end when its window was closed"
  wait "$pid" || status=$?
  [ "$pid" = "$program_pid" ] && program_pid=""
  [ "$pid" = "$launcher_pid" ] && launcher_pid=""
  [ "$status" = 0 ] || fail "the program ended with $status"
}

# The pixels of the colour in the screenshot's rectangle (x y w h).
pixels_of_colour() {
  /usr/bin/convert "$1" -crop "$5x$6+$3+$4" +repage -fill black +opaque "$2" -fill white \
    -opaque "$2" -format "%[fx:round(mean*w*h)]" info:
}
colours_in() {
  /usr/bin/convert "$1" -crop "$4x$5+$2+$3" +repage -format %k info:
}

setting() {
  grep -qxF -- "$1" "$settings"
}

# ---- Scenarios ----

placement() {
  local left=200 top=150 run
  printf '%s\n' "Debug_Log=True" "Debug_ErrorOnly=False" "Main_Left=$left" "Main_Top=$top" \
    > "$settings"
  for run in first second; do
    start_program
    within 10 find_window "Quiv ZRV2 Uploader  - *" || fail "$run start: no main window"
    # The window manager frames the window after it was shown; the frame ends up at the stored
    # place.
    if ! within 10 frame_at "$left" "$top"; then
      frame_of_window || true
      fail "$run start: the frame is at ${frame_x-?},${frame_y-?}, not at $left,$top"
    fi
    screenshot "${run}_start"
    close_program
    if ! setting "Main_Left=$left" || ! setting "Main_Top=$top"; then
      fail "after the $run start the settings hold $(grep '^Main_' "$settings" | tr '\n' ' ')"
    fi
  done
  echo "the main window came back to $left,$top (frame) on a ${screen_w}x${screen_h} screen"
}

wait_window() {
  local sky_blue="#87CEEB" shot="$artefacts/${scenario}_box.png" box covered
  mkdir -p -- "$work/markers"  # empty: the fake ping finds no board answering
  printf '%s\n' "Debug_Log=True" "Debug_ErrorOnly=False" "IPCount=1" "IP_0=127.0.0.250" \
    "IP=127.0.0.250" "Main_Left=100" "Main_Top=100" > "$settings"
  # The start-up's read of the LAN board opens it, and its error box waits for the user.
  launch_program PATH="$support/fake_ping:$support/fake_nslookup:$PATH" \
    FAKE_PING_MARKER_DIR="$work/markers"
  within 30 log_has "TMainForm.AddMessage No connection to network device 127.0.0.250" ||
    fail "no failed open"
  log_has "ShowSplashIntern: show FormSplash" || fail "no wait window for the open"
  within 10 find_window "Quiv ZRV2 Uploader" || fail "no error box"
  box=$window
  within 10 frame_of_window || fail "the error box was not framed"
  # Drawn: its text and icon are there.
  painted() {
    /usr/bin/import -window root "$shot" 2>/dev/null &&
      [ "$(colours_in "$shot" "$frame_x" "$frame_y" "$frame_w" "$frame_h")" -gt 8 ]
  }
  within 10 painted || fail "the error box was not drawn"
  covered=$(pixels_of_colour "$shot" "$sky_blue" "$frame_x" "$frame_y" "$frame_w" "$frame_h")
  [ "$covered" = 0 ] ||
    fail "the wait window covers $covered pixels of the error box (${frame_w}x${frame_h} at $frame_x,$frame_y)"
  # OK: the open ends, and with it the wait. The update of both boards lacks the LAN board now:
  # a box of its own says so; once it is answered the start-up goes on to its end.
  window=$box
  wmctrl -i -c "$window"
  within 30 log_has "TMainForm.AddMessage LAN board not read: Update Firmware needs both boards" ||
    fail "no word of the board that was not read"
  another_box() { find_window "Quiv ZRV2 Uploader" && [ "$window" != "$box" ]; }
  within 10 another_box || fail "no box for the board that was not read"
  within 10 frame_of_window || fail "the box for the board that was not read was not framed"
  within 10 painted || fail "the box for the board that was not read was not drawn"
  screenshot missing_board_box
  wmctrl -i -c "$window"
  within 30 log_has "TMainForm.LosGehts END" || fail "the start-up did not end after the box"
  log_has "HideSplashIntern: END" || fail "the wait window was not freed"
  within 10 find_window "Quiv ZRV2 Uploader  - *" || fail "no main window"
  screenshot after_box
  [ "$(pixels_of_colour "$artefacts/${scenario}_after_box.png" "$sky_blue" 0 0 "$screen_w" \
    "$screen_h")" = 0 ] || fail "the wait window is still on the screen"
  close_program
  echo "the error box showed with no wait window over it"
}

demo() {
  local demo_dir="$work/demo"
  "$repo/scripts/run_simulated" --build-dir "$build" --work-dir "$demo_dir" \
    > "$work/launcher.txt" 2>&1 &
  launcher_pid=$!
  program_dir="$demo_dir/program"
  within 60 test -s "$demo_dir/program.pid" || fail "the demo did not start"
  program_pid=$(cat "$demo_dir/program.pid")
  within 60 log_has "TMainForm.LosGehts END" || fail "no end of the start-up"
  within 10 find_window "Quiv ZRV2 Uploader Profi  - *" || fail "no main window"
  # The demo's stored place is the screen's top left corner.
  if ! within 10 frame_at 0 0; then
    frame_of_window || true
    fail "the frame is at ${frame_x-?},${frame_y-?}, not at 0,0"
  fi
  if [ "$frame_x" -lt 0 ] || [ "$frame_y" -lt 0 ] || [ $((frame_x + frame_w)) -gt "$screen_w" ] ||
    [ $((frame_y + frame_h)) -gt "$screen_h" ]; then
    fail "the frame ${frame_w}x${frame_h} at $frame_x,$frame_y leaves the ${screen_w}x${screen_h} screen"
  fi
  screenshot start
  # Moved by the user, then closed.
  wmctrl -i -r "$window" -e 0,300,200,-1,-1
  within 10 frame_at 300 200 || fail "the frame did not move to 300,200"
  # The program is the launcher's child: the launcher's end is the program's.
  program_pid=""
  close_program "$launcher_pid"
  local first_w=$frame_w first_h=$frame_h
  # The demo started again with the same folder: the window comes back where it was, and the
  # settings file is kept whole (a line of the user's stays), the simulator's address anew.
  rm -f -- "$demo_dir/program.pid"
  echo "Kept_By_The_Demo=yes" >> "$demo_dir/program/QV_ZRV2_Uploader.ini"
  "$repo/scripts/run_simulated" --build-dir "$build" --work-dir "$demo_dir" \
    > "$work/launcher.txt" 2>&1 &
  launcher_pid=$!
  within 60 test -s "$demo_dir/program.pid" || fail "the demo did not start again"
  program_pid=$(cat "$demo_dir/program.pid")
  within 60 log_has "TMainForm.LosGehts END" || fail "no end of the second start-up"
  within 10 find_window "Quiv ZRV2 Uploader Profi  - *" || fail "no main window at the second start"
  if ! within 10 frame_at 300 200; then
    frame_of_window || true
    fail "the second start's frame is at ${frame_x-?},${frame_y-?}, not at 300,200"
  fi
  screenshot second_start
  local ip
  ip=$(sed -n 's/^lan_ip //p' "$demo_dir/sim/record")
  for line in "Kept_By_The_Demo=yes" "IP=$ip" "IP_0=$ip" "IPCount=1" "FileCount=2"; do
    grep -qxF -- "$line" "$demo_dir/program/QV_ZRV2_Uploader.ini" ||
      fail "the second start's settings lack $line"
  done
  program_pid=""
  close_program "$launcher_pid"
  echo "the demo's window (${first_w}x${first_h}) lay wholly on the ${screen_w}x${screen_h} screen and came back to where it was moved"
}

low_screen() {
  printf '%s\n' "Debug_Log=True" "Debug_ErrorOnly=False" "Main_Left=100" "Main_Top=50" > "$settings"
  start_program
  within 10 find_window "Quiv ZRV2 Uploader  - *" || fail "no main window"
  # The window manager frames the window after the start-up placed it; then the frame fits.
  fits() {
    frame_of_window && [ "$frame_y" -ge 0 ] && [ $((frame_y + frame_h)) -le "$screen_h" ] &&
      [ "$frame_x" = 100 ] && [ "$frame_y" = 0 ]
  }
  if ! within 10 fits; then
    frame_of_window || true
    fail "the frame ${frame_w-?}x${frame_h-?} at ${frame_x-?},${frame_y-?} does not fit the ${screen_w}x${screen_h} screen at its top"
  fi
  screenshot start
  close_program
  echo "the frame (${frame_w}x${frame_h}) fits the ${screen_w}x${screen_h} screen"
}

fpga_messages() {
  use_profi_edition
  printf '%s\n' "Debug_Log=True" "Debug_ErrorOnly=False" "Function=2" "SubFunction=2" \
    "Main_Left=100" "Main_Top=20" > "$settings"
  start_program
  within 10 find_window "Quiv ZRV2 Uploader Profi  - *" || fail "no main window"
  # The function's groups made the window taller than the one placed: it stays at its place.
  if ! within 10 frame_at 100 20; then
    frame_of_window || true
    fail "the frame is at ${frame_x-?},${frame_y-?}, not at 100,20"
  fi
  # As small as the window manager lets a user make it: the window's own smallest size.
  local hints min_h
  hints=$(xprop -id "$window" WM_NORMAL_HINTS)
  min_h=$(sed -n 's/^.*program specified minimum size: [0-9]* by \([0-9]*\)$/\1/p' <<< "$hints")
  [ -n "$min_h" ] || fail "no smallest size in the window's hints: $hints"
  xdotool windowsize "$window" 700 100
  smallest() {
    [ "$(xwininfo -id "$window" | sed -n 's/^ *Height: *\([0-9]*\)$/\1/p')" = "$min_h" ]
  }
  within 10 smallest || fail "the window did not go to its smallest height $min_h"
  screenshot smallest
  close_program
  echo "the FPGA function's window at its smallest height, $min_h"
}

scaled_screens() {
  local scales="A=1;B=2" left=1500 top=150 run
  # The places in the screen's pixels: on A as they are, on B twice as far from its corner.
  local b_x=$((1280 + (left - 1280) * 2)) b_y=$((top * 2))
  start_scaled() {
    launch_program QT_SCREEN_SCALE_FACTORS="$scales"
    within 30 log_has "TMainForm.LosGehts END" || fail "$1: no end of the start-up"
    log_has "TMainForm.DebugMonitors: Count=2" || fail "$1: the program does not see two screens"
    within 10 find_window "Quiv ZRV2 Uploader  - *" || fail "$1: no main window"
  }
  keeps_place() {
    if ! setting "Main_Left=$2" || ! setting "Main_Top=$3"; then
      fail "after $1 the settings hold $(grep '^Main_' "$settings" | tr '\n' ' ')"
    fi
  }

  # On A, as with one screen: the window's size there is the one it has in Qt's pixels.
  printf '%s\n' "Debug_Log=True" "Debug_ErrorOnly=False" "Main_Left=200" "Main_Top=150" \
    > "$settings"
  start_scaled "the start on A"
  if ! within 10 frame_at 200 150; then
    frame_of_window || true
    fail "on A the frame is at ${frame_x-?},${frame_y-?}, not at 200,150"
  fi
  local own_w=$client_w own_h=$client_h
  screenshot a_start
  if [ "$with_wm" = 1 ]; then
    # Moved by the user to B: as wide there as on A (the window manager keeps its height in
    # pixels, but for its smallest height), and closed there, its place is kept in Qt's pixels.
    wmctrl -i -r "$window" -e "0,$b_x,$b_y,-1,-1"
    moved_to_b() {
      frame_at "$b_x" "$b_y" && [ "$client_w" = $((own_w * 2)) ]
    }
    if ! within 10 moved_to_b; then
      frame_of_window || true
      fail "moved to B: the frame is at ${frame_x-?},${frame_y-?} (not $b_x,$b_y), the window ${client_w-?} wide (not $((own_w * 2)))"
    fi
    screenshot moved_to_b
    close_program
    keeps_place "the move to B" "$left" "$top"
  else
    close_program
    keeps_place "the start on A" 200 150
    printf '%s\n' "Debug_Log=True" "Debug_ErrorOnly=False" "Main_Left=$left" "Main_Top=$top" \
      > "$settings"
  fi

  # On B over several starts: each start comes back to where the last one was closed.
  on_b() {
    frame_at "$b_x" "$b_y" && [ "$client_w" = $((own_w * 2)) ] && [ "$client_h" = $((own_h * 2)) ]
  }
  for run in 1 2 3; do
    start_scaled "start $run on B"
    log_has "TMainForm.LosGehts Monitor 1 rect=1280,0,960,800" || fail "start $run: not placed on B"
    if ! within 10 on_b; then
      frame_of_window || true
      fail "start $run on B: the frame is at ${frame_x-?},${frame_y-?} (not $b_x,$b_y), the window ${client_w-?}x${client_h-?} (not $((own_w * 2))x$((own_h * 2)))"
    fi
    screenshot "b_start_$run"
    # Still so once the window manager, if any, has had its say.
    on_b || fail "start $run on B: the window went to ${client_w}x${client_h} at $frame_x,$frame_y"
    close_program
    keeps_place "start $run on B" "$left" "$top"
  done
  echo "the window kept its place on A (${own_w}x${own_h}) and on B, where it is twice as large"
}

case "$scenario" in
  placement) placement ;;
  wait_window) wait_window ;;
  demo) demo ;;
  low_screen) low_screen ;;
  fpga_messages) fpga_messages ;;
  scaled_screens | scaled_screens_bare) scaled_screens ;;
  *)
    echo "unknown scenario $scenario"
    exit 2
    ;;
esac
