#!/usr/bin/env bash
# Fails when a key of the test vectors shows in a built binary: as hex text (what `strings`
# prints) or as its raw 16 bytes; when a made-up device constant of the window tests shows as
# text; and when a program given holds any test code. The window tests' resource sets and keys
# are made at run time, so for the programs the test code itself is looked for: no symbol of the
# test or simulator namespaces (the resource sets among them) may be defined in them.
# Usage: check_no_test_keys.sh <vector file> <build dir> [<device constants file> [<program>...]]
set -euo pipefail
vectors=$1
build=$2
constants=${3:-}
programs=("${@:4}")

program_failed=0
for program in "${programs[@]}"; do
  symbols=$(nm -C --defined-only "$program")
  # A program without its symbols would pass unseen.
  if ! grep -q 'qv::TMainForm::' <<<"$symbols"; then
    echo "no symbols to check in $program" >&2
    program_failed=1
  elif grep -Eq 'qv::(test|sim)::' <<<"$symbols"; then
    echo "test code in $program:" >&2
    grep -E 'qv::(test|sim)::' <<<"$symbols" | head -5 >&2
    program_failed=1
  fi
done

mapfile -t keys < <(awk '$1 !~ /^#/ && NF >= 6 { print $3 }' "$vectors" | sort -u)
if [ ${#keys[@]} -eq 0 ]; then
  echo "no keys in $vectors" >&2
  exit 1
fi
patterns=$(mktemp)
trap 'rm -f "$patterns"' EXIT
printf '%s\n' "${keys[@]}" >"$patterns"
if [ -n "$constants" ]; then
  mapfile -t values < <(sed -n -E 's/^(LoginTokenConst|LoginTokenOrder|SerialPasswordXor|ProfiLoginPassword)=//p' "$constants")
  if [ ${#values[@]} -ne 4 ]; then
    echo "not four device constants in $constants" >&2
    exit 1
  fi
  printf '%s\n' "${values[@]}" >>"$patterns"
fi

# Each binary is read once: the texts are looked for in any case in a lower-case copy (a
# printable run, as `strings` would show it), the keys' raw bytes (which may hold a line end or a
# NUL) in the bytes themselves. Two processes share the files.
# The real-program tests' run folders hold links to the programs built here and come and go
# while other tests run: they are left out, and a file gone between the listing and its read
# is passed over.
report=$(find "$build" -type f \( -perm -u+x -o -name '*.a' \) ! -path '*/CMakeFiles/*' \
    ! -path '*/program_runs/*' -print0 |
  xargs -0 -r -n 16 -P 2 perl -e '
    my @texts = map { lc } split /\n/, shift;
    my @keys = map { pack("H*", $_) } split /,/, shift;
    for my $file (@ARGV) {
      open(my $fh, "<:raw", $file) or do { next if $!{ENOENT}; die "$file: $!\n" };
      read($fh, my $head, 8) // die "$file: $!\n";
      # ELF executables and shared objects, and static libraries ("!<arch>\n").
      next unless $head =~ /^\x7fELF/ || $head eq "!<arch>\n";
      my $data = $head . do { local $/; <$fh> // "" };
      print "checked\t$file\n";
      my $lower = lc $data;
      print "text\t$file\n" if grep { index($lower, $_) >= 0 } @texts;
      print "bytes\t$file\n" if grep { index($data, $_) >= 0 } @keys;
    }' "$(cat "$patterns")" "$(IFS=,; echo "${keys[*]}")")

checked=$(grep -c '^checked' <<<"$report" || true)
found=0
while IFS=$'\t' read -r what file; do
  case "$what" in
    text) echo "test key or constant as text in $file" >&2; found=1 ;;
    bytes) echo "test key bytes in $file" >&2; found=1 ;;
  esac
done <<<"$report"

echo "checked $checked binaries for ${#keys[@]} test keys and $(($(wc -l <"$patterns") - ${#keys[@]})) constants, ${#programs[@]} programs for test code"
[ "$checked" -gt 0 ] && [ "$found" -eq 0 ] && [ "$program_failed" -eq 0 ]
