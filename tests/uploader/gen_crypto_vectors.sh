#!/usr/bin/env bash
# Builds the decryption vectors of the image framing with nothing but the openssl command, so
# that they do not come from the code they test.
#
# Framing: the ciphertext is an 8-byte nonce, then the body. IV = nonce followed by 8 zero
# bytes; M = |body| mod 16, N = |body| div 16.
#   |body| = 0            empty plain image
#   0 < |body| < 16       AES-128-CFB8 with the IV
#   M = 0                 AES-128-CBC, no padding
#   M > 0, N >= 1         CBC over the first N-1 blocks; cv = the last of their ciphertext
#                         blocks (the IV when N = 1); with P_prev = plain block N and P_last the
#                         last M plain bytes: X = AES(P_prev ^ cv),
#                         Y = AES((P_last || X[M..15]) ^ cv); the body ends with Y, then X[0..M-1].
# That stealing is none of the standard CS1/CS2/CS3 variants: the "negative" lines hold
# ciphertexts of OpenSSL's own stealing mode (CS1), which the framing must not decrypt.
#
# Usage: gen_crypto_vectors.sh [--verify] [output]
#   default output: data/crypto_vectors.txt beside this script.
#   --verify: rebuild into a temporary file and compare with the output file, check the CBC
#   core against SP 800-38A F.2.2 and decrypt every framed vector back, step by step.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
verify=0
if [ "${1:-}" = "--verify" ]; then
  verify=1
  shift
fi
out="${1:-$here/data/crypto_vectors.txt}"

hex() { od -An -tx1 -v | tr -d ' \n'; }
unhex() { printf "$(sed 's/../\\x&/g' <<<"$1")"; }
# Deterministic bytes: the first n bytes of the SHA-256 chain of a label.
derive() {
  local label=$1 n=$2 acc="" block
  block=$(printf '%s' "$label" | openssl dgst -sha256 -binary | hex)
  while [ $((${#acc} / 2)) -lt "$n" ]; do
    acc+=$block
    block=$(unhex "$block" | openssl dgst -sha256 -binary | hex)
  done
  printf '%s' "${acc:0:$((n * 2))}"
}
xor_hex() {
  local a=$1 b=$2 i r=""
  for ((i = 0; i < ${#a}; i += 2)); do
    r+=$(printf '%02x' $((16#${a:i:2} ^ 16#${b:i:2})))
  done
  printf '%s' "$r"
}
enc() {  # cipher key iv hex-input -> hex output
  local cipher=$1 key=$2 iv=$3 data=$4 args=(-nopad)
  [ "$cipher" = aes-128-ecb ] && iv=""
  [ "$cipher" = aes-128-cfb8 ] && args=()
  unhex "$data" | openssl enc -"$cipher" -e "${args[@]}" -K "$key" ${iv:+-iv "$iv"} | hex
}
dec() {
  local cipher=$1 key=$2 iv=$3 data=$4 args=(-nopad)
  [ "$cipher" = aes-128-ecb ] && iv=""
  [ "$cipher" = aes-128-cfb8 ] && args=()
  unhex "$data" | openssl enc -"$cipher" -d "${args[@]}" -K "$key" ${iv:+-iv "$iv"} | hex
}
zeros8=0000000000000000

frame_encrypt() {  # key nonce plain -> hex body
  local key=$1 nonce=$2 plain=$3 iv len m n head="" cv p_prev p_last x y
  iv=$nonce$zeros8
  len=$((${#plain} / 2))
  m=$((len % 16))
  n=$((len / 16))
  if [ "$len" -eq 0 ]; then
    return
  elif [ "$n" -eq 0 ]; then
    enc aes-128-cfb8 "$key" "$iv" "$plain"
  elif [ "$m" -eq 0 ]; then
    enc aes-128-cbc "$key" "$iv" "$plain"
  else
    cv=$iv
    if [ "$n" -gt 1 ]; then
      head=$(enc aes-128-cbc "$key" "$iv" "${plain:0:$(((n - 1) * 32))}")
      cv=${head: -32}
    fi
    p_prev=${plain:$(((n - 1) * 32)):32}
    p_last=${plain:$((n * 32))}
    x=$(enc aes-128-ecb "$key" "" "$(xor_hex "$p_prev" "$cv")")
    y=$(enc aes-128-ecb "$key" "" "$(xor_hex "$p_last${x:$((m * 2))}" "$cv")")
    printf '%s' "$head$y${x:0:$((m * 2))}"
  fi
}

frame_decrypt() {  # key nonce body -> hex plain, by the decrypting formula
  local key=$1 nonce=$2 body=$3 iv len m n head="" cv y cstar t x
  iv=$nonce$zeros8
  len=$((${#body} / 2))
  m=$((len % 16))
  n=$((len / 16))
  if [ "$len" -eq 0 ]; then
    return
  elif [ "$n" -eq 0 ]; then
    dec aes-128-cfb8 "$key" "$iv" "$body"
  elif [ "$m" -eq 0 ]; then
    dec aes-128-cbc "$key" "$iv" "$body"
  else
    cv=$iv
    if [ "$n" -gt 1 ]; then
      head=$(dec aes-128-cbc "$key" "$iv" "${body:0:$(((n - 1) * 32))}")
      cv=${body:$(((n - 2) * 32)):32}
    fi
    y=${body:$(((n - 1) * 32)):32}
    cstar=${body:$((n * 32))}
    t=$(xor_hex "$(dec aes-128-ecb "$key" "" "$y")" "$cv")
    x=$cstar${t:$((m * 2))}
    printf '%s' "$head$(xor_hex "$(dec aes-128-ecb "$key" "" "$x")" "$cv")${t:0:$((m * 2))}"
  fi
}

# The CBC core: SP 800-38A F.2.2 (CBC-AES128.Decrypt), as the standard prints it.
f22_key=2b7e151628aed2a6abf7158809cf4f3c
f22_iv=000102030405060708090a0b0c0d0e0f
f22_plain=6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710
f22_cipher=7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7

generate() {
  local file=$1 len key nonce plain body
  {
    echo "# Decryption vectors of the image framing, built by gen_crypto_vectors.sh with openssl."
    echo "# Rebuild with the script; do not edit. Fields: kind length key nonce plain cipher"
    echo "# (hex; '-' for none). cipher is the whole input: nonce, then body."
    echo "# frame: must decrypt to plain. negative-cs1: OpenSSL's CS1 stealing (aes-128-cbc-cts)"
    echo "# of plain, which the framing must not decrypt to plain. cbc-core: SP 800-38A F.2.2"
    echo "# through aes-128-cbc (the nonce field holds the whole IV, cipher holds no IV)."
    echo "cbc-core 64 $f22_key $f22_iv $f22_plain $(enc aes-128-cbc "$f22_key" "$f22_iv" "$f22_plain")"
    for len in 0 1 8 15 16 17 31 32 33 47 100; do
      key=$(derive "image framing key $len" 16)
      nonce=$(derive "image framing nonce $len" 8)
      plain=$(derive "image framing plain $len" "$len")
      body=$(frame_encrypt "$key" "$nonce" "$plain")
      echo "frame $len $key $nonce ${plain:--} $nonce$body"
    done
    for len in 17 33 47 100; do
      key=$(derive "negative key $len" 16)
      nonce=$(derive "negative nonce $len" 8)
      plain=$(derive "negative plain $len" "$len")
      body=$(unhex "$plain" | openssl enc -aes-128-cbc-cts -e -K "$key" -iv "$nonce$zeros8" | hex)
      echo "negative-cs1 $len $key $nonce $plain $nonce$body"
    done
  } >"$file"
}

if [ "$verify" -eq 0 ]; then
  generate "$out"
  echo "written: $out"
  exit 0
fi

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
fail=0

if [ "$(dec aes-128-cbc "$f22_key" "$f22_iv" "$f22_cipher")" != "$f22_plain" ] ||
  [ "$(enc aes-128-cbc "$f22_key" "$f22_iv" "$f22_plain")" != "$f22_cipher" ]; then
  echo "FAIL: openssl aes-128-cbc does not reproduce SP 800-38A F.2.2" >&2
  fail=1
fi

generate "$tmp"
if ! cmp -s "$tmp" "$out"; then
  echo "FAIL: $out differs from what openssl builds now:" >&2
  diff "$out" "$tmp" >&2 || true
  fail=1
fi

while read -r kind len key nonce plain cipher; do
  [ "${kind:0:1}" = "#" ] && continue
  [ "$plain" = "-" ] && plain=""
  body=${cipher:16}
  case "$kind" in
    frame)
      if [ "$(frame_decrypt "$key" "$nonce" "$body")" != "$plain" ]; then
        echo "FAIL: frame $len does not decrypt back" >&2
        fail=1
      fi
      ;;
    negative-cs1)
      if [ "$(frame_decrypt "$key" "$nonce" "$body")" = "$plain" ]; then
        echo "FAIL: the framing decrypts CS1 of length $len" >&2
        fail=1
      fi
      if [ "$(unhex "$body" | openssl enc -aes-128-cbc-cts -d -K "$key" -iv "$nonce$zeros8" | hex)" != "$plain" ]; then
        echo "FAIL: CS1 vector $len does not decrypt with aes-128-cbc-cts" >&2
        fail=1
      fi
      ;;
  esac
done <"$out"

if [ "$fail" -ne 0 ]; then
  exit 1
fi
echo "crypto vectors verified: $out"
