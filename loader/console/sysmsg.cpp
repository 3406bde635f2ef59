// The system message log: timestamped start-up and storage messages that modules can read.
#include "loader/console/console.h"
#include "loader/base/errors.h"
#include "loader/platform/platform.h"

namespace {

// The last two bytes are never text: a full log is 65534 characters and a terminator.
constexpr uint32_t kCopyLimit = 0xFFFF;
constexpr uint32_t kLineEndLimit = 0xFFFC;
constexpr uint32_t kFullPosition = 0xFFFE;

char g_log[SYSMSG_LOG_SIZE];
uint32_t g_log_position;
char g_line[SYSMSG_LINE_SIZE];

bool MessageTime(ClockTime* time) {
  if (!ClockIsSet()) {
    // A clock that cannot be read must not change the last error: logging never does.
    uint32_t saved = GetLastError();
    bool ok = RtcRead(time);
    SetLastError(saved);
    return ok;
  }
  const ClockTime* now = GetUTCTime();
  if (now == nullptr) return false;
  *time = *now;
  return true;
}

}  // namespace

void SysMsgV(const char* format, va_list args) {
  if (format == nullptr || format[0] == 0) return;
  int length = 0;
  ClockTime time;
  if (MessageTime(&time)) {
    AppendBuffer(g_line, sizeof(g_line), &length, "%04u-%02u-%02u %02u:%02u:%02u ", time.year,
                 time.month, time.day, time.hour, time.minute, time.second);
  }
  FormatBufferV(g_line + length, static_cast<int>(sizeof(g_line)) - length, format, args);

  uint32_t pos = g_log_position;
  bool line_ended = false;
  for (const char* s = g_line; *s && pos < kCopyLimit; ++s) {
    uint8_t c = static_cast<uint8_t>(*s);
    if (c == '\r' || c == '\n') {
      line_ended = true;
    } else if (c > 0x20) {
      line_ended = false;
    }
    g_log[pos++] = *s;
  }
  if (!line_ended && pos <= kLineEndLimit) {
    g_log[pos++] = '\r';
    g_log[pos++] = '\n';
  }
  if (pos >= kCopyLimit) pos = kFullPosition;
  g_log[pos] = 0;
  g_log_position = pos;
}

void SysMsg(const char* format, ...) {
  va_list args;
  va_start(args, format);
  SysMsgV(format, args);
  va_end(args);
}

extern "C" char* SysMsg_GetBuffer() { return g_log; }
