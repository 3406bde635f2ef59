// Compile-time check that the records of the SDK header have the loader's layout.
#include <stddef.h>

#include "loader/boot/handles.h"
#include "loader/modules/modules.h"
#include "loader/platform/platform.h"
#include "loader/storage/storage.h"
#include "loader/users/users.h"

namespace sdk {
#define HALDRUNE_SDK_NO_FUNCTIONS
#include "sdk/haldrune.h"
}  // namespace sdk

#define HLD_SAME_SIZE(type) static_assert(sizeof(sdk::type) == sizeof(::type), #type " size")
#define HLD_SAME_OFFSET(type, field) \
  static_assert(offsetof(sdk::type, field) == offsetof(::type, field), #type "." #field)

HLD_SAME_SIZE(RealModeRegs);
HLD_SAME_OFFSET(RealModeRegs, ebp);
HLD_SAME_OFFSET(RealModeRegs, flags);
HLD_SAME_SIZE(FatDirEntry);
HLD_SAME_OFFSET(FatDirEntry, first_cluster);
HLD_SAME_OFFSET(FatDirEntry, size);
HLD_SAME_SIZE(FindData);
HLD_SAME_OFFSET(FindData, entry);
HLD_SAME_SIZE(DiskGeometry);
HLD_SAME_OFFSET(DiskGeometry, sectors_per_cylinder);
HLD_SAME_OFFSET(DiskGeometry, last_sector);
HLD_SAME_SIZE(InterruptLocation);
HLD_SAME_OFFSET(InterruptLocation, eflags);
HLD_SAME_SIZE(ClockTime);
HLD_SAME_OFFSET(ClockTime, weekday);
HLD_SAME_OFFSET(ClockTime, year);
HLD_SAME_SIZE(ProgressSpec);
HLD_SAME_OFFSET(ProgressSpec, count);
HLD_SAME_SIZE(LoadOptions);
HLD_SAME_OFFSET(LoadOptions, mode);
HLD_SAME_OFFSET(LoadOptions, progress);
static_assert(sizeof(sdk::ModuleInfoEntry) == MODULE_INFO_ENTRY_SIZE, "ModuleInfoEntry size");
static_assert(offsetof(sdk::ModuleInfoEntry, name) == 4 && offsetof(sdk::ModuleInfoEntry, image_size) == 68 &&
                  offsetof(sdk::ModuleInfoEntry, image_base) == 72 && offsetof(sdk::ModuleInfoEntry, entry_point) == 76,
              "ModuleInfoEntry layout");
static_assert(sizeof(sdk::ModuleArgs) == 12 && offsetof(sdk::ModuleArgs, argv) == 8, "ModuleArgs layout");
HLD_SAME_SIZE(UserRecord);
HLD_SAME_OFFSET(UserRecord, name);
HLD_SAME_OFFSET(UserRecord, hash_id);
HLD_SAME_OFFSET(UserRecord, password_hash);
HLD_SAME_OFFSET(UserRecord, groups);
HLD_SAME_OFFSET(UserRecord, reserved);
HLD_SAME_SIZE(CurrentUserInfo);
HLD_SAME_OFFSET(CurrentUserInfo, name);
