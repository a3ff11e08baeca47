// The 32-bit kernel loader: the port-access log, the images in guest RAM,
// the Linux boot parameter page and the switch into the kernel.
#include "framework/kernel_loader.h"

#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/crregs.h"
#include "cpu/far_xfer.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "host/host.h"

namespace {

enum { LOADER_NONE = 0, LOADER_LINUX = 1, LOADER_NULL_KERNEL = 2 };

constexpr uint16_t KERNEL_CODE_SELECTOR = 0x10;
constexpr uint16_t KERNEL_DATA_SELECTOR = 0x18;

const char* option_text(const char* path) { return sim_interface->lookup_param_string(path)->getptr(); }

uint32_t round_to_page(uint64_t size) { return uint32_t((size + 0xFFF) & ~uint64_t(0xFFF)); }

// Ends the run as the loader's placement failures do: exit code 1.
[[noreturn]] void give_up() {
  sim_interface->quit(1);
  throw qz_quit_request{1};  // quit() without a quit point exits itself
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v));
  put16(p + 2, uint16_t(v >> 16));
}
void put64(uint8_t* p, uint64_t v) {
  put32(p, uint32_t(v));
  put32(p + 4, uint32_t(v >> 32));
}

// The processor's faults leave through its jump buffer, which otherwise
// only run_cpu sets. With the loader's own descriptor table the switch
// cannot fault, unless guest RAM gave the table no storage: then the
// answer is false.
bool enter_linux_kernel() {
  qz_cpu_c& c = the_cpu;
  if (__builtin_setjmp(c.exception_jmp_buf)) return false;
  c.gpr[REG_ESI] = BOOT_PAGE_ADDRESS;
  c.GDTR.base = BOOT_GDT_ADDRESS;
  c.GDTR.limit = 0x400;
  invalidate_fetch_window();
  invalidate_access_caches();
  // A 32-bit kernel's entry code writes through DS, ES and SS before it
  // loads them, so they take the flat data segment too.
  for (unsigned seg : {SEG_SS, SEG_DS, SEG_ES}) load_seg_reg_protected(seg, KERNEL_DATA_SELECTOR);
  jump_protected(KERNEL_CODE_SELECTOR, KERNEL_LOAD_ADDRESS);
  return true;
}

void start_linux() {
  // Open before the images load: a port log that closed the gate would
  // otherwise put the kernel over the first megabyte.
  pc_system.set_a20(true);
  uint32_t kernel_size = load_image_into_ram(option_text("boot_params.load32bitos.path"),
                                             KERNEL_LOAD_ADDRESS);
  uint32_t initrd_address = 0, initrd_size = 0;
  const char* initrd = option_text("boot_params.load32bitos.initrd");
  if (initrd[0]) {
    int64_t size = host::file_size(initrd);
    if (size < 0) give_up();
    initrd_address = initrd_placement(physical_memory.get_memory_len(), uint64_t(size),
                                      KERNEL_LOAD_ADDRESS + kernel_size);
    if (!initrd_address) {
      general_log->panic("the initial RAM disk '%s' does not fit in guest RAM above the kernel",
                         initrd);
      give_up();
    }
    initrd_size = load_image_into_ram(initrd, initrd_address);
  }
  setup_linux_boot_page(initrd_address, initrd_size);
  // Both interrupt controllers initialised (vectors 0x20 and 0x28, cascade
  // on line 2) and masked but for the cascade.
  static const uint16_t pic_writes[][2] = {{0x20, 0x11}, {0xA0, 0x11}, {0x21, 0x20}, {0xA1, 0x28},
                                           {0x21, 0x04}, {0xA1, 0x02}, {0x21, 0x01}, {0xA1, 0x01},
                                           {0x21, 0xFF}, {0xA1, 0xFB}};
  for (const auto& w : pic_writes) device_hub.outp(w[0], w[1], 1);
  the_cpu.EFLAGS &= ~EFLAGS_IF;
  device_hub.outp(0x70, 0x80, 1);  // CMOS index, NMI off
  if (!set_cr0(the_cpu.CR0 | 1)) give_up();
  if (!enter_linux_kernel()) {
    general_log->panic("the 32-bit kernel loader could not enter the kernel");
    give_up();
  }
}

void start_null_kernel() {
  load_image_into_ram(option_text("boot_params.load32bitos.path"), KERNEL_LOAD_ADDRESS);
  qz_cpu_c& c = the_cpu;
  c.CR0 |= 1;
  c.gpr[REG_EIP] = c.prev_eip = KERNEL_LOAD_ADDRESS;
  for (unsigned seg : {SEG_CS, SEG_DS}) {
    segment_reg_t& s = c.sregs[seg];
    s.base = 0;
    s.limit_scaled = 0xFFFFFFFF;
    s.granularity = 1;
    s.d_b = 1;
  }
  update_cpu_mode();
  invalidate_fetch_window();
  invalidate_access_caches();
}

}  // namespace

void load_32bit_os_image() {
  const char* iolog = option_text("boot_params.load32bitos.iolog");
  if (iolog[0]) replay_port_log(iolog);
  switch (sim_interface->lookup_param_enum("boot_params.load32bitos.which")->get()) {
    case LOADER_LINUX: start_linux(); break;
    case LOADER_NULL_KERNEL: start_null_kernel(); break;
    default: break;
  }
}

void replay_port_log(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (!f) {
    general_log->panic("could not open IO init file.");
    return;
  }
  char line[256];
  while (std::fgets(line, sizeof(line), f)) {
    // Blank lines (the end of the file) carry no access.
    if (line[std::strspn(line, " \t\r\n")] == '\0') continue;
    unsigned len, direction, port, value;
    if (std::sscanf(line, "%u %u %x %x", &len, &direction, &port, &value) != 4) {
      general_log->panic("could not open IO init file.");
      break;
    }
    // Devices take only the widths of the port instructions.
    if ((direction != 0 && direction != 1) || (len != 1 && len != 2 && len != 4)) {
      general_log->panic("bad IO op in init filen");
      continue;
    }
    if (direction == 0)
      device_hub.inp(uint16_t(port), len);
    else
      device_hub.outp(uint16_t(port), value, len);
  }
  std::fclose(f);
}

void setup_linux_boot_page(uint32_t initrd_address, uint32_t initrd_size) {
  uint8_t page[4096] = {};
  put32(&page[0x004], 0x50030000);  // video page 0, mode 3, 80 columns
  put16(&page[0x00A], 3);           // EGA information
  put16(&page[0x00E], 0x0119);      // 25 lines, VGA present
  put16(&page[0x010], 16);          // character height
  put32(&page[0x1E0], uint32_t((physical_memory.get_memory_len() >> 20) - 1) * 1024);
  put32(&page[0x1FC], 0xAA550100);  // root device 0x0100, boot signature
  put32(&page[0x210], 1);           // loader type
  put32(&page[0x218], initrd_address);
  put32(&page[0x21C], initrd_size);
  put64(&page[BOOT_GDT_ADDRESS - BOOT_PAGE_ADDRESS + KERNEL_CODE_SELECTOR], 0x00CF9A000000FFFFull);
  put64(&page[BOOT_GDT_ADDRESS - BOOT_PAGE_ADDRESS + KERNEL_DATA_SELECTOR], 0x00CF92000000FFFFull);
  physical_memory.writePhysicalPage(BOOT_PAGE_ADDRESS, sizeof(page), page);
}

uint32_t load_image_into_ram(const char* path, uint32_t address) {
  std::FILE* f = std::fopen(path, "rb");
  int64_t size = f ? host::file_size(path) : -1;
  if (size < 0 || uint64_t(address) + uint64_t(size) > physical_memory.get_memory_len()) {
    if (f) std::fclose(f);
    give_up();
  }
  constexpr uint64_t BLOCK = qz_memory_c::BLOCK_SIZE;
  uint64_t a = address, remaining = uint64_t(size);
  while (remaining) {
    uint64_t n = BLOCK - (a & (BLOCK - 1));
    if (n > remaining) n = remaining;
    // No storage left (said by physical memory): the loading ends.
    uint8_t* dest = physical_memory.getHostMemAddr(uint32_t(a), MEM_WRITE);
    if (!dest) break;
    if (std::fread(dest, 1, size_t(n), f) != size_t(n)) {
      std::fclose(f);
      give_up();
    }
    for (uint64_t page = a & ~uint64_t(0xFFF); page < a + n; page += 0x1000) note_ram_write(uint32_t(page));
    a += n;
    remaining -= n;
  }
  std::fclose(f);
  return round_to_page(uint64_t(size));
}

uint32_t initrd_placement(uint64_t ram_size, uint64_t size, uint32_t kernel_end) {
  uint64_t top = (ram_size < INITRD_ADDRESS_LIMIT ? ram_size : INITRD_ADDRESS_LIMIT) & ~uint64_t(0xFFF);
  uint64_t rounded = round_to_page(size);
  if (size > top || rounded > top || top - rounded < kernel_end) return 0;
  return uint32_t(top - rounded);
}
