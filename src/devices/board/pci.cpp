/*
 * Emulates the PCI host bridge. Devices register by devfunc in a table that init empties, so this
 * init must run before theirs; the first reset then reports slot options that no device took. The
 * guest stores an address at port 0xCF8, and accesses at 0xCFC-0xCFF go through addressed_function
 * to the configuration handlers of the chosen device, which may be the bridge itself.
 * pci_set_base_mem and pci_set_base_io move a device's region after its BAR bytes changed.
 */
#include "devices/board/pci.h"

#include <cstdio>
#include <cstring>

#include "cpu/signals.h"
#include "devices/board/pci_config.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"

qz_pci_bridge_c* the_pci_bridge = nullptr;

namespace {

qz_devmodel_c* create_pci_bridge() { return new qz_pci_bridge_c(); }
const device_factory_registration registration(DEV_PCI_BRIDGE, create_pci_bridge);

// Table indices run from 0 to 19, so 20 can mark a free devfunc.
constexpr uint8_t NO_FUNCTION = QZ_MAX_PCI_DEVICES;

// The value of the option pci.slot.n (1-5).
const char* slot_option(int n) {
  char path[16];
  std::snprintf(path, sizeof(path), "pci.slot.%d", n);
  return sim_interface->lookup_param_string(path)->getptr();
}

uint32_t bar_value(const uint8_t* bar) {
  return bar[0] | uint32_t(bar[1]) << 8 | uint32_t(bar[2]) << 16 | uint32_t(bar[3]) << 24;
}

// A PAM register changed what the BIOS area maps: no cached translation, and
// no code decoded from the side no longer read, may keep the old choice.
void pam_changed() {
  flush_tlb();
  for (uint32_t page = 0xC0000; page < 0x100000; page += 0x1000) note_ram_write(page);
}

}  // namespace

qz_pci_bridge_c::qz_pci_bridge_c()
    : pci_handler_id(),
      pci_handler(),
      num_pci_handlers(0),
      slot_used(),
      slots_checked(false),
      confAddr(0),
      confData(0),
      pci_conf() {
  set_prefix("PCI");
  the_pci_bridge = this;
}

qz_pci_bridge_c::~qz_pci_bridge_c() {
  if (the_pci_bridge == this) the_pci_bridge = nullptr;
}

// ------------------------------------------------------------ registration

bool qz_pci_bridge_c::register_pci_handlers(qz_pci_device_stub_c* device, uint8_t* devfunc,
                                            const char* name, const char*) {
  bool chipset = std::strcmp(name, "pci") == 0 || std::strcmp(name, "pci2isa") == 0 ||
                 std::strcmp(name, "pci_ide") == 0;
  // A devfunc of 0 asks for placement by option: slot 3 gives 0x10 + 2 * 8 = 0x20, which is device
  // 4, function 0. Without a matching slot it stays 0, which the bridge itself occupies, and the
  // test after the loop refuses the device.
  if (!chipset && *devfunc == 0) {
    for (int n = 1; n <= 5; n++) {
      const char* slot = slot_option(n);
      if (slot[0] && std::strcmp(slot, name) == 0) {
        *devfunc = uint8_t(0x10 + (n - 1) * 8);
        slot_used[n - 1] = true;
        break;
      }
    }
  }
  if (pci_handler_id[*devfunc] != NO_FUNCTION) return false;
  if (num_pci_handlers >= QZ_MAX_PCI_DEVICES) {
    panic("  try increasing QZ_MAX_PCI_DEVICES");
    return false;
  }
  pci_handler[num_pci_handlers] = device;
  pci_handler_id[*devfunc] = uint8_t(num_pci_handlers++);
  return true;
}

bool qz_pci_bridge_c::is_pci_slot_device(const char* name) {
  for (int n = 1; n <= 5; n++) {
    const char* slot = slot_option(n);
    if (slot[0] && std::strcmp(slot, name) == 0) return true;
  }
  return false;
}

// ------------------------------------------------------ configuration cycles

qz_pci_device_stub_c* qz_pci_bridge_c::addressed_function() const {
  // Bit 31 enables the data window and bits 16-23 hold the bus, of which only 0 exists here.
  // 0x80000860 selects devfunc 0x08, register 0x60.
  if (!(confAddr & 0x80000000u) || ((confAddr >> 16) & 0xFF) != 0) return nullptr;
  uint8_t id = pci_handler_id[(confAddr >> 8) & 0xFF];
  // The comparison also rejects NO_FUNCTION, since num_pci_handlers stops at 20.
  return id < num_pci_handlers ? pci_handler[id] : nullptr;
}

uint32_t qz_pci_bridge_c::read_handler(void* owner, uint32_t port, unsigned len) {
  qz_pci_bridge_c* self = static_cast<qz_pci_bridge_c*>(owner);
  if (port == 0xCF8) return self->confAddr;
  qz_pci_device_stub_c* function = self->addressed_function();
  if (!function) {
    self->confData = 0xFFFFFFFF;
    return all_ones(len);
  }
  // The port supplies the byte within the dword: with 0x80000860 latched, a read at port 0xCFE
  // goes to register 0x62.
  uint8_t address = uint8_t((self->confAddr & 0xFC) + (port & 3));
  self->confData = function->pci_read_handler(address, len);
  return self->confData;
}

void qz_pci_bridge_c::write_handler(void* owner, uint32_t port, uint32_t value, unsigned len) {
  qz_pci_bridge_c* self = static_cast<qz_pci_bridge_c*>(owner);
  if (port == 0xCF8) {
    self->confAddr = value;
    return;
  }
  qz_pci_device_stub_c* function = self->addressed_function();
  if (!function) return;
  unsigned k = port & 3;
  uint8_t address = uint8_t((self->confAddr & 0xFC) + k);
  // Identity, revision, class and header type are never written.
  if (address <= 0x03 || (address >= 0x08 && address <= 0x0B) || address == 0x0E) return;
  function->pci_write_handler(address, value, len);
  self->confData = value << (8 * k);
}

// --------------------------------------------------- own configuration space

uint32_t qz_pci_bridge_c::pci_read_handler(uint8_t address, unsigned len) {
  return pci_conf_read(pci_conf, address, len);
}

void qz_pci_bridge_c::pci_write_handler(uint8_t address, uint32_t value, unsigned len) {
  if (pci_conf_in_bar_area(address)) return;
  // The flag holds pam_changed back until the whole write is stored, so a four-byte write to 0x5C
  // flushes once, with the final values in place.
  bool pam = false;
  pci_conf_write_bytes(address, value, len, [&](uint8_t a, uint8_t byte) {
    if (a == 0x04) {
      // Bits 1 and 2 stay 1 whatever is written; bit 6 is the guest's to change.
      pci_conf[a] = (byte & 0x40) | 0x06;
    } else if (a == 0x06 || a == 0x0C) {
      // read-only
    } else if (a >= 0x59 && a <= 0x5F) {
      pci_conf[a] = byte;
      pam = true;
    } else if (a == 0x72) {
      smram_control(byte);
    } else {
      pci_conf[a] = byte;
    }
  });
  if (pam) pam_changed();
}

// D_OPEN bit 6, D_CLS bit 5, D_LCK bit 4, G_SMRAME bit 3; bit 1 reads 1.
void qz_pci_bridge_c::smram_control(uint8_t v) {
  // Once bit 4 is set, a write can neither clear it nor set bit 6. Writing 0x48 stores 0x4A while
  // unlocked, enabled and open, but 0x1A when locked, enabled and not open.
  uint8_t value = (pci_conf[0x72] & 0x10) ? uint8_t((v & 0x38) | 0x12) : uint8_t((v & 0x78) | 0x02);
  if (value & 0x08) {
    if ((value & 0x60) == 0x60) panic("SMRAM control: DOPEN not mutually exclusive with DCLS !");
    physical_memory.smram_enabled = true;
    physical_memory.smram_open = (value & 0x40) != 0;
    physical_memory.smram_closed = (value & 0x20) != 0;
  } else {
    physical_memory.smram_enabled = physical_memory.smram_open = physical_memory.smram_closed =
        false;
  }
  pci_conf[0x72] = value;
}

// ------------------------------------------------------------- memory type

// 16 KB segments 0xC0000-0xEC000 take the nibbles of registers 0x5A-0x5F,
// low nibble first; 0xF0000-0xFFFFF is the high nibble of 0x59.
bool qz_pci_bridge_c::pam_bit(uint32_t addr, const char* caller, uint8_t* reg, uint8_t* read_bit) {
  // 0xD4000 >> 14 is 53, so segment 5 uses register 0x5A + 2 = 0x5C and, being odd, bit 0x10.
  unsigned segment = (addr >> 14) & 0x3F;
  if (segment < 48) {
    panic("%s () Error: Memory Type not known !", caller);
    return false;
  }
  segment -= 48;
  if (segment >= 12) {
    *reg = pci_conf[0x59];
    *read_bit = 0x10;
  } else {
    *reg = pci_conf[0x5A + segment / 2];
    *read_bit = (segment & 1) ? 0x10 : 0x01;
  }
  return true;
}

unsigned qz_pci_bridge_c::rd_memType(uint32_t addr) {
  uint8_t reg, bit;
  // pam_bit leaves reg and bit unset when it fails; the && keeps them from being read, and the
  // result is 0.
  return pam_bit(addr, "rd_memType", &reg, &bit) && (reg & bit) ? 1 : 0;
}

unsigned qz_pci_bridge_c::wr_memType(uint32_t addr) {
  uint8_t reg, bit;
  // With 0x10 in register 0x5C, rd_memType gives 1 for 0xD4000 but this gives 0, as its bit is
  // 0x20.
  return pam_bit(addr, "wr_memType", &reg, &bit) && (reg & (bit << 1)) ? 1 : 0;
}

// ------------------------------------------------------------------- BARs

bool qz_pci_bridge_c::pci_set_base_mem(void* device, memory_handler_fn read,
                                       memory_handler_fn write, uint32_t* base, uint8_t* bar,
                                       unsigned size) {
  // Bits 1 and 2 are the type field of a memory BAR, and only plain 32-bit BARs are handled, so
  // both must be clear on entry.
  if (bar[0] & 0x06) {
    panic("PCI base memory flag 0x%02x not supported", bar[0] & 0x0F);
    return false;
  }
  // size must be a power of two. For size 0x1000, BAR bytes of 0xFFFFFFF0 are cut to 0xFFFFF000
  // and stored before the probe test returns, because the guest reads the region's size back from
  // them.
  uint32_t mask = ~(size - 1);
  uint32_t value = (bar_value(bar) & mask) | (bar[0] & 0x0F);
  for (unsigned i = 0; i < 4; i++) bar[i] = uint8_t(value >> (8 * i));
  uint32_t new_base = value & ~0x0Fu;
  // A sizing probe (all ones written) leaves the region where it is.
  if (new_base == ((0u - size) & ~0x0Fu) || new_base == *base) return false;
  // A base of 0 means unmapped, with nothing to remove or to add. The old range has to go while
  // *base still holds it.
  if (*base) physical_memory.remove_memory_handler(read, write, *base, *base + size - 1);
  if (new_base)
    physical_memory.add_memory_handler(device, read, write, new_base, new_base + size - 1);
  *base = new_base;
  return true;
}

bool qz_pci_bridge_c::pci_set_base_io(void* device, io_read_handler_t read,
                                      io_write_handler_t write, uint32_t* base, uint8_t* bar,
                                      unsigned size, const uint8_t* width_masks, const char* name) {
  // For size 0x20, BAR bytes of 0xC125 become 0xC121: base 0xC120 with flag bit 0 kept.
  uint32_t mask = ~(size - 1);
  bar[0] = uint8_t((bar[0] & mask & 0xFC) | (bar[0] & 0x03));
  bar[1] = uint8_t(bar[1] & (mask >> 8));
  uint32_t new_base = bar_value(bar) & ~0x03u;
  // Comparing the low 16 bits recognises a sizing probe whether or not the guest also wrote ones
  // to the upper half.
  if ((new_base & 0xFFFF) == ((0u - size) & 0xFFFF) || new_base == *base) return false;
  for (unsigned i = 0; i < size; i++) {
    // A zero mask marks an offset that gets no handler.
    if (!width_masks[i]) continue;
    if (*base) {
      device_hub.remove_io_read_handler(device, read, *base + i, width_masks[i]);
      device_hub.remove_io_write_handler(device, write, *base + i, width_masks[i]);
    }
    if (new_base) {
      device_hub.add_io_read_handler(device, read, new_base + i, name, width_masks[i]);
      device_hub.add_io_write_handler(device, write, new_base + i, name, width_masks[i]);
    }
  }
  *base = new_base;
  return true;
}

// --------------------------------------------------- start, reset and state

void qz_pci_bridge_c::init() {
  // Entries of 0 would name table index 0, and register_pci_handlers would take every devfunc for
  // occupied.
  std::memset(pci_handler_id, NO_FUNCTION, sizeof(pci_handler_id));
  std::memset(pci_handler, 0, sizeof(pci_handler));
  num_pci_handlers = 0;
  std::memset(slot_used, 0, sizeof(slot_used));
  slots_checked = false;
  device_hub.add_io_read_handler(this, read_handler, 0xCF8, "i440FX", 4);
  device_hub.add_io_write_handler(this, write_handler, 0xCF8, "i440FX", 4);
  for (uint32_t port = 0xCFC; port <= 0xCFF; port++) {
    device_hub.add_io_read_handler(this, read_handler, port, "i440FX", 7);
    device_hub.add_io_write_handler(this, write_handler, port, "i440FX", 7);
  }
  uint8_t devfunc = 0x00;
  register_pci_handlers(this, &devfunc, "pci", "440FX Host bridge");
  std::memset(pci_conf, 0, sizeof(pci_conf));
  pci_conf_set_identity(pci_conf, 0x8086, 0x1237, 0x00, 0x060000, 0x00);
}

void qz_pci_bridge_c::reset(unsigned) {
  // Every device has had its chance to take its slot by now.
  if (!slots_checked) {
    slots_checked = true;
    for (int n = 1; n <= 5; n++) {
      const char* slot = slot_option(n);
      if (slot[0] && !slot_used[n - 1]) panic("Unknown plugin '%s' at PCI slot #%d", slot, n);
    }
  }
  confAddr = confData = 0;
  pci_conf[0x0D] = pci_conf[0x0F] = 0;
  pci_conf_put(pci_conf, 0x04, 0x02800006, 4);
  pci_conf_put(pci_conf, 0x50, 0x80000100, 4);
  pci_conf_put(pci_conf, 0x54, 0x01000000, 4);
  pci_conf[0x58] = 0x10;
  // With the seven PAM registers at 0, rd_memType and wr_memType return 0 for all of
  // 0xC0000-0xFFFFF.
  std::memset(&pci_conf[0x59], 0, 7);
  pci_conf[0x72] = 0x02;
}

void qz_pci_bridge_c::register_state() {
  qz_state_list_c list("pci_bridge", "PCI Bridge State");
  list.hex("confAddr", &confAddr).hex("confData", &confData);
  device_hub.register_pci_config_state(list.get(), pci_conf);
}

// The SMRAM flags in physical_memory follow from register 0x72, so they are set again from the
// restored byte.
void qz_pci_bridge_c::after_restore() { smram_control(pci_conf[0x72]); }
