// The log ring: system names, entry allocation in the 102400-byte ring, and DCon_Log.
#include "loader/console/console.h"
#include "loader/base/lib.h"
#include "loader/log/log_internal.h"
#include "loader/memory/memory.h"
#include "loader/time/timezone.h"

namespace {
constexpr uint32_t kModuleListMax = 511;
constexpr uint32_t kStackWords = 256;
constexpr uint32_t kLostTextSize = 84;

uint8_t* g_ring = nullptr;
DConList g_list;
uint32_t g_lost = 0;
char g_names[DCON_NAME_SLOTS][DCON_NAME_LENGTH + 1];
uint32_t g_name_count = 0;
DConModuleListFn g_module_list = nullptr;
DConStackDumpFn g_stack_dump = nullptr;
char g_time_text[DCON_TIME_TEXT + 1];
char g_context[kModuleListMax + 1];

struct {
  DConEntry entry;
  char text[kLostTextSize];
} g_lost_entry;

uint8_t* TextEnd(DConEntry* e) { return reinterpret_cast<uint8_t*>(EntryText(e)) + e->length; }

uint8_t* Align4(uint8_t* p) {
  return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + 3) & ~static_cast<uintptr_t>(3));
}

void Unlink(DConEntry* e) {
  if (e->previous) e->previous->next = e->next;
  else g_list.head = e->next;
  if (e->next) e->next->previous = e->previous;
  else g_list.tail = e->previous;
  e->next = e->previous = nullptr;
  e->owner = nullptr;
  --g_list.count;
}

void DropOldest() {
  DConEntry* e = g_list.head;
  Unlink(e);
  ReadersForget(e);
  e->references = 0;
  ++g_lost;
}

// An entry with room for at least `request` bytes of text, granted the whole free gap at the place
// after the newest entry; the oldest entries make way when the gap is too small.
DConEntry* AllocateEntry(uint32_t request) {
  if (request >= DCON_RING_SIZE) return nullptr;
  if (request < DCON_MIN_REQUEST) request = DCON_MIN_REQUEST;
  const uint32_t need = sizeof(DConEntry) + request;
  if (need > DCON_RING_SIZE) return nullptr;
  uint8_t* const base = g_ring;
  uint8_t* const end = g_ring + DCON_RING_SIZE;
  uint8_t* place = g_list.tail ? Align4(TextEnd(g_list.tail)) : base;
  uint8_t* limit;
  for (;;) {
    uint8_t* oldest = reinterpret_cast<uint8_t*>(g_list.head);
    if (!oldest || place > oldest) {
      // Everything held lies below the place: the gap runs to the end of the ring, and once that is
      // too small, from the start of the ring to the oldest entry.
      limit = end;
      if (place <= end && static_cast<uint32_t>(end - place) >= need) break;
      if (place != base) {
        place = base;
        continue;
      }
    } else {
      limit = oldest;
      if (static_cast<uint32_t>(oldest - place) >= need) break;
    }
    DropOldest();
  }
  DConEntry* e = reinterpret_cast<DConEntry*>(place);
  *e = DConEntry{};
  e->length = static_cast<uint32_t>(limit - place) - sizeof(DConEntry);
  return e;
}

uint32_t TrimmedLength(const char* text, uint32_t n) {
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) --n;
  return n;
}
}  // namespace

bool DConInit() {
  g_list = DConList{};
  g_lost = 0;
  for (auto& name : g_names) name[0] = '\0';
  g_name_count = 1;
  ReadersInit();
  g_ring = static_cast<uint8_t*>(PoolAlloc(KernelPool(), DCON_RING_SIZE));
  if (!g_ring) return false;
  SaveInit();
  return true;
}

bool DConReady() { return g_ring != nullptr; }

void DConSetContextSources(DConModuleListFn module_list, DConStackDumpFn stack_dump) {
  g_module_list = module_list;
  g_stack_dump = stack_dump;
}

DConList& LogList() { return g_list; }
uint32_t& LogLostCount() { return g_lost; }

const char* LogSystemName(uint32_t index) { return index < g_name_count ? g_names[index] : g_names[0]; }

const char* LogTimeText(const ClockTime& t) {
  FormatBuffer(g_time_text, sizeof(g_time_text), "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
               t.minute, t.second);
  return g_time_text;
}

DConEntry* LogLostEntry() {
  DConEntry& e = g_lost_entry.entry;
  e.next = e.previous = nullptr;
  e.owner = nullptr;
  e.system = 0;
  e.importance = 0;
  ClockNow(&e.time);
  int n = FormatBuffer(g_lost_entry.text, kLostTextSize, "dcon messages (%lu) were lost due to buffer exhaustion\r\n",
                       static_cast<unsigned long>(g_lost));
  e.length = static_cast<uint32_t>(n < static_cast<int>(kLostTextSize) ? n : kLostTextSize - 1) + 1;
  return &e;
}

void LogEmpty() {
  while (g_list.head) Unlink(g_list.head);
  ReadersForget(nullptr);
}

uint32_t DCon_RegisterSysName(const char* name) {
  if (!g_ring || !name) return 0;
  // Compared as stored (cut to 15 characters), so a long name registered on every module start
  // finds its slot again instead of using up the table.
  char cut[DCON_NAME_LENGTH + 1];
  StrCopyBounded(cut, name, sizeof(cut));
  for (uint32_t i = 0; i < g_name_count; ++i) {
    if (StrCaseCompare(g_names[i], cut) == 0) return i;
  }
  if (g_name_count >= DCON_NAME_SLOTS) return 0;
  StrCopyBounded(g_names[g_name_count], cut, sizeof(g_names[0]));
  return g_name_count++;
}

DConEntry* DCon_Log(uint32_t system, uint32_t importance, uint32_t flags, const char* text) {
  if (!g_ring) return nullptr;
  if (!text) text = "(null)";  // what "%s" makes of it
  const char* modules = "";
  const char* stack = "";
  if (flags & 1) {
    // The 256 words above this call's four arguments (return address and saved frame below them).
    uint32_t args_end = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_frame_address(0))) + 8 + 16;
    if (g_stack_dump) {
      const char* dump = g_stack_dump(args_end, 1, kStackWords);
      if (dump) stack = dump;
    }
    g_context[0] = '\0';
    if (g_module_list) g_module_list(g_context, sizeof(g_context));
    g_context[kModuleListMax] = '\0';
    g_context[TrimmedLength(g_context, static_cast<uint32_t>(strlen(g_context)))] = '\0';
    modules = g_context;
  }
  const uint32_t text_length = static_cast<uint32_t>(strlen(text));
  const uint32_t modules_length = static_cast<uint32_t>(strlen(modules));
  const uint32_t stack_length = static_cast<uint32_t>(strlen(stack));
  uint64_t total = text_length;
  if (flags & 1) total += 2 + modules_length + stack_length;
  if (total + 1 >= DCON_RING_SIZE) return nullptr;
  // One allocation big enough for all of it: the stored text is the text verbatim and the context.
  DConEntry* e = AllocateEntry(static_cast<uint32_t>(total) + 1);
  if (!e) return nullptr;
  char* out = EntryText(e);
  memcpy(out, text, text_length);
  uint32_t n = text_length;
  if (flags & 1) {
    out[n++] = '\r';
    out[n++] = '\n';
    memcpy(out + n, modules, modules_length);
    n += modules_length;
    memcpy(out + n, stack, stack_length);
    n += stack_length;
  }
  n = TrimmedLength(out, n);
  out[n] = '\0';
  e->length = n + 1;
  e->system = system < g_name_count ? system : 0;
  e->importance = importance;
  ClockNow(&e->time);
  e->owner = &g_list;
  e->previous = g_list.tail;
  if (g_list.tail) g_list.tail->next = e;
  else g_list.head = e;
  g_list.tail = e;
  ++g_list.count;
  return e;
}
