// The loader's version, as GetFirewallLoaderVersion reports it and the banner shows it.
#pragma once

#define LOADER_VERSION 0x02000C00u
#define LOADER_VERSION_TEXT "2.00.12"
#define LOADER_BUILD_DATE "May 20 2009"
