#!/usr/bin/env bash
# The program as scripts/run starts it for real devices: installed with `cmake --install` to a
# prefix of its own, it starts from <prefix>/bin and keeps its settings file and Debug/ logs
# there, beside itself, not in the build tree.
#   program_install_test.sh <cmake> <build dir>
set -euo pipefail
cmake=$1
build=$(readlink -f "$2")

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

prefix="$dir/prefix"
"$cmake" --install "$build" --prefix "$prefix" > "$dir/install.txt" 2>&1 || {
  cat "$dir/install.txt"
  exit 1
}
program="$prefix/bin/QV_ZRV2_Uploader"
if [ ! -x "$program" ]; then
  echo "no program at $program:"
  cat "$dir/install.txt"
  exit 1
fi
printf 'Debug_Log=True\nDebug_ErrorOnly=False\n' > "$prefix/bin/QV_ZRV2_Uploader.ini"
QT_QPA_PLATFORM=offscreen "$program" > "$dir/output.txt" 2>&1 &
pid=$!

ended_start_up() {
  grep -qs "TMainForm.LosGehts END" "$prefix"/bin/Debug/QV_ZRV2_Uploader_*.txt
}
started_or_gone() {
  ended_start_up || ! kill -0 "$pid" 2>/dev/null
}
within 60 started_or_gone || true
if ended_start_up; then
  # The log names the program where it was installed.
  if ! grep -qsF "$program Version: 1.0.0" "$prefix"/bin/Debug/QV_ZRV2_Uploader_*.txt; then
    echo "the log names another program:"
    grep -h "Version: " "$prefix"/bin/Debug/QV_ZRV2_Uploader_*.txt || true
    exit 1
  fi
  echo "installed to $prefix/bin; its log is in $prefix/bin/Debug"
  exit 0
fi
echo "no end of the start-up in $prefix/bin/Debug:"
cat "$prefix"/bin/Debug/*.txt 2>/dev/null || true
program_state "$pid" "$prefix/bin"
exit 1
