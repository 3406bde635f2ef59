// The start-up factory reset: the unit's configuration and state files go, factory.def comes back.
#include "loader/archive/archive.h"
#include "loader/storage/storage.h"

namespace {
const char* const kStateFiles[] = {
    "fwcore.cfg", "fwcore_n.cfg", "certdb.dat", "certdb_n.dat", "passwd",      "webauth.tar",
    "brevon.cfg", "brevon_n.cfg", "lease.dat",  "lease.tmp",    "dhcpserv.dat", "dhcprely.dat",
    "cluster.cfg", "zonedef.dat", "nodeid.dat", "hacfg.tmp",    "idssigs.dat",
    // What an unfinished save of certdb.dat may leave; the boot menu would take up certdb.new.
    "certdb.cpy", "certdb.new"};
}  // namespace

bool FactoryReset(const char* archive) {
  // A file that is missing or cannot be deleted does not stop the reset.
  for (const char* name : kStateFiles) FAT_Delete(FAT_DEFAULT_DRIVE, name);
  return ExtractArchive(archive, "", nullptr);
}
