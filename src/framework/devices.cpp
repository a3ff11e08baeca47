/*
 * Builds the emulated machine's devices from the configuration and carries them through init,
 * reset, state registration, restore and deletion. Factories indexed by kind make the devices;
 * core ones are held only through hub pointers, while the others go on a linked list that owns
 * them. A hub pointer leads to its stub until plug() finds that the new device implements the
 * interface. Each life-cycle pass takes the core devices first, in core_slots() order, then the
 * list in order of creation. init_devices must run before the other passes, and exit_devices puts
 * the stubs back.
 */
#include "framework/devices.h"

#include <cstdio>
#include <cstring>

#include "framework/memory.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/slowdown_timer.h"
#include "framework/startup.h"
#include "framework/state_list.h"
#include "framework/virt_timer.h"

namespace {

// Filled during static initialisation by the devices' own files; constant
// initialised, so registration order does not matter.
device_factory_t device_factories[N_DEVICE_KINDS];

// The devices that misc.plugin_ctrl switches, by child name.
const struct {
  // Compared by strcmp with the option's name, so spelling and case must match exactly; the same
  // literal then names the device in the list.
  const char* name;
  device_kind_t kind;
} optional_devices[] = {
    {"unmapped", DEV_UNMAPPED},   {"biosdev", DEV_BIOSDEV},   {"speaker", DEV_SPEAKER},
    {"extfpuirq", DEV_EXTFPUIRQ}, {"gameport", DEV_GAMEPORT}, {"pci_ide", DEV_PCI_IDE},
    {"acpi", DEV_ACPI},           {"ioapic", DEV_IOAPIC},
};

// The lookup result is dereferenced unchecked, so path must name an existing boolean parameter.
bool option_bool(const char* path) { return sim_interface->lookup_param_bool(path)->get() != 0; }

bool i440fx_support() { return option_bool("pci.i440fx_support"); }

// Whether the option formed with n is set for some n from first to last.
bool any_enabled(const char* format, int first, int last) {
  // Both bounds are included and the search stops at the first option set:
  // "ata.%d.resources.enabled" with 0 and 3 tries ata.0 to ata.3. The format must hold exactly one
  // %d, and the finished path must fit in 48 bytes with its NUL.
  for (int n = first; n <= last; n++) {
    char path[48];
    std::snprintf(path, sizeof(path), format, n);
    if (option_bool(path)) return true;
  }
  return false;
}

template <class T>
bool plug_into(T*& pointer, qz_devmodel_c* device, const char* name) {
  // The cast checks the object's real class at run time. On failure the pointer keeps its old
  // value, and the device still belongs to the caller or the list.
  if (T* typed = dynamic_cast<T*>(device)) {
    pointer = typed;
    return true;
  }
  plugin_log.panic("device '%s' does not implement its interface", name);
  return false;
}

}  // namespace

device_factory_registration::device_factory_registration(device_kind_t kind,
                                                         device_factory_t factory) {
  device_factories[kind] = factory;
}

// Affects only devices created afterwards. A null factory makes create() skip the kind, and the
// returned value, null if there was none, lets a caller restore the earlier state.
device_factory_t set_device_factory(device_kind_t kind, device_factory_t factory) {
  device_factory_t previous = device_factories[kind];
  device_factories[kind] = factory;
  return previous;
}

// dev_pit and dev_port92 are cleared by hand because use_stubs() does not touch them, and
// present() would otherwise read indeterminate pointers. The timer index starts at 0 rather than
// TIMER_NONE, so that init_devices registers the hub timer.
qz_devices_c::qz_devices_c()
    : mouse_enabled(false),
      mouse_type(0),
      mouse_hook(),
      usb_mouse_hook(),
      keypad_hook(),
      hub_timer_index(0),
      device_list(nullptr),
      timer_calls(0) {
  set_prefix("DEV");
  dev_pit = nullptr;
  dev_port92 = nullptr;
  use_stubs();
}

// Deletes no devices; that is the work of exit_devices.
qz_devices_c::~qz_devices_c() { hub_timer_index = TIMER_NONE; }

// ---------------------------------------------------------------- life cycle

qz_devmodel_c* qz_devices_c::create(device_kind_t kind, const char* name) {
  // Null means that the kind has no factory. With a name the device joins the list, which then
  // owns it; without one the caller must take care of it. The list keeps the name pointer itself,
  // so the string must outlive the record.
  if (!device_factories[kind]) return nullptr;
  qz_devmodel_c* device = device_factories[kind]();
  if (name) add_listed_device(0, device, name);
  return device;
}

// The core devices in the one order of their creation, init, reset, saved
// state, after-restore and deletion, with their hub pointers. A PCI one is
// made only on a machine with the PCI chipset; port 0x92 comes after the
// board devices, before the listed devices.
std::array<qz_devices_c::core_slot, 9> qz_devices_c::core_slots() const {
  // The array is a snapshot of the hub pointers at the time of the call, so it has to be fetched
  // again after devices are plugged in. A slot whose device equals its stub, or is null, counts as
  // absent.
  return {{
      {DEV_CMOS, "cmos", false, dev_cmos, &cmos_stub},
      {DEV_DMA, "dma", false, dev_dma, &dma_stub},
      {DEV_FLOPPY, "floppy", false, dev_floppy, &floppy_stub},
      {DEV_PCI_BRIDGE, "pci", true, dev_pci_bridge, &pci_bridge_stub},
      {DEV_PCI2ISA, "pci2isa", true, dev_pci2isa, &pci2isa_stub},
      {DEV_VGA, "vga", false, dev_vga, &vga_stub},
      {DEV_PIC, "pic", false, dev_pic, &pic_stub},
      {DEV_PIT, "pit", false, dev_pit, nullptr},
      {DEV_PORT92, "port92", false, dev_port92, nullptr},
  }};
}

// Points the hub pointer of the kind at the device; false when the device
// lacks the pointer's interface (its stub then stays in place).
bool qz_devices_c::plug(device_kind_t kind, qz_devmodel_c* device, const char* name) {
  // The PIT and port 0x92 pointers have the base type and accept any device. Kinds without a hub
  // pointer, such as DEV_SERIAL, reach the default and succeed with nothing to set.
  switch (kind) {
    case DEV_CMOS: return plug_into(dev_cmos, device, name);
    case DEV_DMA: return plug_into(dev_dma, device, name);
    case DEV_PIC: return plug_into(dev_pic, device, name);
    case DEV_PIT: dev_pit = device; return true;
    case DEV_PORT92: dev_port92 = device; return true;
    case DEV_VGA: return plug_into(dev_vga, device, name);
    case DEV_FLOPPY: return plug_into(dev_floppy, device, name);
    case DEV_PCI_BRIDGE: return plug_into(dev_pci_bridge, device, name);
    case DEV_PCI2ISA: return plug_into(dev_pci2isa, device, name);
    case DEV_SPEAKER: return plug_into(dev_speaker, device, name);
    case DEV_PCI_IDE: return plug_into(dev_pci_ide, device, name);
    case DEV_ACPI: return plug_into(dev_acpi, device, name);
    case DEV_IOAPIC: return plug_into(dev_ioapic, device, name);
    case DEV_KEYBOARD: return plug_into(dev_keyboard, device, name);
    case DEV_HARD_DRIVE: return plug_into(dev_hard_drive, device, name);
    case DEV_NE2K: return plug_into(dev_ne2k, device, name);
    default: return true;
  }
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

  bool pci = i440fx_support();
  // These slots were copied before anything was plugged in, so the loop uses only their kind, name
  // and pci fields.
  for (const core_slot& core : core_slots()) {
    if (core.pci && !pci) continue;
    qz_devmodel_c* device = create(core.kind, nullptr);
    // A core device is not on the list, so one that its hub pointer refuses has no other owner and
    // must be deleted here.
    if (device && !plug(core.kind, device, core.name)) delete device;
  }
  // Cleared in the configuration itself, before the loop below reads it, so that neither device is
  // created on a machine without the PCI chipset.
  if (!pci) {
    sim_interface->lookup_param_bool("misc.plugin_ctrl.pci_ide")->set(0);
    sim_interface->lookup_param_bool("misc.plugin_ctrl.acpi")->set(0);
  }

  qz_list_c* plugin_ctrl = static_cast<qz_list_c*>(sim_interface->lookup_param("misc.plugin_ctrl"));
  for (int i = 0; i < plugin_ctrl->get_size(); i++) {
    qz_param_c* entry = plugin_ctrl->get(i);
    // The type is tested before the cast, as the list may also hold entries that are not booleans.
    if (entry->get_type() != PT_BOOL || static_cast<qz_param_bool_c*>(entry)->get() == 0) continue;
    for (const auto& optional : optional_devices) {
      // An enabled entry with no match in the table creates nothing. The order of the entries in
      // misc.plugin_ctrl sets the order of these devices in the list.
      if (std::strcmp(entry->get_name(), optional.name) != 0) continue;
      if (qz_devmodel_c* device = create(optional.kind, optional.name))
        plug(optional.kind, device, optional.name);
    }
  }
  if (qz_devmodel_c* device = create(DEV_KEYBOARD, "keyboard"))
    plug(DEV_KEYBOARD, device, "keyboard");
  // With all four channels disabled, dev_hard_drive stays on its stub, whose operations report a
  // panic when called.
  if (any_ata_channel_enabled()) {
    if (qz_devmodel_c* device = create(DEV_HARD_DRIVE, "harddrv"))
      plug(DEV_HARD_DRIVE, device, "HD");
  }
  if (any_serial_port_enabled()) create(DEV_SERIAL, "serial");
  if (any_parallel_port_enabled()) create(DEV_PARALLEL, "parallel");
  if (pci) {
    // The bridge has been created but its init() has not run yet, so it must be able to answer
    // this already. If it is absent, the stub answers false and no pcivga device is made.
    if (dev_pci_bridge->is_pci_slot_device("pcivga") &&
        sim_interface->lookup_param_string("display.vga_extension")->equals("vbe"))
      create(DEV_PCIVGA, "pcivga");
    if (option_bool("ports.usb.uhci.enabled")) create(DEV_USB_UHCI, "usb_uhci");
    if (option_bool("ports.usb.ohci.enabled")) create(DEV_USB_OHCI, "usb_ohci");
  }
  if (option_bool("network.ne2k.enabled")) {
    if (qz_devmodel_c* device = create(DEV_NE2K, "ne2k")) plug(DEV_NE2K, device, "ne2k");
  }
  if (option_bool("sound.sb16.enabled")) create(DEV_SB16, "sb16");

  // Init starts only after every device has been created and plugged, so an init() can already
  // reach the others through the hub pointers, though some of them may not be initialised yet.
  for (const core_slot& core : core_slots())
    if (core.present()) core.device->init();

  // The period is 100 microseconds in ticks: at 50 ticks per microsecond it would be 5000.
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
  // Comes after all the inits, so that register values they stored are covered. The stub is
  // skipped because its checksum() reports a panic.
  if (dev_cmos != &cmos_stub) dev_cmos->checksum();
}

void qz_devices_c::reset_devices(unsigned type) {
  physical_memory.smram_enabled = physical_memory.smram_open = physical_memory.smram_closed = false;
  for (const core_slot& core : core_slots())
    if (core.present()) core.device->reset(type);
  reset_listed_devices(type);
}

void qz_devices_c::register_devices_state() {
  virtual_timer.register_virtual_timer_state();
  for (const core_slot& core : core_slots())
    if (core.present()) core.device->register_state();
  register_listed_devices_state();
}

// The two timers go first, so that a device's after_restore() finds them already restored.
void qz_devices_c::devices_after_restore() {
  slowdown_timer.after_restore();
  virtual_timer.after_restore();
  for (const core_slot& core : core_slots())
    if (core.present()) core.device->after_restore();
  for (device_t* d = device_list; d; d = d->next) d->device->after_restore();
}

void qz_devices_c::exit_devices() {
  // Resetting the tables as well keeps any later port access off the freed
  // records and off the handlers of deleted devices.
  setup_port_tables();
  virtual_timer.reset_virtual_timers();
  slowdown_timer.reset_slowdown();
  // present() keeps the stubs, which are members of the hub, from being deleted. Until use_stubs()
  // runs below, most hub pointers still hold the deleted core devices, so a listed device's
  // destructor must not call through them.
  for (const core_slot& core : core_slots())
    if (core.present()) delete core.device;
  // use_stubs() leaves these two alone; a stale value would make present() true for a deleted
  // device.
  dev_pit = nullptr;
  dev_port92 = nullptr;
  delete_listed_devices();
  use_stubs();
}

// Only redirects the pointers and frees nothing, so real devices must be deleted beforehand or be
// owned by the list.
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

void qz_devices_c::add_listed_device(unsigned, qz_devmodel_c* device, const char* name) {
  device_t* record = new device_t{name, device, nullptr};
  // Walks the links rather than the records, so an empty list needs no special case: tail then
  // points at device_list itself.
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
    // The head moves on before the deletion, so the list never leads to a freed record, even while
    // a device's destructor runs.
    device_list = d->next;
    delete d->device;
    delete d;
  }
}

// ------------------------------------------------------------------- timer

void qz_devices_c::devices_timer(void* owner) {
  qz_devices_c* hub = static_cast<qz_devices_c*>(owner);
  // The first nine calls only count and the tenth polls the front-end, so at 100 microseconds a
  // call the poll comes once per millisecond.
  if (++hub->timer_calls < 10) return;
  hub->timer_calls = 0;
  qz_poll_frontend();
}

// -------------------------------------------------------------- saved state

void qz_devices_c::register_pci_config_state(qz_list_c* parent, uint8_t* pci_conf) {
  qz_state_list_c list(parent, "pci_conf");
  // Names run from 0x00 to 0xff, entry 10 being 0x0a. The address of each byte is handed over, not
  // its value, so the image must stay in place while the registered state is in use.
  for (unsigned i = 0; i < 256; i++) list.hex(state_index_name("0x%02x", i), &pci_conf[i]);
}

bool qz_devices_c::any_ata_channel_enabled() {
  return any_enabled("ata.%d.resources.enabled", 0, 3);
}

// Ports count from 1, unlike the ATA channels, which count from 0. Only the configuration is
// consulted, so the answer does not depend on any device existing.
bool qz_devices_c::any_serial_port_enabled() {
  return any_enabled("ports.serial.%d.enabled", 1, 4);
}

bool qz_devices_c::any_parallel_port_enabled() {
  return any_enabled("ports.parallel.%d.enabled", 1, 2);
}

