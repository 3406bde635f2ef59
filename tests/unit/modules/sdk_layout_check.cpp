// Compile-time check of the records modules exchange with the loader: their layout is the module
// interface and must not move when a header is edited.
#include <stddef.h>

#include "sdk/haldrune.h"

#define HLD_SIZE(type, bytes) static_assert(sizeof(type) == (bytes), #type " size")
#define HLD_OFFSET(type, field, at) static_assert(offsetof(type, field) == (at), #type "." #field)

HLD_SIZE(RealModeRegs, 46);
HLD_OFFSET(RealModeRegs, ebp, 28);
HLD_OFFSET(RealModeRegs, ss, 32);
HLD_OFFSET(RealModeRegs, flags, 44);
HLD_SIZE(FatDirEntry, 32);
HLD_OFFSET(FatDirEntry, attributes, 11);
HLD_OFFSET(FatDirEntry, first_cluster, 26);
HLD_OFFSET(FatDirEntry, size, 28);
HLD_SIZE(FindData, 48);
HLD_OFFSET(FindData, entry, 16);
HLD_SIZE(DiskGeometry, 12);
HLD_OFFSET(DiskGeometry, sectors_per_cylinder, 6);
HLD_OFFSET(DiskGeometry, last_sector, 8);
HLD_SIZE(InterruptLocation, 12);
HLD_OFFSET(InterruptLocation, eflags, 8);
HLD_SIZE(ClockTime, 14);
HLD_OFFSET(ClockTime, weekday, 6);
HLD_OFFSET(ClockTime, year, 12);
HLD_SIZE(ProgressSpec, 12);
HLD_OFFSET(ProgressSpec, count, 8);
HLD_SIZE(LoadOptions, 24);
HLD_OFFSET(LoadOptions, mode, 4);
HLD_OFFSET(LoadOptions, progress, 12);
HLD_SIZE(ModuleInfoEntry, 80);
HLD_OFFSET(ModuleInfoEntry, name, 4);
HLD_OFFSET(ModuleInfoEntry, image_size, 68);
HLD_OFFSET(ModuleInfoEntry, image_base, 72);
HLD_OFFSET(ModuleInfoEntry, entry_point, 76);
HLD_SIZE(ModuleArgs, 12);
HLD_OFFSET(ModuleArgs, argv, 8);
HLD_SIZE(UserRecord, 408);
HLD_OFFSET(UserRecord, uid, 4);
HLD_OFFSET(UserRecord, name, 8);
HLD_OFFSET(UserRecord, hash_id, 73);
HLD_OFFSET(UserRecord, password_hash, 84);
HLD_OFFSET(UserRecord, groups, 149);
HLD_OFFSET(UserRecord, reserved, 406);
HLD_SIZE(CurrentUserInfo, 69);
HLD_OFFSET(CurrentUserInfo, name, 4);
