// The module code the power-cut rows run on the simulator's loader: the boot menu's certificate
// database and the editor's file functions, with plain byte vectors at the edge.
#pragma once
#include <stdint.h>
#include <string>
#include <vector>

namespace storage_test {

// The menu's file functions bound to the loader's exports by name, as the module binds them.
bool BindMenuFiles();

// Changes of certdb.dat as the certificate menu makes them: a fresh load (made first when the file is
// missing), the change, a save. False when any step fails.
bool CertAdd(const char* name, const std::string& cert, const std::string& key);  // key may be empty
bool CertAddKey(const char* name, const std::string& key);
bool CertEditBody(const char* name, const std::string& cert);
bool CertRemove(const char* name);
// certdb.dat as the menu loads it (after taking up what a save left): 0 loaded, 1 missing, 2 refused;
// *records gets the record area.
int CertLoadRecords(std::vector<uint8_t>* records);
// The name of the copy a save writes beside the database.
const char* CertCopyName();

// The editor: the file loaded (and what a save left taken up), its text replaced, saved. Null when
// saved, else the editor's message.
const char* EditorReplaceText(const char* name, const std::vector<uint8_t>& text);
// The file as the editor loads it: 0 loaded, 1 missing (a new text), 2 failed.
int EditorLoadText(const char* name, std::vector<uint8_t>* text);

}  // namespace storage_test
