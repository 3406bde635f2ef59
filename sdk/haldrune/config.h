/* Settings files (registry text format): open one, read and change keys, close writes it back. */
#ifndef HALDRUNE_SDK_CONFIG_H
#define HALDRUNE_SDK_CONFIG_H

#include "base.h"

HALDRUNE_BEGIN_DECLS

int RegistryOpen(const char* name);
int RegistryGetString(char* buffer, uint32_t size, const char* section, const char* key, const char* default_value);
int32_t RegistryGetLong(const char* section, const char* key, int32_t default_value);
int RegistrySetString(const char* section, const char* key, const char* value);
int RegistrySetLong(const char* section, const char* key, int32_t value);
int RegistryClose(void);

HALDRUNE_END_DECLS

#endif
