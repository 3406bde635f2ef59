"""What the boot menu prints and writes, as the operator and the firewall core must see it."""

RULE = "=" * 63 + "\r\n"
MAIN_HEAD = "\r\n" + RULE + " Brevon serial console menu v2.02.01\r\n" + RULE
MAIN_COMMON = (" 1. Start firewall\r\n 2. Reset unit to factory defaults\r\n 3. Revert to default configuration\r\n"
               " 4. Set console password\r\n")
MAIN_FULL = " 5. Edit firewall configuration files\r\n 6. User management\r\n 7. Certificate management\r\n"
LOGOUT = " 8. Logout\r\n"
SELECT = "\r\nSelect menu item: "
LOGIN = "\r\n" + RULE + " Brevon login\r\n" + RULE + " 1. Start firewall\r\n 2. Login\r\n\nSelect menu item: "
USERS = ("\r\n" + RULE + " Brevon User management\r\n" + RULE + " 1. List users\r\n 2. Add user\r\n 3. Remove user\r\n"
         " 4. Edit user\r\n 0. Return to main menu\r\n\r\nSelect menu item: ")
INVALID = " Invalid menu option selected\r\n\r\n"
CERTS = ("\r\n" + RULE + " Brevon Certificate management\r\n" + RULE + " 1. List certificates\r\n"
         " 2. View certificate\r\n 3. Add certificate\r\n 4. Remove certificate\r\n 5. Edit certificate\r\n"
         " 0. Return to main menu\r\n\nSelect menu item: ")

EDIT = ("\r\n" + RULE + " Brevon Edit configuration files\r\n" + RULE +
        " 1. Firewall configuration file (brevon.cfg)\r\n 2. IDS signatures (idssigs.dat)\r\n"
        " 3. URL whitelist (urlwhite.dat)\r\n 4. URL blacklist (urlblack.dat)\r\n 0. Return to main menu\r\n"
        "\r\nSelect menu item: ")


def main_menu(restricted=False, protected=False):
    text = MAIN_HEAD + MAIN_COMMON
    if not restricted:
        text += MAIN_FULL + (LOGOUT if protected else "")
    return text + SELECT


def lines(*rows, last_end=True):
    return "\r\n".join(rows) + ("\r\n" if last_end else "")


TEMPLATE_A = lines("#{{ver=1}}", "#{{Last modified:2003-12-19 02:20}}", "", "SETTINGS", '  WWWSrv_CertFile "admin.cer"',
                   '  WWWSrv_KeyFile "admin.key"', "END", "", "NETOBJECTS", "  ip_lan {ip:15}", "  br_lan {br:15}",
                   "  lannet {net:20}", "END", "", "SERVICES", "END", "")
TEMPLATE_C = lines("IFACES", "  # Interface lan",
                   '  lan  BUILTIN {{DRIVER "r8139" TYPE "PCI" SLOT 15 BUS 0}}  ip_lan      br_lan', "  # Interface wan",
                   '  wan  BUILTIN {{DRIVER "r8139" TYPE "PCI" SLOT 14 BUS 0}}  127.0.1.1   127.0.1.255',
                   "  # Interface dmz",
                   '  dmz  BUILTIN {{DRIVER "r8139" TYPE "PCI" SLOT 16 BUS 0}}  127.0.2.1   127.0.2.255', "END", "")
TEMPLATE_D = lines("IFACES", "  # Interface lan ",
                   '  lan  BUILTIN {{DRIVER "e100" TYPE "PCI" SLOT 11 BUS 1}}  ip_lan br_lan', "  # Interface wan",
                   '  wan  BUILTIN {{DRIVER "e100" TYPE "PCI" SLOT 12 BUS 1}}  127.0.1.1 127.0.1.255',
                   "  # Interface dmz",
                   '  dmz  BUILTIN {{DRIVER "e100" TYPE "PCI" SLOT 10 BUS 1}}  127.0.2.1 127.0.2.255',
                   "  # Interface aux",
                   '  eth4  BUILTIN {{DRIVER "e100" TYPE "PCI" SLOT 9 BUS 1}}  127.0.3.1 127.0.3.255', "END", "")
TEMPLATE_E = lines("DHCPSERVER",
                   "  NAME dhcp_lan  LAN lannet  {mask:16}  OPTIONS {{ LEASETIME 3600  GW ip_lan DNS1 ip_lan  }}",
                   "END", "", "ARP", "END", "", "ROUTES", "  lan lannet", "END", "", "ACCESS", "END", "", "RULES",
                   " allow lan lannet any ip_lan TCP 80 80", " allow lan lannet any ip_lan TCP 443 443",
                   " allow lan lannet any ip_lan ICMP ECHO", "END", "", "LOGHOSTS", "END", "", "REMOTES",
                   "  dummy lan lannet", "END", last_end=False)
INTERFACES = {"HWT04": TEMPLATE_C, "HWT06": TEMPLATE_C, "HWT07": TEMPLATE_D}


def default_config(model, ip, mask, br, net):
    text = TEMPLATE_A + INTERFACES.get(model, "") + TEMPLATE_E
    return text.format(ip=ip, mask=mask, br=br, net=net)
