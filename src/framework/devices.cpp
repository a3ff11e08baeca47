#include "framework/devices.h"

#include <cstdio>
#include <cstring>

#include "cpu/signals.h"
#include "framework/memory.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/slowdown_timer.h"
#include "framework/startup.h"
#include "framework/state_list.h"
#include "framework/virt_timer.h"
#include "ui/gui.h"

namespace {

// Filled during static initialisation by the devices' own files; constant
// initialised, so registration order does not matter.
device_factory_t device_factories[N_DEVICE_KINDS];

// The devices that misc.plugin_ctrl switches, by child name.
const struct {
  const char* name;
  device_kind_t kind;
} optional_devices[] = {
    {"unmapped", DEV_UNMAPPED},   {"biosdev", DEV_BIOSDEV},   {"speaker", DEV_SPEAKER},
    {"extfpuirq", DEV_EXTFPUIRQ}, {"gameport", DEV_GAMEPORT}, {"pci_ide", DEV_PCI_IDE},
    {"acpi", DEV_ACPI},           {"ioapic", DEV_IOAPIC},
};

bool option_bool(const char* path) { return sim_interface->lookup_param_bool(path)->get() != 0; }

bool i440fx_support() { return option_bool("pci.i440fx_support"); }

// Whether the option formed with n is set for some n from first to last.
bool any_enabled(const char* format, int first, int last) {
  for (int n = first; n <= last; n++) {
    char path[48];
    std::snprintf(path, sizeof(path), format, n);
    if (option_bool(path)) return true;
  }
  return false;
}

uint32_t default_read(void*, uint32_t, unsigned len) { return all_ones(len); }
void default_write(void*, uint32_t, uint32_t, unsigned) {}

void reset_default_record(io_handler& h) {
  h.next = h.prev = &h;
  h.read = default_read;
  h.write = default_write;
  h.owner = nullptr;
  h.name = "Default";
  h.use_count = 0;
  h.width_mask = 7;
}

// A device created for a hub pointer must implement that pointer's
// interface; otherwise the stub stays in place.
template <class T>
void plug(T*& pointer, qz_devmodel_c* device, const char* name) {
  if (!device) return;
  if (T* typed = dynamic_cast<T*>(device)) {
    pointer = typed;
  } else {
    plugin_log.panic("device '%s' does not implement its interface", name);
  }
}

template <class T>
void drop(T*& pointer, T* stub) {
  if (pointer != stub) delete pointer;
  pointer = stub;
}

// Registry helpers shared by the read and the write side.
template <class F>
io_handler* find_or_add(io_handler& head, void* owner, F callback, F io_handler::*field,
                        const char* name, uint8_t width_mask) {
  for (io_handler* h = head.next; h != &head; h = h->next) {
    if (h->*field == callback && h->owner == owner && h->width_mask == width_mask &&
        h->name == name)
      return h;
  }
  io_handler* h = new io_handler{};
  h->*field = callback;
  h->owner = owner;
  h->name = name;
  h->width_mask = width_mask;
  h->prev = head.prev;
  h->next = &head;
  head.prev->next = h;
  head.prev = h;
  return h;
}

template <class F>
bool add_range(io_handler* table[], io_handler& head, void* owner, F callback, F io_handler::*field,
               uint32_t first, uint32_t last, const char* name, uint8_t width_mask) {
  if (!callback || last < first) return false;
  for (uint64_t port = first; port <= last; port++) {
    if (table[port & 0xFFFF] != &head) return false;
  }
  io_handler* h = find_or_add(head, owner, callback, field, name, width_mask);
  for (uint64_t port = first; port <= last; port++) {
    table[port & 0xFFFF] = h;
    h->use_count++;
  }
  return true;
}

template <class F>
bool remove_port(io_handler* table[], io_handler& head, void* owner, F callback,
                 F io_handler::*field, uint32_t port, uint8_t width_mask) {
  io_handler*& entry = table[port & 0xFFFF];
  io_handler* h = entry;
  if (h == &head || h->*field != callback || h->owner != owner || h->width_mask != width_mask)
    return false;
  entry = &head;
  if (--h->use_count == 0) {
    h->prev->next = h->next;
    h->next->prev = h->prev;
    delete h;
  }
  return true;
}

template <class F>
bool remove_range(io_handler* table[], io_handler& head, void* owner, F callback,
                  F io_handler::*field, uint32_t first, uint32_t last, uint8_t width_mask) {
  bool all = true;
  for (uint64_t port = first; port <= last; port++) {
    if (!remove_port(table, head, owner, callback, field, uint32_t(port), width_mask)) all = false;
  }
  return all;
}

}  // namespace

device_factory_registration::device_factory_registration(device_kind_t kind,
                                                         device_factory_t factory) {
  device_factories[kind] = factory;
}

device_factory_t set_device_factory(device_kind_t kind, device_factory_t factory) {
  device_factory_t previous = device_factories[kind];
  device_factories[kind] = factory;
  return previous;
}

qz_devices_c::qz_devices_c()
    : bulk_io_addr(nullptr),
      bulk_io_requested(0),
      bulk_io_done(0),
      default_read_handler(),
      default_write_handler(),
      mouse_enabled(false),
      mouse_type(0),
      mouse_hook(),
      usb_mouse_hook(),
      keypad_hook(),
      hub_timer_index(0),
      device_list(nullptr),
      timer_calls(0) {
  set_prefix("DEV");
  dev_pit = nullptr;
  use_stubs();
  setup_port_tables();
}

qz_devices_c::~qz_devices_c() {
  hub_timer_index = TIMER_NONE;
  free_handler_list(default_read_handler);
  free_handler_list(default_write_handler);
}

// ---------------------------------------------------------------- life cycle

qz_devmodel_c* qz_devices_c::create(device_kind_t kind, const char* name) {
  if (!device_factories[kind]) return nullptr;
  qz_devmodel_c* device = device_factories[kind]();
  if (name) add_listed_device(0, device, name);
  return device;
}

void qz_devices_c::init_devices() {
  setup_port_tables();
  keypad_hook = {};
  mouse_hook = {};
  usb_mouse_hook = {};
  mouse_enabled = option_bool("keyboard_mouse.mouse.enabled");
  mouse_type = uint8_t(sim_interface->lookup_param_enum("keyboard_mouse.mouse.type")->get());
  virtual_timer.init_virtual_timers();
  slowdown_timer.init_slowdown();

  plug(dev_cmos, create(DEV_CMOS, nullptr), "cmos");
  plug(dev_dma, create(DEV_DMA, nullptr), "dma");
  plug(dev_pic, create(DEV_PIC, nullptr), "pic");
  dev_pit = create(DEV_PIT, nullptr);
  plug(dev_vga, create(DEV_VGA, nullptr), "vga");
  plug(dev_floppy, create(DEV_FLOPPY, nullptr), "floppy");
  bool pci = i440fx_support();
  if (pci) {
    plug(dev_pci_bridge, create(DEV_PCI_BRIDGE, nullptr), "pci");
    plug(dev_pci2isa, create(DEV_PCI2ISA, nullptr), "pci2isa");
  } else {
    sim_interface->lookup_param_bool("misc.plugin_ctrl.pci_ide")->set(0);
    sim_interface->lookup_param_bool("misc.plugin_ctrl.acpi")->set(0);
  }

  qz_list_c* plugin_ctrl = static_cast<qz_list_c*>(sim_interface->lookup_param("misc.plugin_ctrl"));
  for (int i = 0; i < plugin_ctrl->get_size(); i++) {
    qz_param_c* entry = plugin_ctrl->get(i);
    if (entry->get_type() != PT_BOOL || static_cast<qz_param_bool_c*>(entry)->get() == 0) continue;
    for (const auto& optional : optional_devices) {
      if (std::strcmp(entry->get_name(), optional.name) != 0) continue;
      qz_devmodel_c* device = create(optional.kind, optional.name);
      switch (optional.kind) {
        case DEV_SPEAKER: plug(dev_speaker, device, optional.name); break;
        case DEV_PCI_IDE: plug(dev_pci_ide, device, optional.name); break;
        case DEV_ACPI: plug(dev_acpi, device, optional.name); break;
        case DEV_IOAPIC: plug(dev_ioapic, device, optional.name); break;
        default: break;
      }
    }
  }
  plug(dev_keyboard, create(DEV_KEYBOARD, "keyboard"), "keyboard");
  if (any_ata_channel_enabled()) plug(dev_hard_drive, create(DEV_HARD_DRIVE, "harddrv"), "HD");
  if (any_serial_port_enabled()) create(DEV_SERIAL, "serial");
  if (any_parallel_port_enabled()) create(DEV_PARALLEL, "parallel");
  if (pci) {
    if (dev_pci_bridge->is_pci_slot_device("pcivga") &&
        sim_interface->lookup_param_string("display.vga_extension")->equals("vbe"))
      create(DEV_PCIVGA, "pcivga");
    if (option_bool("ports.usb.uhci.enabled")) create(DEV_USB_UHCI, "usb_uhci");
    if (option_bool("ports.usb.ohci.enabled")) create(DEV_USB_OHCI, "usb_ohci");
  }
  if (option_bool("network.ne2k.enabled")) plug(dev_ne2k, create(DEV_NE2K, "ne2k"), "ne2k");
  if (option_bool("sound.sb16.enabled")) create(DEV_SB16, "sb16");

  dev_cmos->init();
  dev_dma->init();
  dev_floppy->init();
  dev_pci_bridge->init();
  dev_pci2isa->init();
  dev_vga->init();
  dev_pic->init();
  if (dev_pit) dev_pit->init();

  add_io_read_handler(this, port92_read, 0x92, "Port 92h System Control", 1);
  add_io_write_handler(this, port92_write, 0x92, "Port 92h System Control", 1);
  // Without the clock device there is nowhere to keep the sizes.
  if (dev_cmos != &cmos_stub) write_memory_size_to_cmos();

  if (hub_timer_index != TIMER_NONE) {
    hub_timer_index = pc_system.add_timer_ticks(
        this, devices_timer, uint64_t(pc_system.ticks_per_usec * 100.0), true, true, "devices");
  }
  timer_calls = 0;
  bulk_io_addr = nullptr;
  bulk_io_requested = 0;
  bulk_io_done = 0;

  for (device_t* d = device_list; d; d = d->next) {
    plugin_log.info("init_dev of '%s' plugin device by virtual method", d->name);
    d->device->init();
  }
  if (dev_cmos != &cmos_stub) dev_cmos->checksum();
}

// Base memory is always 640 KB; extended memory is counted in KB above
// 1 MB (at most 63 MB) and in 64 KB blocks above 16 MB.
void qz_devices_c::write_memory_size_to_cmos() {
  uint64_t kb = uint64_t(sim_interface->lookup_param_num("memory.standard.ram.size")->get()) * 1024;
  uint64_t extended = kb <= 1024 ? 0 : kb - 1024;
  if (extended > 0xFC00) extended = 0xFC00;
  uint64_t above16 = kb <= 16384 ? 0 : (kb - 16384) / 64;
  if (above16 > 0xFFFF) above16 = 0xFFFF;
  dev_cmos->set_reg(0x15, 0x80);
  dev_cmos->set_reg(0x16, 0x02);
  dev_cmos->set_reg(0x17, uint8_t(extended));
  dev_cmos->set_reg(0x30, uint8_t(extended));
  dev_cmos->set_reg(0x18, uint8_t(extended >> 8));
  dev_cmos->set_reg(0x31, uint8_t(extended >> 8));
  dev_cmos->set_reg(0x34, uint8_t(above16));
  dev_cmos->set_reg(0x35, uint8_t(above16 >> 8));
}

void qz_devices_c::reset_devices(unsigned type) {
  physical_memory.smram_enabled = physical_memory.smram_open = physical_memory.smram_closed = false;
  if (i440fx_support()) {
    dev_pci_bridge->reset(type);
    dev_pci2isa->reset(type);
  }
  dev_cmos->reset(type);
  dev_dma->reset(type);
  dev_floppy->reset(type);
  dev_vga->reset(type);
  dev_pic->reset(type);
  if (dev_pit) dev_pit->reset(type);
  reset_listed_devices(type);
}

void qz_devices_c::register_devices_state() {
  virtual_timer.register_virtual_timer_state();
  if (i440fx_support()) {
    dev_pci_bridge->register_state();
    dev_pci2isa->register_state();
  }
  dev_cmos->register_state();
  dev_dma->register_state();
  dev_floppy->register_state();
  dev_vga->register_state();
  dev_pic->register_state();
  if (dev_pit) dev_pit->register_state();
  register_listed_devices_state();
}

void qz_devices_c::devices_after_restore() {
  slowdown_timer.after_restore();
  virtual_timer.after_restore();
  if (i440fx_support()) {
    dev_pci_bridge->after_restore();
    dev_pci2isa->after_restore();
  }
  dev_cmos->after_restore();
  dev_vga->after_restore();
  for (device_t* d = device_list; d; d = d->next) d->device->after_restore();
}

void qz_devices_c::exit_devices() {
  // Resetting the tables as well keeps any later port access off the freed
  // records and off the handlers of deleted devices.
  setup_port_tables();
  virtual_timer.reset_virtual_timers();
  slowdown_timer.reset_slowdown();
  delete dev_pit;
  dev_pit = nullptr;
  drop(dev_cmos, &cmos_stub);
  drop(dev_dma, &dma_stub);
  drop(dev_pic, &pic_stub);
  drop(dev_vga, &vga_stub);
  drop(dev_floppy, &floppy_stub);
  drop(dev_pci_bridge, &pci_bridge_stub);
  drop(dev_pci2isa, &pci2isa_stub);
  delete_listed_devices();
  use_stubs();
}

void qz_devices_c::use_stubs() {
  dev_pci_bridge = &pci_bridge_stub;
  dev_pci2isa = &pci2isa_stub;
  dev_pci_ide = &pci_ide_stub;
  dev_acpi = &acpi_stub;
  dev_keyboard = &keyboard_stub;
  dev_dma = &dma_stub;
  dev_floppy = &floppy_stub;
  dev_cmos = &cmos_stub;
  dev_vga = &vga_stub;
  dev_pic = &pic_stub;
  dev_hard_drive = &hard_drive_stub;
  dev_ne2k = &ne2k_stub;
  dev_speaker = &speaker_stub;
  dev_ioapic = &ioapic_stub;
}

// ------------------------------------------------------------- device list

void qz_devices_c::add_listed_device(unsigned type, qz_devmodel_c* device, const char* name) {
  if (type == PLUGTYPE_CORE) return;
  device_t* record = new device_t{name, nullptr, device, nullptr};
  device_t** tail = &device_list;
  while (*tail) tail = &(*tail)->next;
  *tail = record;
}

void qz_devices_c::reset_listed_devices(unsigned type) {
  for (device_t* d = device_list; d; d = d->next) {
    plugin_log.info("reset of '%s' plugin device by virtual method", d->name);
    d->device->reset(type);
  }
}

void qz_devices_c::register_listed_devices_state() {
  for (device_t* d = device_list; d; d = d->next) {
    plugin_log.info("register state of '%s' plugin device by virtual method", d->name);
    d->device->register_state();
  }
}

void qz_devices_c::delete_listed_devices() {
  while (device_t* d = device_list) {
    device_list = d->next;
    if (!d->reserved) delete d->device;
    delete d;
  }
}

// ---------------------------------------------------------------- port 0x92

uint32_t qz_devices_c::port92_read(void*, uint32_t, unsigned) {
  return pc_system.enable_a20 ? 0x02 : 0x00;
}

void qz_devices_c::port92_write(void*, uint32_t, uint32_t value, unsigned) {
  pc_system.set_a20((value & 0x02) != 0);
  if (value & 0x01) {
    pc_system.set_a20(true);
    cpu_reset(RESET_SOFTWARE);
  }
}

// ------------------------------------------------------------------- timer

void qz_devices_c::devices_timer(void* owner) {
  qz_devices_c* hub = static_cast<qz_devices_c*>(owner);
  if (++hub->timer_calls < 10) return;
  hub->timer_calls = 0;
  sim_interface->periodic_tick();
  if (!pc_system.stop_request && current_gui) current_gui->poll_events();
  // The interrupt-signal handler only records the signal; act on it here.
  qz_poll_interrupt_signal();
}

// -------------------------------------------------------------- saved state

void qz_devices_c::register_pci_config_state(qz_list_c* parent, uint8_t* pci_conf) {
  qz_state_list_c list(parent, "pci_conf");
  for (unsigned i = 0; i < 256; i++) list.hex(state_index_name("0x%02x", i), &pci_conf[i]);
}

bool qz_devices_c::any_ata_channel_enabled() {
  return any_enabled("ata.%d.resources.enabled", 0, 3);
}

bool qz_devices_c::any_serial_port_enabled() {
  return any_enabled("ports.serial.%d.enabled", 1, 4);
}

bool qz_devices_c::any_parallel_port_enabled() {
  return any_enabled("ports.parallel.%d.enabled", 1, 2);
}

// ------------------------------------------------------------ port registry

void qz_devices_c::setup_port_tables() {
  free_handler_list(default_read_handler);
  free_handler_list(default_write_handler);
  reset_default_record(default_read_handler);
  reset_default_record(default_write_handler);
  for (unsigned port = 0; port < 65536; port++) {
    port_read_table[port] = &default_read_handler;
    port_write_table[port] = &default_write_handler;
  }
  for (std::string& owner : irq_owner) owner.clear();
}

// Frees every record chained behind a default record.
void qz_devices_c::free_handler_list(io_handler& head) {
  if (!head.next) return;
  for (io_handler* h = head.next; h != &head;) {
    io_handler* next = h->next;
    delete h;
    h = next;
  }
  head.next = head.prev = &head;
}

bool qz_devices_c::add_io_read_handler(void* owner, io_read_handler_t read, uint32_t port,
                                       const char* name, uint8_t width_mask) {
  return add_range(port_read_table, default_read_handler, owner, read, &io_handler::read, port,
                   port, name, width_mask);
}

bool qz_devices_c::add_io_write_handler(void* owner, io_write_handler_t write, uint32_t port,
                                        const char* name, uint8_t width_mask) {
  return add_range(port_write_table, default_write_handler, owner, write, &io_handler::write, port,
                   port, name, width_mask);
}

bool qz_devices_c::add_io_read_range(void* owner, io_read_handler_t read, uint32_t first,
                                     uint32_t last, const char* name, uint8_t width_mask) {
  return add_range(port_read_table, default_read_handler, owner, read, &io_handler::read, first,
                   last, name, width_mask);
}

bool qz_devices_c::add_io_write_range(void* owner, io_write_handler_t write, uint32_t first,
                                      uint32_t last, const char* name, uint8_t width_mask) {
  return add_range(port_write_table, default_write_handler, owner, write, &io_handler::write, first,
                   last, name, width_mask);
}

bool qz_devices_c::set_default_io_read_handler(io_read_handler_t read, void* owner,
                                               const char* name, uint8_t width_mask) {
  default_read_handler.read = read;
  default_read_handler.owner = owner;
  default_read_handler.name = name;
  default_read_handler.width_mask = width_mask;
  return true;
}

bool qz_devices_c::set_default_io_write_handler(io_write_handler_t write, void* owner,
                                                const char* name, uint8_t width_mask) {
  default_write_handler.write = write;
  default_write_handler.owner = owner;
  default_write_handler.name = name;
  default_write_handler.width_mask = width_mask;
  return true;
}

bool qz_devices_c::remove_io_read_handler(void* owner, io_read_handler_t read, uint32_t port,
                                          uint8_t width_mask) {
  return remove_port(port_read_table, default_read_handler, owner, read, &io_handler::read, port,
                     width_mask);
}

bool qz_devices_c::remove_io_write_handler(void* owner, io_write_handler_t write, uint32_t port,
                                           uint8_t width_mask) {
  return remove_port(port_write_table, default_write_handler, owner, write, &io_handler::write,
                     port, width_mask);
}

bool qz_devices_c::remove_io_read_range(void* owner, io_read_handler_t read, uint32_t first,
                                        uint32_t last, uint8_t width_mask) {
  return remove_range(port_read_table, default_read_handler, owner, read, &io_handler::read, first,
                      last, width_mask);
}

bool qz_devices_c::remove_io_write_range(void* owner, io_write_handler_t write, uint32_t first,
                                         uint32_t last, uint8_t width_mask) {
  return remove_range(port_write_table, default_write_handler, owner, write, &io_handler::write,
                      first, last, width_mask);
}

bool qz_devices_c::claim_irq(unsigned irq, const char* name) {
  if (irq >= 16) {
    panic("IO device %s registered with IRQ=%d above %u", name, int(irq), 15u);
    return false;
  }
  if (!irq_owner[irq].empty()) {
    panic("IRQ %u conflict, %s with %s", irq, irq_owner[irq].c_str(), name);
    return false;
  }
  irq_owner[irq] = name;
  return true;
}

bool qz_devices_c::release_irq(const char* name, unsigned irq) {
  if (irq >= 16) {
    panic("IO device %s tried to unregister IRQ %d above %u", name, int(irq), 15u);
    return false;
  }
  if (irq_owner[irq].empty() || irq_owner[irq] != name) return false;
  irq_owner[irq].clear();
  return true;
}
