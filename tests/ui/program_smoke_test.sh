#!/usr/bin/env bash
# The real program of one edition, in a folder of its own with the main log switched on: it
# must reach the end of its start-up sequence. Then it is ended by its process ID.
#   program_smoke_test.sh <program>
set -euo pipefail
program=$(readlink -f "$1")

# shellcheck source=program_helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/program_helpers.sh"

dir=$(new_run_dir)
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf -- "$dir"
}
trap cleanup EXIT
place_program "$program" "$dir"
printf 'Debug_Log=True\nDebug_ErrorOnly=False\n' > "$dir/QV_ZRV2_Uploader.ini"
QT_QPA_PLATFORM=offscreen "$dir/$(basename "$program")" > "$dir/output.txt" 2>&1 &
pid=$!

ended_start_up() {
  grep -qs "TMainForm.LosGehts END" "$dir"/Debug/QV_ZRV2_Uploader_*.txt
}
started_or_gone() {
  ended_start_up || ! kill -0 "$pid" 2>/dev/null
}
# Start-up takes well under a second.
within 60 started_or_gone || true
if ended_start_up; then
  grep -h "Version: 1.0.0 Date: 2026-07-21" "$dir"/Debug/QV_ZRV2_Uploader_*.txt
  exit 0
fi
if kill -0 "$pid" 2>/dev/null; then
  echo "no end of the start-up in the log:"
else
  echo "the program ended before its start-up was done:"
fi
cat "$dir"/Debug/*.txt 2>/dev/null || true
program_state "$pid" "$dir"
exit 1
