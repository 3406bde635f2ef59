/* Errors, handles, the loader's settings and version. Included by every other family header. */
#ifndef HALDRUNE_SDK_BASE_H
#define HALDRUNE_SDK_BASE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define HALDRUNE_BEGIN_DECLS extern "C" {
#define HALDRUNE_END_DECLS }
#define HALDRUNE_NORETURN [[noreturn]]
#else
#define HALDRUNE_BEGIN_DECLS
#define HALDRUNE_END_DECLS
#define HALDRUNE_NORETURN __attribute__((noreturn))
#endif

/* Data is imported through the import address table only when the compiler is told so. */
#ifdef _WIN32
#define HALDRUNE_IMPORTED_DATA __declspec(dllimport)
#else
#define HALDRUNE_IMPORTED_DATA
#endif

HALDRUNE_BEGIN_DECLS

/* Every handle (file, search, disk enumeration, IRQ registration, module, window, file watch)
 * starts with this header; modules treat handles as opaque. */
typedef struct HandleHeader HandleHeader;

uint32_t GetLastError(void);
uint32_t SetLastError(uint32_t code);
char* ErrorCodeToStr(char* buffer, uint32_t size, uint32_t code);
int CloseHandle(HandleHeader* handle);

uint32_t GetFirewallLoaderVersion(void); /* 0x02000C00 for 2.00.12 */
int Settings_IsFirewallTypeSoftware(void);
const char* GetDefaultShell(void);

HALDRUNE_END_DECLS

#endif
