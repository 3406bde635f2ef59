#!/usr/bin/env bash
# Installs the Debian packages the build, the images and the tests need. Idempotent and quiet when
# everything is already there.
set -euo pipefail

pkgs=(cmake make g++ gcc-multilib g++-multilib
      libgtest-dev libgtest-dev:i386 libbz2-dev:i386 libssl-dev:i386
      gcc-mingw-w64-i686 g++-mingw-w64-i686 binutils-mingw-w64-i686
      clang libclang-rt-14-dev  # libFuzzer builds of the fuzz targets (the i386 runtime too)
      qemu-system-x86 mtools dosfstools fdisk bzip2
      python3 python3-pexpect python3-pyte python3-pefile
      syslinux syslinux-common grub-pc-bin grub-common  # the boot-time peers of bench/
      bochs bochs-term bochsbios vgabios)  # a second emulator and BIOS (its terminal display: headless)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "setup: installing ${missing[*]}" >&2
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q >/dev/null
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
