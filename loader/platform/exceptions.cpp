// Exception gates, and handing an exception to the report the boot layer registered.
#include "loader/platform/platform.h"

namespace {
// Vectors 2 (NMI) and 15 get no gate.
constexpr uint8_t kExceptionVectors[] = {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19};
constexpr uint16_t kInterruptGate = 0x8E00;
ExceptionReportHook g_report = nullptr;
FatalTextHook g_fatal_text = nullptr;
}  // namespace

void ExceptionGatesInstall() {
  for (uint8_t v : kExceptionVectors) IdtSetGate(v, HwExceptionStub(v), kInterruptGate);
}

void SetExceptionReportHook(ExceptionReportHook hook) { g_report = hook; }
void SetFatalTextHook(FatalTextHook hook) { g_fatal_text = hook; }

void RaiseExceptionReport(const ExceptionFrame* frame) {
  if (g_report) g_report(frame);
  HwResetCpu();
}

void ExceptionEntry(ExceptionFrame* frame) { RaiseExceptionReport(frame); }

void FatalError(const char* text) {
  if (g_fatal_text) {
    g_fatal_text("Fatal error: ");
    g_fatal_text(text);
  }
  for (;;) HwHalt();
}
