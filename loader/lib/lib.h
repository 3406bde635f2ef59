// Small freestanding helpers shared by every subsystem (the pc build has no C library).
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef HALDRUNE_PC
extern "C" {
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);
}
#else
#include <string.h>
#endif

// Copies at most size - 1 characters and always terminates (size 0 writes nothing).
void StrCopyBounded(char* dst, const char* src, size_t size);
// ASCII case-insensitive comparison, as used for module, section and key names.
int StrCaseCompare(const char* a, const char* b);
char AsciiLower(char c);

// The loader's generator: a linear congruential sequence from state 1, 15 bits per draw.
void RandomSeed(uint32_t seed);
uint32_t RandomNext();
