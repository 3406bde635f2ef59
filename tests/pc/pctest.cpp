// QEMU test kernel for the pc platform layer: entry, header, exception and IRQ stubs, and the real-mode
// bridge against SeaBIOS. Results go to COM1 as PASS/FAIL lines; the exit code through isa-debug-exit.
#include <stdarg.h>
#include "loader/base/bootinfo.h"
#include "loader/base/lib.h"
#include "loader/platform/hw.h"

extern "C" {
// Boots as the loader would, checks the platform layer piece by piece and reports over a polled
// serial port. LoaderStart first examines the state _start left, then installs its own descriptor
// tables, provokes two exceptions, programs the interrupt controllers and installs the real-mode
// bridge; the tick, BIOS call, interrupt mode, stress and paging tests build on that setup, so
// their order matters. The assembly stubs call back into ExceptionEntry and IrqEntry, which record
// what they see in globals that the tests read afterwards. Check counts each result, and Exit
// turns the failure count into the emulator's exit code.
[[noreturn]] void LoaderStart(const BootInfo* info);
void _start();
void PcTestExport() {}
extern const LoaderHeader __loader_header;
extern const uint8_t __stack_top[];
extern const uint8_t __bss_start[];
extern const uint8_t __bss_end[];
extern const uint8_t __export_dir[];
extern const uint8_t pc_bridge_start[];
extern const uint8_t pc_bridge_end[];
extern const uint8_t pc_bridge_code_end[];
// This and gp_site are labels inside the inline assembly of TestExceptions, and ExceptionEntry
// recognises the two expected faults by these addresses. Being global symbols, they must be
// emitted exactly once, so that function body cannot be duplicated.
extern const uint8_t ud2_site[];
extern const uint8_t gp_site[];
}

namespace {
constexpr uint16_t kCom1 = 0x3F8;
constexpr uint16_t kDebugExit = 0xF4;
constexpr uint32_t kBridge = 0x7C00;
constexpr uint32_t kTransfer = 0x38000;
constexpr uint32_t kFlagsCarry = 1u << 0;
constexpr uint32_t kFlagsIf = 1u << 9;

// ---- serial output
void SerialInit() {
  // Interrupts stay off because PutChar polls. Setting bit 7 of the line control register maps the
  // first two ports to the baud divisor, here 1; writing 0x03 there ends that mapping, so the
  // divisor has to be written in between.
  PortWrite8(kCom1 + 1, 0x00);
  PortWrite8(kCom1 + 3, 0x80);
  PortWrite8(kCom1 + 0, 0x01);  // 115200 baud
  PortWrite8(kCom1 + 1, 0x00);
  PortWrite8(kCom1 + 3, 0x03);  // 8N1
  PortWrite8(kCom1 + 2, 0xC7);
  PortWrite8(kCom1 + 4, 0x03);
}

void PutChar(char c) {
  // The recursion ends after one level because '\r' is not '\n'. Sending the carriage return first
  // makes each line start in column one on a terminal.
  if (c == '\n') PutChar('\r');
  while (!(PortRead8(kCom1 + 5) & 0x20)) {
  }
  PortWrite8(kCom1, static_cast<uint8_t>(c));
}

// Digits come out lowest first, so they are buffered and printed backwards; the do-while makes
// zero print as "0". Twelve places suffice for the bases used, as a 32-bit value has at most ten
// decimal digits. With v = 0x2a, base 16, width 8 and pad '0', six zeros precede "2a".
void PutNumber(uint32_t v, unsigned base, int width, char pad) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v);
  while (width-- > n) PutChar(pad);
  while (n) PutChar(digits[--n]);
}

// Understands u, x and s with an optional zero pad and width, the width acting on numbers only.
// For "%08x" the '0' is taken as the pad and the 8 as the width. Another letter is printed as it
// stands and consumes no argument, so a 64-bit value must be passed as two halves.
void VPrint(const char* f, va_list ap) {
  for (; *f; ++f) {
    if (*f != '%') {
      PutChar(*f);
      continue;
    }
    ++f;
    char pad = ' ';
    int width = 0;
    if (*f == '0') pad = *f++;
    while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
    switch (*f) {
      case 'u': PutNumber(va_arg(ap, uint32_t), 10, width, pad); break;
      case 'x': PutNumber(va_arg(ap, uint32_t), 16, width, pad); break;
      case 's': for (const char* s = va_arg(ap, const char*); *s; ++s) PutChar(*s); break;
      default: PutChar(*f); break;
    }
  }
}

void Print(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  VPrint(f, ap);
  va_end(ap);
}

uint32_t g_passed, g_failed;

// Takes the condition already evaluated, together with the arguments to print, so the measured
// values appear on passing lines too. A failure is only counted and the run goes on.
void Check(bool ok, const char* f, ...) {
  ok ? ++g_passed : ++g_failed;
  Print(ok ? "PASS " : "FAIL ");
  va_list ap;
  va_start(ap, f);
  VPrint(f, ap);
  va_end(ap);
  PutChar('\n');
}

[[noreturn]] void Exit() {
  Print("RESULT %u passed, %u failed\n", g_passed, g_failed);
  PortWrite8(kDebugExit, g_failed ? 1 : 0);  // QEMU exits with 1 on success, 3 on failure
  for (;;) HwHalt();
}

// ---- descriptor tables, as the loader builds them
struct Descriptor { uint32_t base, limit; uint8_t access, flags; };
// Slot n is selector n * 8: flat 32-bit code at 0x08 and data at 0x10, 16-bit code and data at
// 0x18 and 0x20, then 32-bit code at 0x28 and data at 0x30 and 0x38. TestBridgeInstall later
// rebases 0x18, 0x28 and 0x30 to the bridge.
constexpr Descriptor kGdtLayout[8] = {
    {0, 0, 0, 0},           {0, 0xFFFFF, 0x98, 0xC}, {0, 0xFFFFF, 0x92, 0xC}, {0, 0xFFFF, 0x9A, 0x0},
    {0, 0xFFFF, 0x92, 0x0}, {0, 0xFFFFF, 0x98, 0xC}, {0, 0xFFFFF, 0x92, 0xC}, {0, 0xFFFFF, 0x92, 0xC},
};
alignas(8) uint8_t g_gdt[64];
alignas(8) uint8_t g_idt[256 * 8];
// CR3 takes a page-aligned address, hence the 4096-byte alignment.
alignas(4096) uint32_t g_page_directory[1024];
uint32_t g_bss_probe[64];

// The base is scattered over bytes 2 to 4 and 7 of a descriptor. The limit and access bytes are
// left alone, so an entry can be moved after BuildGdt has filled it.
void SetBase(uint8_t* d, uint32_t base) {
  d[2] = static_cast<uint8_t>(base);
  d[3] = static_cast<uint8_t>(base >> 8);
  d[4] = static_cast<uint8_t>(base >> 16);
  d[7] = static_cast<uint8_t>(base >> 24);
}

void BuildGdt() {
  for (int i = 0; i < 8; ++i) {
    const Descriptor& s = kGdtLayout[i];
    uint8_t* d = &g_gdt[i * 8];
    d[0] = static_cast<uint8_t>(s.limit);
    d[1] = static_cast<uint8_t>(s.limit >> 8);
    SetBase(d, s.base);
    d[5] = s.access;
    // Byte 6 shares the flags with limit bits 16 to 19. Flags 0xC and limit 0xFFFFF give 0xCF, a 4
    // GiB segment counted in 4 KiB units; flags 0 and limit 0xFFFF give 0, a 64 KiB segment.
    d[6] = static_cast<uint8_t>((s.flags << 4) | ((s.limit >> 16) & 0x0F));
  }
  HwLoadGdt(g_gdt, sizeof(g_gdt) - 1);
  // Loading the table does not change the segment registers, which keep their cached descriptors
  // until reloaded. CS needs its own call because a plain move cannot load it.
  HwReloadCs(0x08);
  asm volatile("movw %w0, %%ds\n\tmovw %w0, %%es\n\tmovw %w0, %%fs\n\tmovw %w0, %%gs\n\tmovw %w0, %%ss"
               : : "r"(0x10) : "memory");
}

void SetGate(uint32_t vector, uint32_t handler) {
  uint8_t* g = &g_idt[vector * 8];
  g[0] = static_cast<uint8_t>(handler);
  g[1] = static_cast<uint8_t>(handler >> 8);
  g[2] = 0x08;
  g[3] = 0;
  g[4] = 0x00;
  // A present 32-bit interrupt gate of privilege level 0. The processor clears the interrupt flag
  // on entry, so a handler is not interrupted by another IRQ before it returns or enables
  // interrupts itself.
  g[5] = 0x8E;
  g[6] = static_cast<uint8_t>(handler >> 16);
  g[7] = static_cast<uint8_t>(handler >> 24);
}

// The first controller's lines start at 0x80, clear of the processor's exception vectors, and the
// second's at 0x70: IRQ 5 is 0x85 and IRQ 8 is 0x70. PicInit programs the same two bases, and both
// places must agree.
uint32_t IrqVector(uint32_t irq) { return irq < 8 ? 0x80 + irq : 0x70 + irq - 8; }

// SIDT and SGDT store six bytes with the base directly after the 16-bit limit. Without packing,
// the compiler would place the base at offset 4.
struct __attribute__((packed)) TablePointer { uint16_t limit; uint32_t base; };
TablePointer ReadIdtr() {
  TablePointer p;
  asm volatile("sidtl %0" : "=m"(p));
  return p;
}
TablePointer ReadGdtr() {
  TablePointer p;
  asm volatile("sgdtl %0" : "=m"(p));
  return p;
}
uint16_t ReadSegment(int which) {
  uint16_t v = 0;
  switch (which) {
    case 0: asm volatile("movw %%ds, %0" : "=r"(v)); break;
    case 1: asm volatile("movw %%es, %0" : "=r"(v)); break;
    case 2: asm volatile("movw %%fs, %0" : "=r"(v)); break;
    default: asm volatile("movw %%gs, %0" : "=r"(v)); break;
  }
  return v;
}

// ---- exceptions
ExceptionFrame g_frame;
uint32_t g_frame_address;
uint32_t g_exception_count;

// ---- IRQs
volatile uint32_t g_irq_count[16];
// Holds the code segment the last dispatched interrupt came from: 0x08 for the test's own code,
// 0x28 for the bridge. A replay leaves it unchanged.
volatile uint32_t g_irq_last_cs[16];
volatile uint32_t g_replayed[16];
bool g_entry_checked;
bool g_entry_ok;

void PicInit() {
  PortWrite8(0x20, 0x11);
  PortWrite8(0xA0, 0x11);
  PortWrite8(0x21, 0x80);
  PortWrite8(0xA1, 0x70);
  PortWrite8(0x21, 0x04);
  PortWrite8(0xA1, 0x02);
  PortWrite8(0x21, 0x01);
  PortWrite8(0xA1, 0x01);
  PortWrite8(0x21, 0xFF);
  PortWrite8(0xA1, 0xFF);
}

void PitInit100Hz() {
  const uint32_t divisor = 11932;  // 1193182 Hz / 100
  // Selects channel 0 with low byte then high byte, so the two data writes that follow cannot be
  // swapped. The BIOS tick counter speeds up with it, to about 100 per second, which the later
  // tests rely on.
  PortWrite8(0x43, 0x36);
  PortWrite8(0x40, static_cast<uint8_t>(divisor));
  PortWrite8(0x40, static_cast<uint8_t>(divisor >> 8));
}

// What RealModeInt adds around HwRealModeCall: interrupts off, then the replay of counted IRQs.
void RealModeInt(uint8_t intno, const RealModeRegs* in, RealModeRegs* out) {
  // Interrupts stay off until the pending counts have been read and cleared. The previous state is
  // restored rather than interrupts being enabled, so a caller that already had them off, as the
  // keyboard test does, keeps them off.
  uint32_t saved = HwSaveDisableInterrupts();
  HwRealModeCall(intno, in, out);
  for (uint32_t n = 0; n < 16; ++n) {
    uint32_t pending = HwBridgeGetPending(n);
    g_replayed[n] += pending;
    g_irq_count[n] += pending;
    if (pending) HwBridgeResetPending(n);
  }
  HwRestoreInterrupts(saved);
}

uint8_t CmosRead(uint8_t reg) {
  PortWrite8(0x70, reg);
  return PortRead8(0x71);
}

uint8_t RtcSecond() {
  // Bit 7 of status register A means that the clock is updating and its time registers may be
  // inconsistent, so the seconds are read once it is clear. The value is only compared for change,
  // so its encoding does not matter.
  while (CmosRead(0x0A) & 0x80) {
  }
  return CmosRead(0x00);
}

uint32_t Bda32(uint32_t addr) {
  uint32_t v;
  PhysRead(addr, &v, 4);
  return v;
}

uint8_t Bda8(uint32_t addr) {
  uint8_t v;
  PhysRead(addr, &v, 1);
  return v;
}

// A real-mode vector is four bytes, offset in the low word and segment in the high word. The tests
// therefore shift right by 16 to see who owns a vector: segment 0x07C0 is the bridge at 0x7C00.
uint32_t Ivt(uint32_t vector) { return Bda32(vector * 4); }

bool HasWord(const char* text, const char* word) {
  const size_t n = strlen(word);
  for (; text && *text; ++text) {
    if (memcmp(text, word, n) == 0) return true;
  }
  return false;
}

// INT 15h function 86h takes the delay in CX:DX, so 1000000 (0xF4240) becomes CX = 0xF and DX =
// 0x4240. The block is cleared first and serves as input and output, so the caller may pass it
// uninitialised and reads the carry flag from it afterwards.
void Wait15(uint32_t microseconds, RealModeRegs* r) {
  *r = RealModeRegs{};
  r->eax = 0x8600;
  r->ecx = microseconds >> 16;
  r->edx = microseconds & 0xFFFF;
  RealModeInt(0x15, r, r);
}

// ---- the tests
void TestEntryAndHeader(const BootInfo* info) {
  const LoaderHeader& h = __loader_header;
  const uint32_t memory_size = static_cast<uint32_t>(__bss_end - reinterpret_cast<const uint8_t*>(0x100000));
  Check(reinterpret_cast<uint32_t>(&h) == 0x100000, "header at 1 MB (%x)", reinterpret_cast<uint32_t>(&h));
  Check(h.magic == 0x52444C48 && h.header_size == 220, "header magic %x size %u", h.magic, h.header_size);
  Check(h.entry == reinterpret_cast<uint32_t>(&_start), "header entry %x", h.entry);
  Check(h.memory_size == memory_size, "header memory_size %x", h.memory_size);
  const ModuleDescriptor& d = h.descriptor;
  Check(d.image_base == 0x100000 && d.image_size == memory_size &&
            d.entry_rva == reinterpret_cast<uint32_t>(&_start) - 0x100000,
        "descriptor base %x size %x entry_rva %x", d.image_base, d.image_size, d.entry_rva);
  const uint32_t export_rva = static_cast<uint32_t>(__export_dir - reinterpret_cast<const uint8_t*>(0x100000));
  // An export directory proper is 40 bytes, so a larger size shows that its tables and strings are
  // included. The other fifteen directories must be empty.
  bool dirs_ok = d.data_dirs[0].rva == export_rva && d.data_dirs[0].size > 40;
  for (int i = 1; i < 16; ++i) dirs_ok = dirs_ok && d.data_dirs[i].rva == 0 && d.data_dirs[i].size == 0;
  // Offset 12 of an export directory holds the RVA of the module name. The comparisons use 13
  // bytes so that the terminating zero is checked as well.
  const uint32_t name_rva = *reinterpret_cast<const uint32_t*>(__export_dir + 12);
  const char* dll_name = reinterpret_cast<const char*>(0x100000 + name_rva);
  Check(dirs_ok && memcmp(dll_name, "Haldrune.lmd", 13) == 0, "export directory rva %x size %u name %s",
        d.data_dirs[0].rva, d.data_dirs[0].size, dll_name);
  Check(memcmp(d.name, "Haldrune.lmd", 13) == 0, "descriptor name %s", d.name);

  const uint32_t stack_top = reinterpret_cast<uint32_t>(__stack_top);
  Check(reinterpret_cast<uint32_t>(info) == stack_top - 224, "BootInfo copied to the loader stack (%x)",
        reinterpret_cast<uint32_t>(info));
  Check(info->load_address == 0x100000 && info->loaded_size == memory_size && info->boot_drive == 0x80 &&
            memcmp(&info->loader, &d, sizeof(d)) == 0,
        "BootInfo contents: load %x size %x drive %x", info->load_address, info->loaded_size, info->boot_drive);
  bool zero = true;
  for (uint32_t v : g_bss_probe) zero = zero && v == 0;
  Check(zero, ".bss cleared by _start (the shim poisoned it)");
  uint32_t esp;
  asm volatile("movl %%esp, %0" : "=r"(esp));
  Check(esp < stack_top && esp > stack_top - 0x10000, "running on the loader stack (esp %x, top %x)", esp,
        stack_top);
  Print("  image: bss %x-%x, stack top %x\n", reinterpret_cast<uint32_t>(__bss_start),
        reinterpret_cast<uint32_t>(__bss_end), reinterpret_cast<uint32_t>(__stack_top));
}

void TestExceptions() {
  // ud2 with known registers: vector 6, no error code.
  asm volatile(
      "movl $0xA0A0A0A0, %%eax\n\t"
      "movl $0xB0B0B0B0, %%ebx\n\t"
      "movl $0xC0C0C0C0, %%ecx\n\t"
      "movl $0xD0D0D0D0, %%edx\n\t"
      "movl $0x51515151, %%esi\n\t"
      "movl $0xD1D1D1D1, %%edi\n\t"
      ".globl ud2_site\n"
      "ud2_site: ud2"
      : : : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory");
  // A reference to the global copy, not a snapshot: after the second fault below, the same name
  // shows the new frame. The ud2 checks therefore have to come before the #GP is raised.
  const ExceptionFrame& f = g_frame;
  Print("  #UD frame: vector %u eflags %x cs %x eip %x err %x\n", f.vector, f.eflags, f.cs, f.eip, f.error_code);
  Print("  edi %x esi %x ebp %x esp %x ebx %x edx %x ecx %x eax %x (frame at %x)\n", f.edi, f.esi, f.ebp, f.esp,
        f.ebx, f.edx, f.ecx, f.eax, g_frame_address);
  // The exact count shows that the fault was taken once and not repeated, which depends on
  // ExceptionEntry stepping over the instruction. Bit 1 of EFLAGS always reads as one, so its
  // absence would mean a misplaced frame field.
  Check(g_exception_count == 1 && f.vector == 6 && f.cs == 0x08 && f.eip == reinterpret_cast<uint32_t>(ud2_site) &&
            f.error_code == 0 && (f.eflags & 2),
        "ud2: vector 6 at 08:%x (ud2 at %x), error 0", f.eip, reinterpret_cast<uint32_t>(ud2_site));
  Check(f.eax == 0xA0A0A0A0 && f.ebx == 0xB0B0B0B0 && f.ecx == 0xC0C0C0C0 && f.edx == 0xD0D0D0D0 &&
            f.esi == 0x51515151 && f.edi == 0xD1D1D1D1,
        "ud2: general registers in the frame");
  Check(f.esp == g_frame_address + 52, "ud2: saved ESP %x = frame + 52 (the vector slot)", f.esp);

  // Loading selector 0x40 (past the GDT limit) raises #GP with error code 0x40.
  asm volatile(
      "movl $0x40, %%eax\n\t"
      "movl $0x13131313, %%ebx\n\t"
      ".globl gp_site\n"
      "gp_site: movw %%ax, %%ds"
      : : : "eax", "ebx", "memory");
  Print("  #GP frame: vector %u eflags %x cs %x eip %x err %x ebx %x\n", f.vector, f.eflags, f.cs, f.eip, f.error_code,
        f.ebx);
  Check(g_exception_count == 2 && f.vector == 13 && f.cs == 0x08 && f.eip == reinterpret_cast<uint32_t>(gp_site) &&
            f.error_code == 0x40 && f.ebx == 0x13131313 && f.eax == 0x40,
        "#GP: vector 13 at 08:%x (site %x), error code %x", f.eip, reinterpret_cast<uint32_t>(gp_site), f.error_code);
  Check(ReadSegment(0) == 0x10, "#GP: resumed after the faulting instruction, DS still 0x10");
}

void TestBridgeInstall() {
  HwBridgeInstall();
  const uint32_t size = static_cast<uint32_t>(pc_bridge_end - pc_bridge_start);
  const uint32_t code = static_cast<uint32_t>(pc_bridge_code_end - pc_bridge_start);
  Check(memcmp(reinterpret_cast<const void*>(kBridge), pc_bridge_start, size) == 0,
        "bridge copied to 0x7C00: %u bytes (code %u, up to %x), well below 0x38000", size, code, kBridge + size);
  // These entries are changed while the table is in use. That works because none of the three
  // selectors is loaded at this point, and the processor reads a descriptor when its selector is
  // loaded.
  SetBase(&g_gdt[0x18], kBridge);
  SetBase(&g_gdt[0x28], kBridge);
  SetBase(&g_gdt[0x30], kBridge);
  HwBridgeInitHighVectors();
  bool high_ok = true;
  for (uint32_t n = 0; n < 8; ++n) high_ok = high_ok && (Ivt(0x80 + n) >> 16) == 0x07C0;
  Check(high_ok, "vectors 80h-87h point into the bridge (80h = %x)", Ivt(0x80));
  // The BIOS vectors must be read before the loop hooks them, or there would be nothing to compare
  // the hooked ones with.
  const uint32_t bios8 = Ivt(0x08);
  const uint32_t bios70 = Ivt(0x70);
  for (uint32_t n = 0; n < 16; ++n) {
    SetGate(IrqVector(n), HwIrqStub(n));
    HwBridgeHookIrq(n);
    HwBridgeSetIrqMode(n, 0);
  }
  const uint32_t hooked8 = Ivt(0x08);
  HwBridgeHookIrq(0);  // a second hook must not save the bridge's own handler as the BIOS vector
  Check((hooked8 >> 16) == 0x07C0 && (Ivt(0x70) >> 16) == 0x07C0 && Ivt(0x08) == hooked8 && bios8 != hooked8,
        "IRQ vectors hooked: 08h %x -> %x, 70h %x -> %x", bios8, hooked8, bios70, Ivt(0x70));
  // Both controllers are unmasked only now that every IRQ has a gate, a hooked vector and a mode.
  // The processor itself still holds interrupts off until TestTicks.
  PortWrite8(0x21, 0x00);
  PortWrite8(0xA1, 0x00);
}

void TestTicks() {
  PitInit100Hz();
  HwEnableInterrupts();
  // The first loop waits for a second to begin and the next measures one whole second. Halting
  // between reads needs interrupts enabled, since it is an interrupt that wakes the processor. At
  // 100 Hz a sample can be a tick late, so the bounds are wide.
  uint8_t s = RtcSecond();
  while (RtcSecond() == s) HwHalt();
  s = RtcSecond();
  const uint32_t start = g_irq_count[0];
  while (RtcSecond() == s) HwHalt();
  const uint32_t ticks = g_irq_count[0] - start;
  Check(ticks >= 90 && ticks <= 110, "protected mode: %u IRQ 0 ticks in one RTC second", ticks);
  Check(g_entry_checked && g_entry_ok, "IRQ entry pointer: EIP, CS 08, EFLAGS.IF, pushad just below");
}

void TestRealModeCalls() {
  const TablePointer idtr = ReadIdtr();
  const TablePointer gdtr = ReadGdtr();
  const uint32_t cr0 = HwReadCr0();
  RealModeRegs r{};
  // The upper half is a marker: INT 12h returns its result in AX alone, so 0xAAAA must survive.
  // The other registers get distinct values so that a swapped or truncated field in the block
  // shows up.
  r.eax = 0xAAAA0000;
  r.ebx = 0x12345678;
  r.ecx = 0x9ABCDEF0;
  r.edx = 0x0F1E2D3C;
  r.esi = 0x4B5A6978;
  r.edi = 0x8796A5B4;
  r.ebp = 0xC3D2E1F0;
  r.ds = 0x1234;
  r.es = 0x5678;
  r.fs = 0x9ABC;
  r.gs = 0xDEF0;
  RealModeRegs out{};
  RealModeInt(0x12, &r, &out);
  Print("  INT 12h: AX=%u KB, flags %x, esp %x\n", out.eax & 0xFFFF, out.flags, out.esp);
  Check((out.eax & 0xFFFF) >= 600 && (out.eax & 0xFFFF) <= 640 && (out.eax >> 16) == 0xAAAA,
        "INT 12h conventional memory %u KB", out.eax & 0xFFFF);
  Check(out.ebx == r.ebx && out.ecx == r.ecx && out.edx == r.edx && out.esi == r.esi && out.edi == r.edi &&
            out.ebp == r.ebp && out.ds == r.ds && out.es == r.es && out.fs == r.fs && out.gs == r.gs,
        "INT 12h: registers and segments round-trip through the block");
  Check(out.ss == 0x07C0 && out.cs == 0x07C0 && !(out.flags & kFlagsIf) && !(out.flags & kFlagsCarry),
        "INT 12h: SS %x CS %x, FLAGS %x (IF and CF clear)", out.ss, out.cs, out.flags);
  const TablePointer idtr2 = ReadIdtr();
  const TablePointer gdtr2 = ReadGdtr();
  Check(idtr2.base == idtr.base && idtr2.limit == idtr.limit && gdtr2.base == gdtr.base &&
            gdtr2.limit == gdtr.limit && HwReadCr0() == cr0 && ReadSegment(0) == 0x10 && ReadSegment(1) == 0x10 &&
            ReadSegment(2) == 0x10 && ReadSegment(3) == 0x10 && HwReadSs() == 0x10,
        "after the call: IDTR, GDTR, CR0, DS/ES/FS/GS/SS restored");

  // Same block for in and out.
  RealModeRegs same{};
  RealModeInt(0x12, &same, &same);
  Check((same.eax & 0xFFFF) == (out.eax & 0xFFFF), "INT 12h with in == out");

  // E820 memory map into the transfer buffer.
  uint32_t cont = 0, entries = 0;
  bool has_high = false, smap_ok = true;
  do {
    RealModeRegs e{};
    e.eax = 0xE820;
    e.edx = 0x534D4150;
    e.ecx = 20;
    e.ebx = cont;
    // Segment 0x3800 with offset 0 is linear address 0x38000, the buffer PhysRead takes the entry
    // from.
    e.es = kTransfer >> 4;
    e.edi = 0;
    RealModeInt(0x15, &e, &e);
    if ((e.flags & kFlagsCarry) || e.eax != 0x534D4150 || e.ecx < 20) {
      // Carry on a later call is a permitted way to end the list, so stopping here is an error
      // only when no entry has been read yet.
      smap_ok = entries > 0;
      break;
    }
    uint32_t entry[5];
    PhysRead(kTransfer, entry, sizeof(entry));
    Print("  E820 %08x%08x len %08x%08x type %u\n", entry[1], entry[0], entry[3], entry[2], entry[4]);
    // An entry is base, length and type, the first two as low and high words; type 1 is usable
    // memory. A base of 0x100000 with length 0x7EE0000 ends at 0x7FE0000, beyond 0x200000, and so
    // counts.
    if (entry[4] == 1 && entry[1] == 0 && entry[0] <= 0x100000 && entry[0] + entry[2] > 0x200000) has_high = true;
    // The BIOS returns the value to pass in EBX next time, and zero after the last entry. The
    // limit of 32 ends the loop even if zero never comes.
    cont = e.ebx;
    ++entries;
  } while (cont && entries < 32);
  Check(smap_ok && entries >= 2 && has_high, "E820: %u entries, RAM above 1 MB present", entries);

  // Video: the 80x50 sequence of the console.
  const uint16_t video[][2] = {{0x1202, 0x30}, {0x0003, 0}, {0x1112, 0}, {0x0500, 0}, {0x1003, 0}};
  for (const auto& v : video) {
    RealModeRegs x{};
    x.eax = v[0];
    x.ebx = v[1];
    RealModeInt(0x10, &x, &x);
  }
  Check(Bda8(0x449) == 3 && Bda8(0x44A) == 80 && Bda8(0x484) == 49, "INT 10h: mode %u, %u columns, %u rows",
        Bda8(0x449), Bda8(0x44A), Bda8(0x484) + 1u);

  // Disk: a read that works and one that fails.
  RealModeRegs d{};
  d.eax = 0x0201;
  d.ecx = 0x0001;
  d.edx = 0x0080;
  d.es = kTransfer >> 4;
  d.ebx = 0;
  RealModeInt(0x13, &d, &d);
  char sector[16];
  PhysRead(kTransfer, sector, sizeof(sector));
  Check(!(d.flags & kFlagsCarry) && memcmp(sector, "HALDRUNE-PC-TEST", 16) == 0,
        "INT 13h read of drive 80h sector 1 into 3800:0000 (AX %x)", d.eax & 0xFFFF);
  RealModeRegs bad{};
  bad.eax = 0x0201;
  bad.ecx = 0x0001;
  bad.edx = 0x009F;
  bad.es = kTransfer >> 4;
  RealModeInt(0x13, &bad, &bad);
  Check((bad.flags & kFlagsCarry) && ((bad.eax >> 8) & 0xFF) != 0, "INT 13h on drive 9Fh fails: CF set, AH %x",
        (bad.eax >> 8) & 0xFF);
}

void TestIrqModes() {
  RealModeRegs r;
  // Mode 1: counted during the call, replayed after; the BIOS still sees every tick.
  HwBridgeSetIrqMode(0, 1);
  HwBridgeSetIrqMode(8, 1);
  g_replayed[0] = g_replayed[8] = 0;
  uint32_t bios_ticks = Bda32(0x46C);
  Wait15(1000000, &r);
  bios_ticks = Bda32(0x46C) - bios_ticks;
  Print("  mode 1: 1 s INT 15h/86h: IRQ 0 replayed %u, BIOS tick count +%u, IRQ 8 replayed %u, CF %u\n",
        g_replayed[0], bios_ticks, g_replayed[8], r.flags & kFlagsCarry);
  Check(!(r.flags & kFlagsCarry) && g_replayed[0] >= 90 && g_replayed[0] <= 110,
        "mode 1: IRQ 0 pending count %u for a 1 s BIOS wait", g_replayed[0]);
  // The tick counter and the bridge's count are not sampled at the same instant, so they may
  // differ by two either way. The sums avoid a subtraction that could wrap below zero.
  Check(bios_ticks + 2 >= g_replayed[0] && bios_ticks <= g_replayed[0] + 2,
        "mode 1: the BIOS handler ran for each (+%u)", bios_ticks);
  Check(g_replayed[8] >= 900 && g_replayed[8] <= 1150, "mode 1: IRQ 8 (slave, RTC 1024 Hz) counted %u",
        g_replayed[8]);
  HwBridgeSetIrqMode(8, 0);

  // Mode 2: delivered at once through the protected-mode stub, from the bridge's code (CS 0x28).
  HwBridgeSetIrqMode(0, 2);
  g_replayed[0] = 0;
  // Cleared so that a value left by an earlier interrupt cannot satisfy the check for 0x28.
  g_irq_last_cs[0] = 0;
  uint32_t before = g_irq_count[0];
  bios_ticks = Bda32(0x46C);
  Wait15(1000000, &r);
  uint32_t delivered = g_irq_count[0] - before;
  bios_ticks = Bda32(0x46C) - bios_ticks;
  Print("  mode 2: 1 s wait: %u delivered (last CS %x), %u replayed, BIOS ticks +%u\n", delivered,
        g_irq_last_cs[0], g_replayed[0], bios_ticks);
  Check(delivered >= 90 && delivered <= 110 && g_replayed[0] == 0 && g_irq_last_cs[0] == 0x28,
        "mode 2: %u IRQ 0 dispatched during the call, none pending", delivered);
  Check(bios_ticks + 2 >= delivered && bios_ticks <= delivered + 2, "mode 2: the BIOS handler ran as well (+%u)",
        bios_ticks);

  // Mode 0: the BIOS only.
  HwBridgeSetIrqMode(0, 0);
  before = g_irq_count[0];
  bios_ticks = Bda32(0x46C);
  Wait15(500000, &r);
  uint32_t seen = g_irq_count[0] - before;
  bios_ticks = Bda32(0x46C) - bios_ticks;
  Check(seen == 0 && bios_ticks >= 45, "mode 0: no protected-mode dispatch, BIOS ticks +%u", bios_ticks);
  HwBridgeSetIrqMode(0, 1);

  // IRQ 1: a byte placed in the keyboard controller interrupts the next BIOS call; it is counted,
  // acknowledged, and left for the protected-mode driver.
  HwBridgeSetIrqMode(1, 1);
  g_replayed[1] = 0;
  const uint32_t kbd_before = g_irq_count[1];
  // The BIOS keyboard buffer's head and tail are adjacent words, read here in one access. If the
  // BIOS handler had consumed the key, the tail would have moved.
  const uint16_t head = static_cast<uint16_t>(Bda32(0x41A)), tail = static_cast<uint16_t>(Bda32(0x41A) >> 16);
  // With interrupts off, the key cannot reach the protected-mode stub first; it stays pending
  // until the BIOS call lets it in.
  uint32_t saved = HwSaveDisableInterrupts();
  while (PortRead8(0x64) & 2) {
  }
  // Command 0xD2 makes the controller present the next data byte as if the keyboard had sent it.
  // Status bit 1 must be clear before each write, and bit 0 shows that the byte is ready to be
  // read.
  PortWrite8(0x64, 0xD2);
  while (PortRead8(0x64) & 2) {
  }
  PortWrite8(0x60, 0x1E);
  while (!(PortRead8(0x64) & 1)) {
  }
  RealModeRegs k{};
  RealModeInt(0x12, &k, &k);
  // Status has to be read before the data port, because reading the scan code empties the output
  // buffer and clears bit 0.
  const uint8_t status = PortRead8(0x64);
  const uint8_t code = PortRead8(0x60);
  HwRestoreInterrupts(saved);
  const uint16_t head2 = static_cast<uint16_t>(Bda32(0x41A)), tail2 = static_cast<uint16_t>(Bda32(0x41A) >> 16);
  Check(g_replayed[1] == 1 && g_irq_count[1] == kbd_before + 1 && (status & 1) && code == 0x1E && head == head2 &&
            tail == tail2,
        "IRQ 1 during a BIOS call: counted %u, scan code %x still in the controller, BIOS buffer untouched",
        g_replayed[1], code);

  // The hand-over of IRQ 5 to the BIOS: INT 85h runs the forwarder and the bridge's IRQ 5 handler.
  HwBridgeSetIrqMode(5, 1);
  g_replayed[5] = 0;
  RealModeRegs h{};
  RealModeInt(0x85, &h, &h);
  HwBridgeSetIrqMode(5, 0);
  Check(g_replayed[5] == 1, "INT 85h passes the forwarder and the IRQ 5 handler (counted %u)", g_replayed[5]);
  Check(HwBridgeGetPending(16) == 0, "no pending count for IRQ 16");
}

// Many calls while interrupts keep arriving in both counted and delivered modes.
void TestStress() {
  constexpr uint32_t kCalls = 5000;
  HwBridgeSetIrqMode(0, 2);
  const uint32_t start = g_irq_count[0];
  bool ok = true;
  for (uint32_t i = 0; i < kCalls; ++i) {
    // Halfway through, IRQ 0 changes from delivered to counted without a pause. Both paths add to
    // g_irq_count, so the tick total covers the whole run.
    if (i == kCalls / 2) HwBridgeSetIrqMode(0, 1);
    RealModeRegs r{};
    r.ebx = i;
    RealModeInt(0x12, &r, &r);
    // The loop index in EBX differs on every call, so a block left over from the previous call
    // would be noticed. The memory size must be exactly 639 here, stricter than the range accepted
    // earlier.
    ok = ok && (r.eax & 0xFFFF) == 639 && r.ebx == i;
  }
  const uint32_t ticks = g_irq_count[0] - start;
  // A tick is 10000 microseconds, so 50 ticks over 5000 calls would print 100 us each.
  Check(ok, "%u INT 12h calls in %u ticks (%u us each)", kCalls, ticks, ticks * 10000 / kCalls);

  HwBridgeSetIrqMode(8, 2);
  const uint32_t rtc = g_irq_count[8];
  RealModeRegs w;
  Wait15(500000, &w);
  HwBridgeSetIrqMode(8, 0);
  const uint32_t delivered = g_irq_count[8] - rtc;
  Check(!(w.flags & kFlagsCarry) && delivered >= 450 && delivered <= 560 && g_irq_last_cs[8] == 0x28,
        "mode 2 on the slave: %u IRQ 8 delivered during a 0.5 s wait", delivered);
}

void TestPaging() {
  for (uint32_t i = 0; i < 1024; ++i) g_page_directory[i] = 0;
  // Two entries map the first 8 MiB onto themselves, which takes in the bridge, the transfer
  // buffer and the image at 1 MB. Identity mapping lets execution continue across the moment
  // paging is switched on or off.
  g_page_directory[0] = 0x00000083;  // 4 MiB pages, identity, present + writable
  g_page_directory[1] = 0x00400083;
  // Large pages have to be enabled in CR4 and the directory set in CR3 before the paging bit goes
  // on; otherwise the entries would be taken for pointers to page tables.
  asm volatile("movl %%cr4, %%eax\n\torl $0x10, %%eax\n\tmovl %%eax, %%cr4" : : : "eax", "memory");
  asm volatile("movl %0, %%cr3" : : "r"(g_page_directory) : "memory");
  asm volatile("movl %%cr0, %%eax\n\torl $0x80000000, %%eax\n\tmovl %%eax, %%cr0" : : : "eax", "memory");
  const uint32_t cr0 = HwReadCr0(), cr3 = HwReadCr3();
  RealModeRegs r{};
  RealModeInt(0x12, &r, &r);
  const bool ok = HwReadCr0() == cr0 && HwReadCr3() == cr3 && (r.eax & 0xFFFF) >= 600;
  asm volatile("movl %%cr0, %%eax\n\tandl $0x7FFFFFFF, %%eax\n\tmovl %%eax, %%cr0" : : : "eax", "memory");
  Check(ok && (cr0 & 0x80000000), "paging on: INT 12h = %u KB, CR0 %x and CR3 %x restored", r.eax & 0xFFFF, cr0,
        cr3);
}
}  // namespace

void ExceptionEntry(ExceptionFrame* frame) {
  g_frame = *frame;
  g_frame_address = reinterpret_cast<uint32_t>(frame);
  ++g_exception_count;
  const uint32_t eip = frame->eip;
  if (eip == reinterpret_cast<uint32_t>(ud2_site) || eip == reinterpret_cast<uint32_t>(gp_site)) {
    // Changing the frame itself moves the resume address; without it the same instruction would
    // fault again without end.
    frame->eip = eip + 2;  // both test instructions are two bytes long
    return;
  }
  Check(false, "unexpected exception %u at %x:%x error %x", frame->vector, frame->cs, eip, frame->error_code);
  Exit();
}

void IrqEntry(uint32_t irq, uint32_t* entry) {
  ++g_irq_count[irq];
  // The entry pointer addresses what the processor pushed: EIP at 0, CS at 1, EFLAGS at 2.
  g_irq_last_cs[irq] = entry[1];
  if (irq == 0 && !g_entry_checked && entry[1] == 0x08) {
    g_entry_checked = true;
    // pushad: EDI ESI EBP ESP EBX EDX ECX EAX, the saved ESP being the entry pointer itself.
    g_entry_ok = (entry[2] & kFlagsIf) && entry[-5] == reinterpret_cast<uint32_t>(entry) && entry[0] > 0x100000;
  }
  // Interrupts from the second controller pass through the first, so IRQ 8 and up need an
  // end-of-interrupt at both. Without it the controller would hold back further interrupts of that
  // line.
  if (irq >= 8) PortWrite8(0xA0, 0x20);
  PortWrite8(0x20, 0x20);
}

void LoaderStart(const BootInfo* info) {
  SerialInit();
  Print("pc platform test\n");
  const char* cmdline = reinterpret_cast<const char*>(info->reserved);
  TestEntryAndHeader(info);
  BuildGdt();
  for (uint32_t v = 0; v < 20; ++v) {
    // A zero stub address means the vector has none; its gate stays all zero and so not present.
    if (HwExceptionStub(v)) SetGate(v, HwExceptionStub(v));
  }
  HwLoadIdt(g_idt, sizeof(g_idt) - 1);
  Check(HwExceptionStub(2) == 0 && HwExceptionStub(15) == 0 && HwExceptionStub(20) == 0 && HwIrqStub(16) == 0,
        "no stubs for vectors 2, 15, 20 and IRQ 16");
  if (HasWord(cmdline, " reset")) {
    Print("calling HwResetCpu\n");
    HwResetCpu();
  }
  TestExceptions();
  PicInit();
  TestBridgeInstall();
  TestTicks();
  TestRealModeCalls();
  TestIrqModes();
  TestStress();
  TestPaging();
  HwFinit();
  Exit();
}
