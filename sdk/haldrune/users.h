/* Users and console protection. Records are copied out by one rule: a null buffer gets nothing;
 * size >= 408 zeroes the first size bytes and copies the 408-byte record; a smaller size copies
 * that many bytes of it. Records are taken in as their first min(size, 408) bytes. */
#ifndef HALDRUNE_SDK_USERS_H
#define HALDRUNE_SDK_USERS_H

#include "base.h"

HALDRUNE_BEGIN_DECLS

typedef struct __attribute__((packed)) UserRecord {
  uint32_t size; /* 408 */
  uint32_t uid;
  char name[65];          /* at most 64 characters, no ':' */
  char hash_id[11];       /* "MD5"; empty in User_Add means "MD5" */
  char password_hash[65]; /* empty: no password */
  char groups[257];       /* free text, no ':'; the boot menu divides groups by ';' */
  uint8_t reserved[2];
} UserRecord;

typedef struct __attribute__((packed)) CurrentUserInfo {
  uint32_t uid;
  char name[65];
} CurrentUserInfo;

int User_Find(UserRecord* record, uint32_t size, const char* name);
int User_FindFirstUser(UserRecord* record, uint32_t size, uint32_t* cursor, uint32_t* generation);
int User_FindNextUser(UserRecord* record, uint32_t size, uint32_t* cursor, uint32_t generation);
int User_Add(UserRecord* record, uint32_t size, const char* password);
int User_Remove(const char* name);
int User_Modify(const UserRecord* record, uint32_t size);
int User_SetPassword(UserRecord* record, uint32_t size, const char* name, const char* password);
int User_VerifyPassword(UserRecord* record, uint32_t size, const char* name, const char* password);
int User_SaveDB(void);
const char* User_GetDefaultUser(void); /* "administrator" */
int User_Login(const char* name, const char* password, int check_only);
int User_Logout(void);
int User_GetCurrent(CurrentUserInfo* info);
int User_SecurityEnabled(void);
int User_ChangePassword(const char* name, const char* password);

HALDRUNE_END_DECLS

#endif
