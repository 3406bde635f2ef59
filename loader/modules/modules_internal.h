// Shared between the files of the module loader.
#pragma once
#include <stdint.h>
#include "loader/modules/modules.h"

// The one image reader: the decompressed image, front to back.
struct ImageReader;
// Null with the last error set: 37 (no name, or a reader already open), the FAT layer's code, 41 (no
// module container) or 43 (the decompressor cannot start).
ImageReader* ImageReaderOpen(const char* name, const LoadOptions* options);
// True with *count bytes produced (fewer than n only where the stream ends); false with error 43.
bool ImageReaderRead(ImageReader* reader, void* destination, uint32_t n, uint32_t* count);
// True when n bytes were read and discarded; a decompression error leaves 43 set.
bool ImageReaderSkip(ImageReader* reader, uint32_t n);
uint32_t ReaderPosition(const ImageReader* reader);
const char* ImageReaderVersion(const ImageReader* reader);
void ImageReaderClose(ImageReader* reader);
bool ImageReaderBusy();

// The module table's slot handling, for PeLdr_Load.
ModuleRecord* TakeFreeSlot();
void ReturnFreeSlot(ModuleRecord* slot);
void AddLoadedModule(ModuleRecord* slot);

// Export lookup by binary search over the name table. 0 when the name is not exported; *bad is set
// when the export directory or its tables do not lie inside the image.
uint32_t FindExport(const ModuleRecord* module, const char* name, bool* bad);

// Relocates the image (image_size bytes at actual) from its preferred base to where it is, by the
// base-relocation directory of size bytes at rva.
bool ApplyRelocations(uint8_t* actual, uint32_t image_size, uint32_t rva, uint32_t size, uint32_t preferred);
// Binds the imports of the image of record (already filled) against the loaded modules, by the
// import directory of size bytes at rva.
bool BindImports(ModuleRecord* record, uint32_t rva, uint32_t size);

// Records the string tables of a ".rsrc" section (section_rva, section_size within the image).
void RecordStringTables(ModuleRecord* module, uint8_t* image, uint32_t image_size, uint32_t section_rva,
                        uint32_t section_size);
void FreeStringTables(ModuleRecord* module);

// Little-endian reads from image bytes that may be unaligned.
inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// True when [offset, offset + length) lies inside a region of size bytes.
inline bool InRange(uint32_t offset, uint32_t length, uint32_t size) {
  return offset <= size && length <= size - offset;
}
