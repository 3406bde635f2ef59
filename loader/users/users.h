// Subsystem 9: users. The user database in passwd (an ordered list with a hash index on the names,
// salted MD5 password digests), the login state and console protection.
#pragma once
#include <stdint.h>
#include "sdk/haldrune/users.h"

#define USER_RECORD_SIZE 408u
#define USER_NAME_MAX 64u
#define USER_HASH_ID_MAX 10u
#define USER_PASSWORD_HASH_MAX 64u
#define USER_GROUPS_MAX 256u

static_assert(sizeof(UserRecord) == USER_RECORD_SIZE, "UserRecord is 408 bytes");

// Forgets the database, its watch and the login state, giving back their memory (simulated
// restarts and test set-up; nothing calls it on a PC).
void UsersReset();
