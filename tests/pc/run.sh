#!/bin/sh
# Builds the pc platform test kernel and runs it in QEMU (SeaBIOS): the main run, then a run that
# checks HwResetCpu. Prints the kernel's PASS/FAIL lines; exits non-zero on any failure.
# PC_TEST_ACCEL picks QEMU's accelerator (default tcg; kvm for a hardware-virtualisation check).
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=${PC_TEST_BUILD:-$ROOT/build-pc/pctest}
PC=$ROOT/loader/platform/pc
mkdir -p "$OUT"

CXXFLAGS="-m32 -Wall -Wextra -Werror -mincoming-stack-boundary=2 -fno-pie -std=c++17 -g -O2
  -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-stack-protector
  -fno-builtin -fno-tree-loop-distribute-patterns -fno-threadsafe-statics -mno-red-zone
  -mgeneral-regs-only -DHALDRUNE_PC=1 -I$ROOT"
ASFLAGS="-m32 -Wall -Wextra -Werror -fno-pie -g -DHALDRUNE_PC=1 -I$ROOT"

/usr/bin/python3 "$ROOT/tools/genexports.py" "$ROOT/tests/pc/exports.txt" __image_base "$OUT/exports.S" "$OUT/exports.def"
# The export directory holds RVAs, differences against the image base, which the assembler can only
# form against a symbol it knows: give it the base as an absolute symbol.
EXPORT_ASFLAGS="-Wa,--defsym,__image_base=0x100000"
objs=""
for src in "$ROOT/tests/pc/mbshim.S" "$PC/header.S" "$PC/entry.S" "$PC/stubs.S" "$PC/bridge.S" "$OUT/exports.S"; do
  o=$OUT/$(basename "$src" .S).o
  extra=""
  [ "$src" = "$OUT/exports.S" ] && extra=$EXPORT_ASFLAGS
  gcc $ASFLAGS $extra -c "$src" -o "$o"
  objs="$objs $o"
done
for src in "$PC/hw_pc.cpp" "$PC/cruntime.cpp" "$ROOT/tests/pc/pctest.cpp"; do
  o=$OUT/$(basename "$src" .cpp).o
  g++ $CXXFLAGS -c "$src" -o "$o"
  objs="$objs $o"
done
# mbshim.o first: its multiboot header must follow the LoaderHeader closely.
g++ -m32 -no-pie -nostdlib -static -Wl,-T,"$PC/linker.ld" -Wl,--build-id=none -Wl,-Map,"$OUT/pctest.map" \
  -o "$OUT/pctest.elf" $objs -lgcc
objcopy -O binary "$OUT/pctest.elf" "$OUT/pctest.bin"

# A 1 MiB disk whose first sector carries a marker for the INT 13h read.
/usr/bin/python3 - "$OUT/disk.img" <<'PY'
import sys
img = bytearray(1024 * 1024)
img[0:16] = b"HALDRUNE-PC-TEST"
img[510:512] = b"\x55\xaa"
open(sys.argv[1], "wb").write(img)
PY

ACCEL=${PC_TEST_ACCEL:-tcg}
QEMU="qemu-system-i386 -accel $ACCEL -m 128 -display none -monitor none -no-reboot -serial stdio
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 -drive file=$OUT/disk.img,format=raw,if=ide"

status=0
start=$(date +%s.%N)
set +e
timeout 60 $QEMU -kernel "$OUT/pctest.bin" > "$OUT/run.log" 2>&1
rc=$?
set -e
end=$(date +%s.%N)
tr -d '\r' < "$OUT/run.log"
echo "host time: $(echo "$end - $start" | bc) s"
# isa-debug-exit: the kernel writes 0 -> QEMU exits with 1.
if [ $rc -eq 1 ] && grep -q '^RESULT .* 0 failed' "$OUT/run.log"; then
  echo "PASS pc platform test kernel"
else
  echo "FAIL pc platform test kernel (qemu exit $rc, accel $ACCEL)"
  # A KVM that emulates guest code instead of running it stops at instructions its emulator lacks.
  if grep -q '^emulation failure' "$OUT/run.log"; then
    echo "  KVM could not emulate the instruction marked <..> in the Code= line above"
  fi
  status=1
fi

set +e
timeout 30 $QEMU -kernel "$OUT/pctest.bin" -append reset > "$OUT/reset.log" 2>&1
rc=$?
set -e
if [ $rc -eq 0 ] && grep -q 'calling HwResetCpu' "$OUT/reset.log" && ! grep -q '^RESULT' "$OUT/reset.log"; then
  echo "PASS HwResetCpu: triple fault ended QEMU (-no-reboot)"
else
  echo "FAIL HwResetCpu (qemu exit $rc, accel $ACCEL)"
  tr -d '\r' < "$OUT/reset.log"
  status=1
fi
exit $status
