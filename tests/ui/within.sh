# Sourced by the tests of the real program.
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
