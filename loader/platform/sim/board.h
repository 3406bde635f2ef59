// Simulated board control: the status-LED ports of models 12 and 13, and the IT8717 Super I/O chip
// with its configuration registers and the GPIO block that carries the LED on models 25-27. For
// tests and the harness.
#pragma once
#include <stdint.h>

// Port hooks for the dispatcher and the device reset.
bool SimBoardPortRead(uint16_t port, int width, uint32_t* value);
bool SimBoardPortWrite(uint16_t port, int width, uint32_t value);
void SimBoardResetDevices();

// The LED latches of models 12 (0x408F, with 0x4087 beside it) and 13 (0x048E): what was written
// last (0xFF after a reset, or what the test set).
uint8_t SimBoardLatch(uint16_t port);
void SimBoardSetLatch(uint16_t port, uint8_t value);

// The chip: absent after a reset. Present, it answers at one configuration port (0x2E or 0x4E)
// with the given id and the GPIO block at gpio_base.
void SimSuperIoSetup(uint16_t config_port, uint16_t chip_id, uint16_t gpio_base);
// A configuration register of a logical device (global registers below 0x30 in any device).
uint8_t SimSuperIoRegister(uint8_t device, uint8_t index);
bool SimSuperIoInConfigMode();
// The byte of the GPIO block at gpio_base + offset (the LED is bits 1-0 of offset 2).
uint8_t SimGpioRegister(uint8_t offset);
void SimGpioSetRegister(uint8_t offset, uint8_t value);
