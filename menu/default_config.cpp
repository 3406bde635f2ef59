// Main menu item 3 on full models: a minimal firewall configuration for the LAN address the
// operator gives, written to fwcore_o.cfg for the core to take over.
#include "menu.h"

namespace {
// Builds a firewall configuration from text templates and a LAN address and mask typed at the
// console, then puts it in place of the current one. DefaultConfigDialog owns the text buffer and
// Dialog does the work: it checks the input, joins kTemplateA, an interface section and
// kTemplateE, and overwrites the placeholders in place. The old files are deleted only once
// fwcore_o.cfg has been written and closed, so a failed write leaves them where they were.
const char kTemplateA[] =
    "#{ver=1}\r\n"
    "#{Last modified:2003-12-19 02:20}\r\n"
    "\r\n"
    "SETTINGS\r\n"
    "  WWWSrv_CertFile \"admin.cer\"\r\n"
    "  WWWSrv_KeyFile \"admin.key\"\r\n"
    "END\r\n"
    "\r\n"
    "NETOBJECTS\r\n"
    "  ip_lan $(IP_ADDRESS  )\r\n"
    "  br_lan $(BR_ADDRESS  )\r\n"
    "  lannet $(NETWORK_ADDRESS  )\r\n"
    "END\r\n"
    "\r\n"
    "SERVICES\r\n"
    "END\r\n"
    "\r\n";

// The interface sections are alternatives; InterfaceTemplate picks by model name. Their ip_lan and
// br_lan are defined under NETOBJECTS in kTemplateA, so a rename there must be repeated here.
const char kTemplateB[] =
    "IFACES\r\n"
    "  # Interface lan\r\n"
    "  lan  BUILTIN {DRIVER \"ixp4npe\" TYPE \"PCI\" SLOT 0 BUS 0 PORT 1}  ip_lan      br_lan\r\n"
    "  # Interface wan\r\n"
    "  wan  BUILTIN {DRIVER \"r8139\" TYPE \"PCI\" SLOT 2 BUS 0}  127.0.1.1   127.0.1.255\r\n"
    "  # Interface dmz\r\n"
    "  dmz  BUILTIN {DRIVER \"ixp4npe\" TYPE \"PCI\" SLOT 0 BUS 0 PORT 2}  127.0.2.1   127.0.2.255\r\n"
    "END\r\n"
    "\r\n";

const char kTemplateC[] =
    "IFACES\r\n"
    "  # Interface lan\r\n"
    "  lan  BUILTIN {DRIVER \"r8139\" TYPE \"PCI\" SLOT 15 BUS 0}  ip_lan      br_lan\r\n"
    "  # Interface wan\r\n"
    "  wan  BUILTIN {DRIVER \"r8139\" TYPE \"PCI\" SLOT 14 BUS 0}  127.0.1.1   127.0.1.255\r\n"
    "  # Interface dmz\r\n"
    "  dmz  BUILTIN {DRIVER \"r8139\" TYPE \"PCI\" SLOT 16 BUS 0}  127.0.2.1   127.0.2.255\r\n"
    "END\r\n"
    "\r\n";

const char kTemplateD[] =
    "IFACES\r\n"
    "  # Interface lan \r\n"
    "  lan  BUILTIN {DRIVER \"e100\" TYPE \"PCI\" SLOT 11 BUS 1}  ip_lan br_lan\r\n"
    "  # Interface wan\r\n"
    "  wan  BUILTIN {DRIVER \"e100\" TYPE \"PCI\" SLOT 12 BUS 1}  127.0.1.1 127.0.1.255\r\n"
    "  # Interface dmz\r\n"
    "  dmz  BUILTIN {DRIVER \"e100\" TYPE \"PCI\" SLOT 10 BUS 1}  127.0.2.1 127.0.2.255\r\n"
    "  # Interface aux\r\n"
    "  eth4  BUILTIN {DRIVER \"e100\" TYPE \"PCI\" SLOT 9 BUS 1}  127.0.3.1 127.0.3.255\r\n"
    "END\r\n"
    "\r\n";

// Carries the netmask placeholder; the other three are in kTemplateA. All four must match the
// strings in Dialog to the blank, or Fill finds nothing and the dialog gives up.
const char kTemplateE[] =
    "DHCPSERVER\r\n"
    "  NAME dhcp_lan  LAN lannet  $(NETMASK      )  OPTIONS { LEASETIME 3600  GW ip_lan DNS1 ip_lan  }\r\n"
    "END\r\n"
    "\r\n"
    "ARP\r\n"
    "END\r\n"
    "\r\n"
    "ROUTES\r\n"
    "  lan lannet\r\n"
    "END\r\n"
    "\r\n"
    "ACCESS\r\n"
    "END\r\n"
    "\r\n"
    "RULES\r\n"
    " allow lan lannet any ip_lan TCP 80 80\r\n"
    " allow lan lannet any ip_lan TCP 443 443\r\n"
    " allow lan lannet any ip_lan ICMP ECHO\r\n"
    "END\r\n"
    "\r\n"
    "LOGHOSTS\r\n"
    "END\r\n"
    "\r\n"
    "REMOTES\r\n"
    "  dummy lan lannet\r\n"
    "END";

// With certdb.dat go the copies an unfinished save of it may leave (a load would take them up).
const char* const kReplacedFiles[] = {"fwcore.cfg", "fwcore_n.cfg", "brevon.cfg", "brevon_n.cfg",
                                      "certdb.dat", "certdb_n.dat", "certdb.cpy", "certdb.new"};
// Both the size DefaultConfigDialog allocates and the limit Append checks.
constexpr uint32_t kTextSize = 8192;

const char* InterfaceTemplate() {
  const char* model = MenuModelName();
  if (TextEqual(model, "HWT04") || TextEqual(model, "HWT06")) return kTemplateC;
  if (TextEqual(model, "HWT07")) return kTemplateD;
  if (TextEqual(model, "HWT05")) return kTemplateB;
  return "";
}

// The length leaves out the terminator, so the next piece starts on the zero byte of the last one.
// One byte is held back for the new terminator, and a piece that does not fit is cut without
// notice.
void Append(char* text, uint32_t* length, const char* piece) {
  for (; *piece && *length + 1 < kTextSize; ++piece) text[(*length)++] = *piece;
  text[*length] = 0;
}

// The first occurrence of the placeholder, overwritten in place by value padded or cut to its width.
bool Fill(char* text, const char* placeholder, const char* value) {
  // The placeholder's own length is the field width: its inner blanks make the IP_ADDRESS field 15
  // characters, just enough for 255.255.255.255. The text neither grows nor shrinks, so the length
  // counted by Append still holds when the file is written.
  uint32_t width = TextLength(placeholder);
  for (char* at = text; *at; ++at) {
    // The text's terminator matches no placeholder character, so the comparison stops there at the
    // latest.
    uint32_t i = 0;
    while (i < width && at[i] == placeholder[i]) ++i;
    if (i < width) continue;
    uint32_t n = 0;
    for (; n < width && value[n]; ++n) at[n] = value[n];
    for (; n < width; ++n) at[n] = ' ';
    return true;
  }
  return false;
}

bool ReadAddress(const char* prompt, uint8_t address[4]) {
  char line[32];
  MenuPrint("%s", prompt);
  ConsoleGetString(line, sizeof(line));
  return ParseIpv4(line, address, nullptr);
}

bool WriteConfiguration(const char* text, uint32_t length) {
  MenuFile* file = MenuOpen("fwcore_o.cfg", "wb+");
  if (!file) {
    MenuPrint("Error: Failed to open 'fwcore_o.cfg'\r\n");
    return false;
  }
  bool written = MenuWrite(file, text, length) == length;
  // The file is closed after a short write too, and a failed close counts as a failed write.
  bool closed = MenuClose(file);
  if (!written || !closed) {
    MenuPrint("Error: Failed to write data to 'fwcore_o.cfg'\r\n");
    return false;
  }
  return true;
}

void Dialog(char* text) {
  uint8_t address[4], mask[4];
  MenuPrint("3\r\n\r\n");
  if (!ReadAddress("Specify IP address to use for LAN interface: ", address)) {
    MenuPrint("Invalid IP address specified.\r\n\r\n");
    return;
  }
  bool contiguous = false;
  if (!ReadAddress("Specify subnet mask to use for LAN interface: ", mask) ||
      (MaskPrefixLength(mask, &contiguous), !contiguous)) {
    MenuPrint("Error: Invalid subnet mask specified.\r\n\r\n");
    return;
  }
  uint8_t network[4], broadcast[4];
  for (int i = 0; i < 4; ++i) {
    network[i] = static_cast<uint8_t>(address[i] & mask[i]);
    broadcast[i] = static_cast<uint8_t>(network[i] | ~mask[i]);
  }
  // The fields get the parsed numbers, not the typed text: whatever followed the address on its
  // line stays out of the configuration.
  char ip_text[16], mask_text[16], broadcast_text[16], network_text[20], base[16];
  Ipv4ToText(address, ip_text, sizeof(ip_text));
  Ipv4ToText(mask, mask_text, sizeof(mask_text));
  Ipv4ToText(broadcast, broadcast_text, sizeof(broadcast_text));
  Ipv4ToText(network, base, sizeof(base));
  MenuFormatTo(network_text, sizeof(network_text), "%s/%u", base, MaskPrefixLength(mask, &contiguous));
  MenuPrint("\r\n");
  uint32_t length = 0;
  text[0] = 0;
  Append(text, &length, kTemplateA);
  Append(text, &length, InterfaceTemplate());
  Append(text, &length, kTemplateE);
  // A placeholder that is not found ends the dialog before a file is touched.
  if (!Fill(text, "$(IP_ADDRESS  )", ip_text) || !Fill(text, "$(NETMASK      )", mask_text) ||
      !Fill(text, "$(BR_ADDRESS  )", broadcast_text) || !Fill(text, "$(NETWORK_ADDRESS  )", network_text)) {
    MenuPrint("Error: Internal error!");
    return;
  }
  if (!ConfirmOrAbort("This operation will remove the current firewall configuration.\r\n"
                      "Are you sure you want to continue? (Y/N) "))
    return;
  if (!WriteConfiguration(text, length)) return;
  // The results are ignored, as some of these files may not exist. The new fwcore_o.cfg must stay
  // off this list.
  for (const char* name : kReplacedFiles) MenuDelete(name);
  MenuPrint("Firewall successfully reverted to the default configuration.\r\n");
}
}  // namespace

// Dialog returns from many places; allocating and freeing around it releases the buffer on each of
// those paths.
void DefaultConfigDialog(void) {
  char* text = static_cast<char*>(MallocHigh(kTextSize));
  if (!text) {
    MenuPrint("Error: Internal error!");
    return;
  }
  Dialog(text);
  FreeHigh(text);
}
