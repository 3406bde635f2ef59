/* Checks what the boot stub handed over and reports it on COM1 in one line,
 * "STUB-OK drive=0x80 load=0x100000 loaded=... reserved=0 file=... name=StubTest.lmd esp=...",
 * or "STUB-FAIL <what> <value>". The pad is a generated sequence: a cluster read out of order or
 * not at all shows as a mismatch. */
#include <stdint.h>

#define PAD_WORDS (PAD_BYTES / 4)   /* PAD_BYTES, SEED, BSS_BYTES come from the test */

struct descriptor { uint32_t base, size, entry_rva, dirs[32]; char name[64]; };
struct bootinfo { uint32_t load_address, loaded_size, reserved; struct descriptor loader; uint32_t drive; };

extern const struct descriptor descriptor;
extern const uint32_t pad[];
extern char __file_end[];
__attribute__((used)) static uint8_t bss_area[BSS_BYTES]; /* memory_size reaches past the file */

static void out8(uint16_t port, uint8_t v) { __asm__ volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
static uint8_t in8(uint16_t port) { uint8_t v; __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port)); return v; }

static void putc_(char c) {
  while (!(in8(0x3fd) & 0x20)) {}
  out8(0x3f8, (uint8_t)c);
}
static void puts_(const char *s) { while (*s) putc_(*s++); }
static void puthex(uint32_t v) {
  puts_("0x");
  int started = 0;
  for (int shift = 28; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 15;
    if (d || started || shift == 0) { putc_("0123456789abcdef"[d]); started = 1; }
  }
}
static void fail(const char *why, uint32_t value) {
  puts_("STUB-FAIL ");
  puts_(why);
  putc_(' ');
  puthex(value);
  puts_("\r\n");
  out8(0xf4, 0x11);   /* isa-debug-exit */
}

struct state { uint32_t esp, cr0, cs, ss, gs, fs, es, ds; };

void payload_main(struct state st) {
  const struct bootinfo *bi = (const struct bootinfo *)(st.esp + 4);
  uint32_t file_size = (uint32_t)(__file_end - (char *)0x100000);
  if (!(st.cr0 & 1)) return fail("real-mode", st.cr0);
  st.cs &= 0xffff, st.ss &= 0xffff, st.gs &= 0xffff, st.fs &= 0xffff, st.es &= 0xffff, st.ds &= 0xffff;
  if (st.cs != 0x08) return fail("cs", st.cs);
  if (st.ds != 0x10 || st.es != 0x10 || st.fs != 0x10 || st.gs != 0x10 || st.ss != 0x10)
    return fail("data-selectors", st.ds | st.es << 8 | st.fs << 16 | st.gs << 24);
  if (st.esp >= 0x7c00 || st.esp < 0x500) return fail("stack", st.esp);
  /* A20: an address in .bss and its alias 1 MB lower must be different memory. */
  uintptr_t probe = (uintptr_t)bss_area;
  volatile uint32_t *high = (volatile uint32_t *)probe, *low = (volatile uint32_t *)(probe - 0x100000);
  uint32_t keep = *low;
  *high = ~keep;
  if (*low != keep) return fail("a20", keep);
  uint32_t x = SEED;
  for (uint32_t i = 0; i < PAD_WORDS; i++) {
    x = x * 1103515245u + 12345u;
    if (pad[i] != x) return fail("pad-word", i);
  }
  const uint8_t *a = (const uint8_t *)&bi->loader, *b = (const uint8_t *)&descriptor;
  for (unsigned i = 0; i < sizeof(struct descriptor); i++)
    if (a[i] != b[i]) return fail("descriptor-byte", i);
  puts_("STUB-OK drive=");
  puthex(bi->drive);
  puts_(" load=");
  puthex(bi->load_address);
  puts_(" loaded=");
  puthex(bi->loaded_size);
  puts_(" reserved=");
  puthex(bi->reserved);
  puts_(" file=");
  puthex(file_size);
  puts_(" name=");
  puts_(bi->loader.name);
  puts_(" esp=");
  puthex(st.esp);
  puts_("\r\n");
  out8(0xf4, 0x10);   /* isa-debug-exit */
}
