// The loader's factory archive: unpacking a tar archive into the root directory of the boot volume,
// and the factory reset that deletes the unit's state files and unpacks factory.def over them.
#pragma once
#include <stdint.h>

// Unpacks the regular members of archive (on the default drive) into the root directory. names is a
// null-terminated list of member names (compared without regard to ASCII case); null or an empty list
// takes every regular member. destination is accepted for the boot menu's calling convention and not
// used. True when the archive was read to its end without error and, with a list, when every listed
// name was extracted. Each member is written to a temporary file first and renamed into place, so a
// failed member never leaves a half-written file under its name.
bool ExtractArchive(const char* archive, const char* destination, const char* const* names);

// Deletes the configuration and state files, then unpacks every member of archive.
bool FactoryReset(const char* archive);

// The name of the file a member is written to before it is renamed; no member may have it.
#define ARCHIVE_TEMP_NAME "extract.tmp"
