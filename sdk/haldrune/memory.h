/* Memory: the user pool (everything a module allocates is released when it ends). */
#ifndef HALDRUNE_SDK_MEMORY_H
#define HALDRUNE_SDK_MEMORY_H

#include "base.h"

HALDRUNE_BEGIN_DECLS

void* MallocHigh(uint32_t size);
void* CallocHigh(uint32_t count, uint32_t size);
void* ReallocHigh(void* block, uint32_t size);
void FreeHigh(void* block);
uint32_t _msize(void* block);
uint32_t GetFreeMemoryHigh(void);
uint32_t GetLargestFreeMemoryHigh(void);
uint32_t GetPhysicalMemorySize(void);
/* 1 when every word of the user and kernel pool regions holds the test patterns; otherwise 0
 * with the address of the first failing word in *failing_word. */
int TestHighMem(uint32_t* failing_word);
uint32_t ProtectHigh(void);
uint32_t UnProtectHigh(void);
void* HWM_GetApi(void);

HALDRUNE_END_DECLS

#endif
