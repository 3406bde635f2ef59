#!/bin/sh
# Seed archives for archive_fuzz (kept in tests/fuzz/corpus/archive/), made by GNU tar: both formats, sizes around a block, a directory,
# links, a name with a directory part, and archives cut short. Usage: archive_seeds.sh OUTPUT_DIR
set -eu
mkdir -p "$1"
out=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/conf"
cd "$work/src"
printf 'alpha' > a.txt
head -c 511 /dev/zero | tr '\0' 'b' > b511.bin
head -c 513 /dev/zero | tr '\0' 'c' > c513.bin
printf '[core]\r\n' > core.cfg
printf 'x' > conf/x.txt
ln -s a.txt link.txt
ln a.txt hard.txt
for format in ustar gnu; do
  tar --format=$format -cf "$out/plain_$format.tar" a.txt b511.bin c513.bin core.cfg
  tar --format=$format -cf "$out/dirs_links_$format.tar" conf link.txt hard.txt a.txt
  tar --format=$format -cf "$out/subdir_$format.tar" core.cfg conf/x.txt
done
head -c 1700 "$out/plain_ustar.tar" > "$out/cut_data.tar"
head -c 1100 "$out/plain_gnu.tar" > "$out/cut_header.tar"
: > "$out/empty.tar"
