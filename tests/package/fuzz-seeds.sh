#!/bin/sh
# Writes the seed packages of `make fuzz`: valid ones signed with the development
# key and broken variants of them. Usage: fuzz-seeds.sh PELLMORE-SIGN OUTDIR
set -eu
sign=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
out=$2
key=$(cd "$(dirname "$0")/../../keys" && pwd)/dev-signing-key.pem
rm -rf "$out"
mkdir -p "$out"
cd "$out"
head -c 1 /dev/urandom > fw1.img
head -c 1024 /dev/urandom > fw1024.img
head -c 1025 /dev/urandom > fw1025.img
"$sign" --key "$key" --trailer '&A1&B2&' --output valid-1 fw1.img
"$sign" --key "$key" --trailer '&PDU&v1.8&' --chip 1 --output valid-1024-chip fw1024.img
"$sign" --key "$key" --trailer '&A&&tag' --chip B --output valid-1025-open fw1025.img
rm fw1.img fw1024.img fw1025.img
# Broken: a flipped payload byte, an upper-case signature digit, a trailer whose
# first field is empty, and a file cut to 50 bytes.
cp valid-1024-chip flipped
printf 'x' | dd of=flipped bs=1 seek=7 conv=notrunc 2>/dev/null
cp valid-1 upper
printf 'A' | dd of=upper bs=1 seek=3 conv=notrunc 2>/dev/null
head -c 513 valid-1 > empty-field
printf '&&B2&' >> empty-field
tail -c 50 valid-1 > short
