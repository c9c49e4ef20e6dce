#!/bin/sh
# The real program of one edition, copied into a folder of its own with the main log switched
# on: it must reach the end of its start-up sequence. Then it is ended by its process ID.
#   program_smoke_test.sh <program>
set -eu
program=$(readlink -f "$1")
dir=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
cp "$program" "$dir/"
printf 'Debug_Log=True\nDebug_ErrorOnly=False\n' > "$dir/QV_ZRV2_Uploader.ini"
QT_QPA_PLATFORM=offscreen "$dir/$(basename "$program")" > "$dir/output.txt" 2>&1 &
pid=$!
# Polls the log for up to 60 s; start-up takes well under a second.
tries=0
while [ "$tries" -lt 600 ]; do
  if grep -qs "TMainForm.LosGehts END" "$dir"/Debug/QV_ZRV2_Uploader_*.txt; then
    grep -h "Version: 1.0.0 Date: 2026-07-21" "$dir"/Debug/QV_ZRV2_Uploader_*.txt
    exit 0
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "the program ended before its start-up was done:"
    cat "$dir/output.txt"
    cat "$dir"/Debug/*.txt 2>/dev/null || true
    exit 1
  fi
  sleep 0.1
  tries=$((tries + 1))
done
echo "no end of the start-up in the log:"
cat "$dir"/Debug/*.txt 2>/dev/null || true
exit 1
