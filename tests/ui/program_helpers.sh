# Sourced by the tests of the real program (bash).

# within <seconds> <command...>: polls until the command succeeds, for at most the given seconds.
within() {
  local seconds=$1 tries=0
  shift
  while ! "$@"; do
    tries=$((tries + 1))
    [ "$tries" -lt $((seconds * 10)) ] || return 1
    sleep 0.1
  done
}

# A new folder for one run, below $QV_PROGRAM_RUNS (the build tree's, set by the test) or the
# temporary folder. The build tree is the file system the program was built on: the program is
# linked there rather than copied, so that several runs at once need no room for copies of a
# large executable (a small /tmp filled up and their logs stayed empty).
new_run_dir() {
  local parent=${QV_PROGRAM_RUNS:-${TMPDIR:-/tmp}}
  mkdir -p -- "$parent"
  mktemp -d "$parent/run.XXXXXX"
}

# place_program <executable> <folder>: the program in a folder of its own (it keeps its settings
# and Debug/ beside itself). A hard link where the folder lies on the executable's file system,
# else a copy; never a symbolic link, which would lead the program back to the build tree.
place_program() {
  ln -f -- "$1" "$2/" 2>/dev/null || cp -- "$1" "$2/"
}

# What a failed start-up leaves to look at: the room left, the folder, the program's own output
# and, while it still runs, where its threads are.
program_state() {
  local pid=$1 dir=$2
  echo "--- room left:"
  df -h -- "$dir" 2>&1 || true
  echo "--- folder:"
  ls -la -- "$dir" "$dir/Debug" 2>&1 || true
  echo "--- program output:"
  tail -n 40 -- "$dir/output.txt" 2>/dev/null || true
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    echo "--- program state:"
    grep -E '^(State|Threads)' "/proc/$pid/status" 2>/dev/null || true
    if command -v gdb > /dev/null; then
      timeout 30 gdb -p "$pid" -batch -nx -ex 'thread apply all bt 12' 2>&1 |
        grep -E '^(Thread|#)' | head -n 80 || true
    fi
  fi
}
