// The 32-bit kernel loader: starts an operating-system image without the
// BIOS's boot code. It replays a log of port accesses through the port
// tables, loads a kernel image (and for Linux an initial RAM disk and the
// boot parameter page) into guest RAM and leaves the processor in
// protected mode at the kernel's entry point. Configured by the
// "load32bitOSImage" directive (boot_params.load32bitos.*); start-up runs
// it once, after the hardware reset and before the main loop.
#pragma once

#include <cstdint>

constexpr uint32_t KERNEL_LOAD_ADDRESS = 0x100000;
constexpr uint32_t BOOT_PAGE_ADDRESS = 0x90000;
// The loader's descriptor table: flat 4 GB code at 0x10, data at 0x18.
constexpr uint32_t BOOT_GDT_ADDRESS = 0x90400;
// A 32-bit Linux kernel maps no more RAM than this for itself.
constexpr uint32_t INITRD_ADDRESS_LIMIT = 0x38000000;

void load_32bit_os_image();
// Replays the port-access log at path ("%u %u %x %x": length, direction,
// port, value); a bad line is reported and ends the replay.
void replay_port_log(const char* path);
// The Linux boot parameter page at BOOT_PAGE_ADDRESS, with its descriptor
// table.
void setup_linux_boot_page(uint32_t initrd_address, uint32_t initrd_size);
// Reads the file into guest RAM from address on and answers its size
// rounded up to 4 KB; quits with exit code 1 when the file cannot be read
// or does not fit.
uint32_t load_image_into_ram(const char* path, uint32_t address);
// Where an initial RAM disk of size bytes goes: page-aligned at the top of
// guest RAM (below INITRD_ADDRESS_LIMIT), where no kernel moves; 0 when it
// would reach down into the kernel image that ends at kernel_end.
uint32_t initrd_placement(uint64_t ram_size, uint64_t size, uint32_t kernel_end);
