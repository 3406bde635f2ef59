// Subsystem 9: users. The user database in passwd (an ordered list with a hash index on the names,
// salted MD5 password digests), the login state and console protection.
#pragma once
#include <stdint.h>

#define USER_RECORD_SIZE 408u
#define USER_NAME_MAX 64u
#define USER_HASH_ID_MAX 10u
#define USER_PASSWORD_HASH_MAX 64u
#define USER_GROUPS_MAX 256u

// The record exchanged with modules (a binary interface: the layout is fixed).
struct __attribute__((packed)) UserRecord {
  uint32_t size;  // 408 in every record the database creates
  uint32_t uid;
  char name[USER_NAME_MAX + 1];
  char hash_id[USER_HASH_ID_MAX + 1];
  char password_hash[USER_PASSWORD_HASH_MAX + 1];  // empty: no password
  char groups[USER_GROUPS_MAX + 1];
  uint8_t reserved[2];
};
static_assert(sizeof(UserRecord) == USER_RECORD_SIZE, "UserRecord is 408 bytes");

// What User_GetCurrent fills.
struct __attribute__((packed)) CurrentUserInfo {
  uint32_t uid;
  char name[USER_NAME_MAX + 1];
};

// Forgets the database, its watch and the login state, giving back their memory (simulated
// restarts and test set-up; nothing calls it on a PC).
void UsersReset();

extern "C" {
int User_Find(UserRecord* record, uint32_t size, const char* name);
int User_FindFirstUser(UserRecord* record, uint32_t size, uint32_t* cursor, uint32_t* generation);
int User_FindNextUser(UserRecord* record, uint32_t size, uint32_t* cursor, uint32_t generation);
int User_Add(UserRecord* record, uint32_t size, const char* password);
int User_Remove(const char* name);
int User_Modify(const UserRecord* record, uint32_t size);
int User_SetPassword(UserRecord* record, uint32_t size, const char* name, const char* password);
int User_VerifyPassword(UserRecord* record, uint32_t size, const char* name, const char* password);
int User_SaveDB(void);
const char* User_GetDefaultUser(void);
int User_Login(const char* name, const char* password, int check_only);
int User_Logout(void);
int User_GetCurrent(CurrentUserInfo* info);
int User_SecurityEnabled(void);
int User_ChangePassword(const char* name, const char* password);
}
