#!/usr/bin/env bash
# Fails when a key of the test vectors shows in a built binary: as hex text (what `strings`
# prints) or as its raw 16 bytes; and when a made-up device constant of the window tests shows as
# text.
# Usage: check_no_test_keys.sh <vector file> <build dir> [<device constants file>]
set -euo pipefail
vectors=$1
build=$2
constants=${3:-}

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

checked=0
found=0
while IFS= read -r -d '' file; do
  case "$(head -c 8 "$file" | od -An -tx1 | tr -d ' \n')" in
    7f454c46*) ;;                 # ELF executable or shared object
    213c617263683e0a) ;;          # "!<arch>\n": static library
    *) continue ;;
  esac
  checked=$((checked + 1))
  # The patterns are printable, so a match in the raw file is one in what `strings` prints;
  # grep reads the file once instead of piping all its text.
  if LC_ALL=C grep -a -q -i -F -f "$patterns" "$file"; then
    echo "test key or constant as text in $file" >&2
    found=1
  fi
  # Raw bytes may hold a line end or NUL, so not grep: perl reads the file whole.
  if perl -0777 -ne 'BEGIN { @k = map { pack("H*", $_) } split(/,/, shift @ARGV) }
                     for $k (@k) { exit 0 if index($_, $k) >= 0 } exit 1' \
    "$(IFS=,; echo "${keys[*]}")" "$file"; then
    echo "test key bytes in $file" >&2
    found=1
  fi
done < <(find "$build" -type f \( -perm -u+x -o -name '*.a' \) ! -path '*/CMakeFiles/*' -print0)

echo "checked $checked binaries for ${#keys[@]} test keys and $(($(wc -l <"$patterns") - ${#keys[@]})) constants"
[ "$checked" -gt 0 ] && [ "$found" -eq 0 ]
