// Where the real-mode bridge lives and how it is entered; shared by bridge.S and hw_pc.cpp.
#ifndef LOADER_PLATFORM_PC_BRIDGE_H
#define LOADER_PLATFORM_PC_BRIDGE_H

#define PC_BRIDGE_BASE 0x7C00
#define PC_BRIDGE_SEGMENT 0x07C0
#define PC_BRIDGE_REGS 0x152A /* register block, also the top of the real-mode stack */
#define PC_BRIDGE_REGS_SIZE 46

/* Byte offsets of the entry table at the start of the bridge. */
#define PC_BRIDGE_SLOT_INT_CALL 0
#define PC_BRIDGE_SLOT_HOOK_IRQ 4
#define PC_BRIDGE_SLOT_GET_PENDING 8
#define PC_BRIDGE_SLOT_RESET_PENDING 12
#define PC_BRIDGE_SLOT_INIT_HIGH_VECTORS 20
#define PC_BRIDGE_SLOT_SET_IRQ_MODE 24

/* GDT selectors the bridge switches through. */
#define PC_SEL_FLAT_DATA 0x10
#define PC_SEL_BRIDGE_CODE16 0x18
#define PC_SEL_DATA16 0x20
#define PC_SEL_BRIDGE_CODE32 0x28
#define PC_SEL_BRIDGE_DATA32 0x30

#endif
