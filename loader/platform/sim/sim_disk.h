// Simulated disks: the BIOS INT 13h disk service and the primary-channel ATA device over raw image
// files or in-memory images, with fault injection and counters for tests and benchmarks.
#pragma once
#include <stdint.h>
#include <string>
#include <vector>
#include "loader/platform/hw.h"

// Hooks for the fake BIOS and the port dispatcher. SimInt13 serves every INT 13h call (status in AH,
// carry in regs.flags bit 0) and returns true. The port hooks return false for ports that are not the
// primary channel's (0x1F0-0x1F7, 0x3F6).
bool SimInt13(RealModeRegs& regs);
bool SimAtaPortRead(uint16_t port, int width, uint32_t* value);
bool SimAtaPortWrite(uint16_t port, int width, uint32_t value);
// Back to power-on state: channel registers, change lines, faults, counters. Images stay attached.
void SimDiskResetDevices();

// Images. Floppy drives 0x00 and 0x01 take 1474560-byte (80/2/18) or 737280-byte (80/2/9) images; hard
// disks 0x80-0x83 take any size of at least one sector (a partial last sector is ignored). Hard disks
// 0x80 and 0x81 are also the master and slave of the ATA channel. A file is written through on every
// write, so mtools and fsck.fat can inspect it at any time. Attaching replaces what the drive held and,
// on a floppy drive that held a medium, raises the change line.
bool SimDiskAttachFile(uint8_t drive, const std::string& path, bool read_only = false);
bool SimDiskAttachImage(uint8_t drive, std::vector<uint8_t> image, bool read_only = false);
void SimDiskDetach(uint8_t drive);
void SimDiskDetachAll();
bool SimDiskAttached(uint8_t drive);
uint64_t SimDiskSectors(uint8_t drive);
// Sectors as they are on the medium (empty when the range is outside it).
std::vector<uint8_t> SimDiskPeek(uint8_t drive, uint64_t lba, uint32_t count);

// Geometry. Hard disks: the CHS a QEMU IDE disk of that size has (16 heads, 63 sectors, cylinders from
// the size, 2 to 16383) and the BIOS translation of it (LBA-assisted above 1024 cylinders, at most
// 1024/255/63); AH=08h reports one cylinder less than the translation, as SeaBIOS keeps the last one.
struct SimChs { uint32_t cylinders, heads, sectors; };
SimChs SimDiskPhysicalChs(uint64_t sectors);
SimChs SimDiskBiosChs(uint64_t sectors);

// Floppy change line: supported by default (AH=15h answers 2). Without it AH=15h answers 1 and
// AH=16h always reports a change, as SeaBIOS does. A change is reported by AH=16h until the next read
// or write, which fails once with status 6 and clears it.
void SimDiskSetChangeLine(uint8_t drive, bool supported);
void SimDiskChangeMedia(uint8_t drive);
void SimDiskSetWriteProtect(uint8_t drive, bool on);
// A fixed answer to AH=08h instead of the geometry (for broken or odd BIOSes).
struct SimDiskParamsAnswer { bool carry; uint8_t ah, ch, cl, dh; };
void SimDiskOverrideParams(uint8_t drive, const SimDiskParamsAnswer& answer);

// Faults, one per drive (setting replaces). Status fault: of the calls of the service (an INT 13h AH
// value, or -1 for reads and writes) counted from now, the nth (1 = the next) and the times - 1 after it
// (times 0: all from the nth on) fail with the status.
struct SimDiskFault {
  int service = -1;
  uint32_t nth = 1;
  uint32_t times = 1;
  uint8_t status = 0x04;
};
void SimDiskSetFault(uint8_t drive, const SimDiskFault& fault);
// Power cut after this many more written sectors (INT 13h and ATA together): those sectors reach the
// medium, none after them do. Later writes are dropped silently, or fail when fail_writes is set
// (INT 13h status 0x80; ATA ERR with ABRT).
void SimDiskPowerCut(uint8_t drive, uint32_t sectors, bool fail_writes = false);
bool SimDiskPowerCutReached(uint8_t drive);
// Ends status faults and power cuts of the drive.
void SimDiskClearFaults(uint8_t drive);

// INT 13h counters since the last SimDiskResetCounters (or device reset).
uint32_t SimDiskCalls(uint8_t drive, uint8_t service);
uint64_t SimDiskSectorsRead(uint8_t drive);
uint64_t SimDiskSectorsWritten(uint8_t drive);
// Every INT 13h read or write (AH=02h/03h), up to the first 65536.
struct SimDiskTransfer {
  uint8_t drive, service, count, head, sector, status;
  uint16_t cylinder;
  uint32_t address;  // linear address of ES:BX
};
const std::vector<SimDiskTransfer>& SimDiskTransfers();
void SimDiskResetCounters();

// ATA device model. After a command and between sectors the device shows BSY for busy_reads reads of
// status or alternate status (default 2).
void SimAtaSetBusyReads(uint32_t reads);
// Accesses to the channel's ports since the last counter reset.
uint32_t SimAtaPortAccesses();
// Every command the device accepted, up to the first 65536.
struct SimAtaCommand {
  uint8_t drive, command, features, sector_count;
  uint32_t lba;  // LBA28 from the registers
};
const std::vector<SimAtaCommand>& SimAtaCommands();
// Faults of the device of drive 0x80 or 0x81, cleared by SimDiskResetDevices and SimDiskClearFaults.
void SimAtaSetStuckBusy(uint8_t drive, bool on);                  // BSY for ever
void SimAtaStopEarly(uint8_t drive, uint32_t times);              // next data commands stop after one sector
void SimAtaFailCommand(uint8_t drive, uint32_t nth, uint8_t error);  // nth command from now ends with ERR
void SimAtaExtraDrq(uint8_t drive, uint32_t bytes);               // DRQ for bytes more after the last sector
void SimAtaIgnoreSelect(uint8_t drive, uint32_t reads);           // drive/head reads show the other device
// Whether the hard disk is on the ATA channel at all (default true for 0x80 and 0x81).
void SimAtaSetPresent(uint8_t drive, bool present);
// Virtual time: every this many register reads while the device is busy the model raises IRQ 0, as if
// the processor had spent 10 ms polling (0, the default, leaves time to the PIT model).
void SimAtaSetReadsPerTick(uint32_t reads);

// Shared by the two device models. Both are false when the range is not on the medium; a write is
// also false on a write-protected medium and when the power cut fails it, with *stored the sectors
// that reached the medium before.
bool SimDiskReadBlock(uint8_t drive, uint64_t lba, uint32_t count, uint8_t* out);
bool SimDiskWriteBlock(uint8_t drive, uint64_t lba, uint32_t count, const uint8_t* in, uint32_t* stored);
void SimAtaReset();
void SimAtaResetCounters();
void SimAtaClearFaults(uint8_t drive);
