/* The serial status monitor: a 122 x 32 pixel graphic module on a serial port showing CPU load,
 * drops per second and, for up to 8 interfaces, link state and two load bars. Every function sends
 * nothing while no monitor port is open, and none sets the last error. */
#ifndef HALDRUNE_SDK_MONITOR_H
#define HALDRUNE_SDK_MONITOR_H

#include "base.h"

HALDRUNE_BEGIN_DECLS

/* Link states of SM_SetInterfaceLinkStatus. */
#define SM_LINK_NONE (-1)  /* draws nothing, keeps the state shown */
#define SM_LINK_BLANK 0    /* draws nothing, the area keeps what it shows */
#define SM_LINK_10 1
#define SM_LINK_100 2
#define SM_LINK_GIGABIT 3
#define SM_LINK_DOWN 4

/* 0 when count exceeds 8; otherwise stores it, redraws the whole dashboard and returns 1. */
int SM_SetInterfaceCount(uint32_t count);
/* Percent above 99 shows 99; only the digits that changed are drawn. */
void SM_SetCPULoad(uint8_t percent);
void SM_SetDropCount(uint8_t count);
/* Interfaces at or above the interface count are ignored. */
void SM_SetInterfaceLinkStatus(uint32_t iface, int32_t state);
/* direction 0 or 1 picks the bar; percent above 100 counts as 100. */
void SM_SetInterfaceStat(uint32_t iface, uint32_t direction, uint8_t percent);
/* Uploads a 1-bit image file of the boot drive (at most 122 x 32 pixels) as stored image 1;
 * 1 when the module took it. */
int SM_InstallDefaultImage(const char* name);
/* 1 or 2 shows stored image 1 at the top left; any other number does nothing. */
void SM_ShowStoredImage(uint32_t number);

HALDRUNE_END_DECLS

#endif
