// Tolvanri, the boot menu: what its menus share. The module reaches the loader only through its
// imports and the functions it looks up at start (binding.cpp).
#ifndef TOLVANRI_MENU_H
#define TOLVANRI_MENU_H
#include "haldrune.h"

#define MENU_VERSION "2.02.01"
#define MENU_RULE "===============================================================\r\n"
#define MENU_INVALID " Invalid menu option selected\r\n\r\n"
#define MENU_RECORD_SIZE 408u
#define MENU_PASSWORD_SIZE 128u

// Output: formats into 1024 bytes (longer output is cut) and writes it to the console.
void MenuPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The formatter behind it: %s %c %d %u %x with '-' and '0' flags and a width; always terminates.
uint32_t MenuFormat(char* buffer, uint32_t size, const char* format, __builtin_va_list args);
uint32_t MenuFormatTo(char* buffer, uint32_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Input.
enum YesNo { kAnswerYes, kAnswerNo, kAnswerOther };
YesNo YesNoPrompt(void);
void ReadPassword(char* buffer, uint32_t size);
// Prints the question and waits for a key: 'N' prints the abort line and answers false; 'Y' is echoed;
// every other key goes on without echo.
bool ConfirmOrAbort(const char* question);

// Small text helpers (the module has no C library).
uint32_t TextLength(const char* text);
void TextCopy(char* dst, const char* src, uint32_t size);  // cuts at size - 1, always terminates
bool TextEqual(const char* a, const char* b);
bool TextEqualNoCase(const char* a, const char* b);
void ZeroBytes(void* block, uint32_t size);
void CopyBytes(void* dst, const void* src, uint32_t size);

// The hardware type the menus were started on (FirewallType of fwldr.cfg).
void ReadMenuSettings(void);
bool IsKeypadModel(void);
bool IsRestrictedModel(void);
const char* MenuModelName(void);  // the recognised name, "SOFTWARE" for anything else

// Files on the default drive, through the loader's FAT functions or a host's alternative names.
typedef struct MenuFile MenuFile;
bool BindFileFunctions(void);
MenuFile* MenuOpen(const char* name, const char* mode);  // "rb", "rb+", "wb+", "ab"
bool MenuClose(MenuFile* file);
uint32_t MenuRead(MenuFile* file, void* buffer, uint32_t length);
uint32_t MenuWrite(MenuFile* file, const void* buffer, uint32_t length);
bool MenuSeek(MenuFile* file, uint32_t position);
bool MenuTell(MenuFile* file, uint32_t* position);
uint32_t MenuFileSize(MenuFile* file);
bool MenuDelete(const char* name);
bool MenuRename(const char* old_name, const char* new_name);

// The loader's user functions looked up at start.
typedef struct LoaderBinding {
  int (*find_first_user)(UserRecord* out, uint32_t size, uint32_t* cursor, uint32_t* generation);
  int (*find_next_user)(UserRecord* out, uint32_t size, uint32_t* cursor, uint32_t generation);
  int (*add)(UserRecord* record, uint32_t size, const char* password);
  int (*save_db)(void);
  int (*find)(UserRecord* out, uint32_t size, const char* name);
  int (*modify)(const UserRecord* record, uint32_t size);
  int (*set_password)(UserRecord* out, uint32_t size, const char* name, const char* password);
  int (*remove)(const char* name);
  // Optional console functions (the keypad and LCD parts use them).
  void (*text_out_ex)(uint32_t channel, const char* text);
  void (*clear_ex)(uint32_t channel);
  void (*move_xy_ex)(uint32_t channel, uint32_t column, uint32_t row);
  uint32_t (*wait_key_ex)(uint32_t channel, uint32_t seconds);
  uint32_t (*get_key_ex)(uint32_t channel);
  void (*enable_displayer_ex)(uint32_t channel, uint32_t flag);
  uint32_t (*wait_multiple_input_events)(const uint32_t* channels, uint32_t count, uint32_t seconds);
} LoaderBinding;
extern LoaderBinding g_loader;
bool BindLoader(ModuleRecord* loader);

// The front-panel menu of the keypad models (Up 0x101, Down 0x102, Left 0x103, Right 0x104).
#define KEYPAD_NO_ACTION 0u
#define KEYPAD_START_FIREWALL 1u
#define KEYPAD_FACTORY_RESET 2u
#define KEYPAD_RESTORE_CONFIG 3u
// Applies a button to the menu state; redraws the LCD unless it answers an action.
uint32_t KeypadMenuKey(uint32_t code);
void KeypadMenuReset(void);  // the first entry, shown on the LCD
void KeypadMenuStart(void);  // module start: the reset, and a button already down waits to be let go
// The LCD (channel 5), when the loader offers the channel functions they need.
void LcdShow(const char* line1, const char* line2);
void LcdAppend(const char* text);
// A menu's next choice: a console key, or the answer of a keypad press (KEYPAD_...).
typedef struct MenuChoice {
  bool keypad;
  uint32_t value;
} MenuChoice;
bool KeypadWaitAvailable(void);  // keypad model and the loader's wait, key and clear functions
MenuChoice KeypadWait(void);
// KeypadWait where it is available, else ConsoleWaitKey.
MenuChoice WaitMenuChoice(void);
// Carries out a keypad answer; false when a firewall start could not be made: the menu ends.
bool RunKeypadAction(uint32_t action);

// The menus.
void MainMenu(void);
// Returns true once somebody logged in, a console start of the core failed or a keypad choice was
// carried out; false when a start chosen on the keypad failed (the boot menu then ends).
bool LoginMenu(void);
void SetConsolePassword(void);
void UserMenu(void);
void DefaultConfigDialog(void);
// Item 5: opens one of the core's text files in editor.lmd; returns on '0' or when the editor
// could not be started.
void EditMenu(void);
// Appends "SECONDS NAME\r\n" to localadm.log (at most 31 bytes, the name cut to fit); true when
// the whole line was written.
bool LogEdit(const char* name);
// The clock as seconds since 1970-01-01 00:00 UTC; 0 when it reads before 1970 or has no valid month.
uint32_t UnixSeconds(void);

// Factory archive.
bool MenuFactoryReset(void);
bool ConfigRestore(void);
// names: null-terminated list; empty: every regular member. directory "" puts files in the root.
bool Tar_Extract(const char* archive, const char* directory, const char* const* names);

// IPv4 text.
bool ParseIpv4(const char* text, uint8_t address[4], const char** end);
uint32_t MaskPrefixLength(const uint8_t mask[4], bool* valid);
void Ipv4ToText(const uint8_t address[4], char* buffer, uint32_t size);
#endif
