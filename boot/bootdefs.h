/* Boot sector layout and the loader contract (loader/base/bootinfo.h) for the boot code. */
#pragma once

#define BPB_SPC        0x0d
#define BPB_RESERVED   0x0e
#define BPB_NFATS      0x10
#define BPB_ROOTENTS   0x11
#define BPB_FATSIZE    0x16
#define BPB_SPT        0x18
#define BPB_HEADS      0x1a
#define BPB_HIDDEN     0x1c
#define BPB_DRIVE      0x24
#define BPB_FSTYPE     0x36
#define BPB_END        62          /* code starts here; the jump is EB 3C 90 */

#define DISK_SIGNATURE 440         /* MBR: disk identifier, then the partition table */
#define PART_TABLE     446
#define SIGNATURE_OFFSET 510       /* 55 AA; a VBR has code from BPB_END up to here */

#define CODE_SEL 0x08
#define DATA_SEL 0x10

#define LOADER_LOAD_ADDRESS 0x100000
#define LOADER_HEADER_MAGIC 0x52444c48   /* "HLDR" */
