// Main menu items 2 and 3 on restricted models: the whole factory state, or only its core.cfg.
#include "menu.h"

namespace {
// certdb.cpy and certdb.new are what an unfinished save of certdb.dat may leave; a load would take
// up certdb.new, so a reset that kept it would bring the certificates and keys back.
const char* const kConfigFiles[] = {"fwcore.cfg", "fwcore_n.cfg", "certdb.dat",   "certdb_n.dat", "certdb.cpy",
                                    "certdb.new", "passwd",       "webauth.tar",  "brevon.cfg",   "brevon_n.cfg",
                                    "lease.dat",  "lease.tmp",    "dhcpserv.dat", "dhcprely.dat", "cluster.cfg",
                                    "zonedef.dat", "nodeid.dat",  "hacfg.tmp"};
const char* const kSignatureFiles[] = {"idpsigs.dat", "idpsig_n.dat", "idsighw.dat", "idsighwp.dat", "idsihw_n.dat"};
}  // namespace

bool MenuFactoryReset(void) {
  for (const char* name : kConfigFiles) MenuDelete(name);  // a missing file is no error
  for (const char* name : kSignatureFiles) MenuDelete(name);
  static const char* const kEveryMember[] = {nullptr};
  return Tar_Extract("factory.def", "", kEveryMember);
}

bool ConfigRestore(void) {
  static const char* const kCore[] = {"core.cfg", nullptr};
  return Tar_Extract("factory.def", "", kCore);
}
