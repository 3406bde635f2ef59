/* Diagnostic log: entries survive restarts in dcon.bin. A reader key comes from DCon_Open. */
#ifndef HALDRUNE_SDK_LOG_H
#define HALDRUNE_SDK_LOG_H

#include "base.h"

HALDRUNE_BEGIN_DECLS

typedef struct DConEntry DConEntry;
uint32_t DCon_RegisterSysName(const char* name);
DConEntry* DCon_Log(uint32_t system, uint32_t importance, uint32_t flags, const char* text);
void DCon_Flush(uint32_t force);
void DCon_WipeAll(void);
uint32_t DCon_Open(void);
int DCon_GetEntry(uint32_t key, char* buffer, uint32_t size);
uint32_t DCon_GetEntrySize(uint32_t key);
uint32_t DCon_GetEntryImportance(uint32_t key);
int DCon_NextEntry(uint32_t key);
void DCon_Close(uint32_t key);

HALDRUNE_END_DECLS

#endif
