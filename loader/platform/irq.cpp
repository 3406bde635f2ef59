// IRQ handler registration, dispatch, storm protection, deferred work and the replay after BIOS calls.
#include "loader/platform/platform.h"
#include "loader/platform/irq_internal.h"
#include "loader/base/errors.h"
#include "loader/base/handles.h"
#include "loader/base/settings.h"
#include "loader/base/lib.h"

namespace {
constexpr uint32_t kIrqLines = 16;
constexpr uint32_t kHandlerRecords = 384;
constexpr uint32_t kStormWindowTicks = 100;
constexpr uint32_t kStormLimit = 100000;
constexpr uint32_t kDeferredItems = 16;
constexpr uint16_t kInterruptGate = 0x8E00;

struct IrqHandler;
struct IrqChain { IrqHandler* first; IrqHandler* last; };

struct IrqHandler {
  HandleHeader header;
  uint32_t active;
  uint32_t context;
  IrqHandlerFn handler;
  uint16_t irq;
  IrqHandler* next;
  IrqHandler* prev;
  IrqChain* chain;  // null while stopped
};

struct IrqLine {
  uint32_t shared;
  IrqChain chain;
  uint32_t handler_count;
  uint32_t occurrences;
  uint32_t window_start;
  uint32_t window_count;
};

struct DeferredItem { DeferredFn fn; uint32_t argument; DeferredItem* next; };

IrqLine g_lines[kIrqLines];
IrqHandler g_handlers[kHandlerRecords];
uint32_t* g_entry_pointer = nullptr;
int32_t g_current_irq = -1;
bool g_in_deferred = false;
bool g_in_real_mode_call = false;

DeferredItem g_items[kDeferredItems];
DeferredItem* g_free_items = nullptr;
DeferredItem* g_pending_items = nullptr;

uint32_t IrqVector(uint32_t irq) { return irq < 8 ? 0x80 + irq : 0x70 + irq - 8; }

IrqHandler* AsIrqHandler(HandleHeader* h) {
  if (!h || h->kind != HANDLE_IRQ) return nullptr;
  IrqHandler* r = reinterpret_cast<IrqHandler*>(h);
  if (r < g_handlers || r >= g_handlers + kHandlerRecords) return nullptr;
  return r;
}

void AppendToChain(IrqHandler* r) {
  IrqLine& line = g_lines[r->irq];
  r->chain = &line.chain;
  r->next = nullptr;
  r->prev = line.chain.last;
  if (line.chain.last) line.chain.last->next = r; else line.chain.first = r;
  line.chain.last = r;
  ++line.handler_count;
}

void RemoveFromChain(IrqHandler* r) {
  if (!r->chain) return;
  IrqLine& line = g_lines[r->irq];
  if (r->prev) r->prev->next = r->next; else line.chain.first = r->next;
  if (r->next) r->next->prev = r->prev; else line.chain.last = r->prev;
  r->next = r->prev = nullptr;
  r->chain = nullptr;
  --line.handler_count;
}

void RunDeferredWork() {
  for (;;) {
    HwDisableInterrupts();
    DeferredItem* item = g_pending_items;
    if (!item) return;
    g_pending_items = item->next;
    HwEnableInterrupts();
    item->fn(item->argument);
    HwDisableInterrupts();
    item->next = g_free_items;
    g_free_items = item;
    HwEnableInterrupts();
  }
}

void ReportStorm(uint32_t irq) {
  ExceptionFrame f{};
  f.vector = IRQ_STORM_VECTOR;
  f.error_code = irq;
  if (g_entry_pointer) {
    f.eip = g_entry_pointer[0];
    f.cs = g_entry_pointer[1];
    f.eflags = g_entry_pointer[2];
    // pushad order below the entry pointer: EAX at -1 down to EDI at -8.
    const uint32_t* r = g_entry_pointer - 8;
    f.edi = r[0]; f.esi = r[1]; f.ebp = r[2]; f.esp = r[3];
    f.ebx = r[4]; f.edx = r[5]; f.ecx = r[6]; f.eax = r[7];
  }
  RaiseExceptionReport(&f);
}
}  // namespace

void IrqLayerInit() {
  memset(g_lines, 0, sizeof(g_lines));
  memset(g_handlers, 0, sizeof(g_handlers));
  g_entry_pointer = nullptr;
  g_current_irq = -1;
  for (uint32_t n = 0; n < kIrqLines; ++n) {
    IdtSetGate(IrqVector(n), HwIrqStub(n), kInterruptGate);
    PicUnmask(n);
    HwBridgeHookIrq(n);
    HwBridgeSetIrqMode(n, 0);
  }
}

void DeferredWorkInit() {
  g_pending_items = nullptr;
  g_free_items = nullptr;
  for (uint32_t i = 0; i < kDeferredItems; ++i) {
    g_items[i].next = g_free_items;
    g_free_items = &g_items[i];
  }
}

int QueueDeferredWork(DeferredFn fn, uint32_t argument) {
  uint32_t saved = HwSaveDisableInterrupts();
  DeferredItem* item = g_free_items;
  if (item) {
    g_free_items = item->next;
    item->fn = fn;
    item->argument = argument;
    item->next = g_pending_items;
    g_pending_items = item;
  }
  HwRestoreInterrupts(saved);
  return item ? 1 : 0;
}

void IrqDispatch(uint32_t irq, bool hardware) {
  g_current_irq = hardware ? static_cast<int32_t>(irq) : -1;
  IrqLine& line = g_lines[irq];
  ++line.occurrences;
  if (irq != 0) {
    uint32_t ticks = g_lines[0].occurrences;
    if (ticks > line.window_start + kStormWindowTicks) {
      line.window_start = ticks;
      line.window_count = 0;
    } else if (++line.window_count > kStormLimit) {
      PicMask(irq);
      ReportStorm(irq);  // the loader's own storm restarts the machine from there
    }
  }
  for (IrqHandler* h = line.chain.first; h;) {
    IrqHandler* next = h->next;
    int own = h->handler(h->context);
    if (!line.shared || own == 1) break;
    h = next;
  }
  if (!hardware) return;
  if (irq == 5 && LoaderConfig().model_id == 23) {
    // This board's BIOS must see IRQ 5 itself; its handler acknowledges the line. During a BIOS call
    // the bridge hands the interrupt to the BIOS after us, and a nested call would clobber the bridge.
    if (!g_in_real_mode_call) {
      RealModeRegs regs{};
      RealModeInt(0x85, &regs, &regs);
    }
  } else {
    PicEndOfInterrupt(irq);
  }
}

void IrqEntry(uint32_t irq, uint32_t* entry) {
  uint32_t* outer = g_entry_pointer;
  g_entry_pointer = entry;
  IrqDispatch(irq, true);
  if (!g_in_deferred && !g_in_real_mode_call) {
    g_in_deferred = true;
    RunDeferredWork();
    HwDisableInterrupts();
    g_in_deferred = false;
  }
  g_entry_pointer = outer;
}

void IrqReplay() {
  for (uint32_t n = 0; n < kIrqLines; ++n) {
    uint32_t pending = HwBridgeGetPending(n);
    for (uint32_t i = 0; i < pending; ++i) IrqDispatch(n, false);
    if (pending) HwBridgeResetPending(n);
  }
}

void SetRealModeCallFlag(bool on) { g_in_real_mode_call = on; }
bool InRealModeCall() { return g_in_real_mode_call; }
uint32_t IrqOccurrences(uint32_t irq) { return irq < kIrqLines ? g_lines[irq].occurrences : 0; }
int32_t IrqCurrent() { return g_current_irq; }
uint32_t IrqHandlerCount(uint32_t irq) { return irq < kIrqLines ? g_lines[irq].handler_count : 0; }
uint32_t* IrqInterruptEntryPointer() { return g_entry_pointer; }
int32_t IrqInService() { return g_entry_pointer ? g_current_irq : -1; }

uint32_t IrqInterruptedStack() {
  // pushad order below the entry pointer: the saved ESP is the fourth of the eight.
  return g_entry_pointer ? g_entry_pointer[-5] : 0;
}

bool IrqLineHasModuleHandler(uint32_t irq) {
  if (irq >= kIrqLines) return false;
  for (IrqHandler* h = g_lines[irq].chain.first; h; h = h->next)
    if (h->header.module_owned) return true;
  return false;
}

void IrqAbandonDispatch() {
  g_entry_pointer = nullptr;
  g_in_deferred = false;
}

uint32_t IrqHandlerChain(uint32_t irq, IrqChainEntry* out, uint32_t max) {
  uint32_t n = 0;
  if (irq >= kIrqLines) return 0;
  for (IrqHandler* h = g_lines[irq].chain.first; h && n < max; h = h->next, ++n) {
    out[n].handler = reinterpret_cast<uint32_t>(h->handler);
    out[n].context = h->context;
  }
  return n;
}

HandleHeader* IRQ_Register(uint32_t context, uint16_t irq, IrqHandlerFn handler, int shared, int realmode) {
  if (irq >= kIrqLines || !handler) {
    SetLastError(ERR_INVALID_PARAMETER);
    return nullptr;
  }
  IrqLine& line = g_lines[irq];
  if (line.handler_count && (!line.shared || !shared)) {
    SetLastError(ERR_SHARING);
    return nullptr;
  }
  IrqHandler* r = nullptr;
  for (uint32_t i = 0; i < kHandlerRecords && !r; ++i)
    if (!g_handlers[i].handler) r = &g_handlers[i];
  if (!r) {
    SetLastError(ERR_OUT_OF_RESOURCES);
    return nullptr;
  }
  uint32_t saved = HwSaveDisableInterrupts();
  if (line.handler_count == 0) {
    HwBridgeSetIrqMode(irq, realmode ? 2 : 1);
    PicUnmask(irq);
  }
  r->active = 1;
  r->context = context;
  r->handler = handler;
  r->irq = irq;
  line.shared = shared ? 1 : 0;
  AppendToChain(r);
  HwRestoreInterrupts(saved);
  RegisterHandle(&r->header, HANDLE_IRQ, IRQ_Unregister);
  return &r->header;
}

int IRQ_Stop(HandleHeader* handle) {
  IrqHandler* r = AsIrqHandler(handle);
  if (!r || !r->handler) {
    SetLastError(ERR_INVALID_PARAMETER);
    return 0;
  }
  uint32_t saved = HwSaveDisableInterrupts();
  RemoveFromChain(r);
  HwRestoreInterrupts(saved);
  return 1;
}

int IRQ_Resume(HandleHeader* handle) {
  IrqHandler* r = AsIrqHandler(handle);
  if (!r || !r->handler) {
    SetLastError(ERR_INVALID_PARAMETER);
    return 0;
  }
  uint32_t saved = HwSaveDisableInterrupts();
  // Resuming a handler that is still in its chain would link it twice.
  if (!r->chain) AppendToChain(r);
  HwRestoreInterrupts(saved);
  return 1;
}

int IRQ_Unregister(HandleHeader* handle) {
  IrqHandler* r = AsIrqHandler(handle);
  if (!r || !r->handler) {
    SetLastError(ERR_INVALID_PARAMETER);
    return 0;
  }
  uint32_t saved = HwSaveDisableInterrupts();
  r->context = 0;
  r->handler = nullptr;
  r->active = 0;
  RemoveFromChain(r);
  UnlinkHandle(&r->header);
  if (g_lines[r->irq].handler_count == 0) {
    HwBridgeSetIrqMode(r->irq, 0);
    PicMask(r->irq);
  }
  HwRestoreInterrupts(saved);
  return 1;
}

InterruptLocation* IRQ_GetInterruptLocation(InterruptLocation* out) {
  uintptr_t p = reinterpret_cast<uintptr_t>(out);
  if (p < 0x10000 || p > 0xFFFF0000u) {
    SetLastError(ERR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!g_entry_pointer) {
    SetLastError(ERR_CALL_SEQUENCE);
    return nullptr;
  }
  out->eip = g_entry_pointer[0];
  out->cs = g_entry_pointer[1];
  out->eflags = g_entry_pointer[2];
  return out;
}
