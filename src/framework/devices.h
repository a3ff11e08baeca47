// The device hub: owns the emulated devices, routes every guest port access
// and records the owners of the ISA interrupt lines (its port and IRQ
// registry, port_registry.h), and connects host input to the emulated input
// devices.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "framework/devmodel.h"
#include "framework/port_registry.h"

class qz_list_c;

// A device listed for reset, state registration and deletion.
struct device_t {
  const char* name;
  qz_devmodel_c* device;
  device_t* next;
};

// Host mouse motion: dy positive upwards, dz positive for a wheel step away
// from the user, buttons bit 0 left, 1 right, 2 middle.
typedef void (*mouse_motion_t)(void* device, int dx, int dy, int dz, unsigned buttons);
typedef void (*mouse_enable_t)(void* device, bool enabled);
// The NUL-terminated make or break scancode text of one key; non-zero when
// the device took the key.
typedef int (*keypad_key_t)(void* device, const char* scancode);

struct mouse_hook_t {
  void* device;
  mouse_motion_t motion;
  mouse_enable_t enable;
};

struct keypad_hook_t {
  void* device;
  keypad_key_t key;
};

// The kinds of device that init_devices can create. Each device's own file
// registers its factory with a device_factory_registration; a kind without
// a factory is not created, and its stub stays in place. The kinds without a
// factory yet are the display, storage, input, host-port, network, sound and
// USB devices still to be built.
enum device_kind_t {
  DEV_CMOS,
  DEV_DMA,
  DEV_PIC,
  DEV_PIT,
  DEV_VGA,
  DEV_FLOPPY,
  DEV_PCI_BRIDGE,
  DEV_PCI2ISA,
  DEV_UNMAPPED,
  DEV_BIOSDEV,
  DEV_SPEAKER,
  DEV_EXTFPUIRQ,
  DEV_GAMEPORT,
  DEV_PCI_IDE,
  DEV_ACPI,
  DEV_IOAPIC,
  DEV_KEYBOARD,
  DEV_HARD_DRIVE,
  DEV_SERIAL,
  DEV_PARALLEL,
  DEV_PCIVGA,
  DEV_USB_UHCI,
  DEV_USB_OHCI,
  DEV_NE2K,
  DEV_SB16,
  DEV_PORT92,
  N_DEVICE_KINDS
};

// Creates a device of one kind; where the kind has a hub pointer, the hub
// points it at the new device.
typedef qz_devmodel_c* (*device_factory_t)();

// Fills the factory of a kind during static initialisation.
struct device_factory_registration {
  device_factory_registration(device_kind_t kind, device_factory_t factory);
};

// Replaces the factory of a kind and answers the previous one.
device_factory_t set_device_factory(device_kind_t kind, device_factory_t factory);

class qz_devices_c : public qz_port_registry_c {
 public:
  qz_devices_c();
  ~qz_devices_c();
  qz_devices_c(const qz_devices_c&) = delete;
  qz_devices_c& operator=(const qz_devices_c&) = delete;

  void init_devices();
  void reset_devices(unsigned type);
  void register_devices_state();
  void devices_after_restore();
  void exit_devices();
  // Points every interface pointer at its stub (dev_pit is left alone).
  void use_stubs();

  void add_listed_device(unsigned type, qz_devmodel_c* device, const char* name);
  void reset_listed_devices(unsigned type);
  void register_listed_devices_state();
  void delete_listed_devices();
  device_t* get_device_list() const { return device_list; }

  static void devices_timer(void* owner);

  // Saves a PCI function's 256-byte configuration image byte by byte.
  void register_pci_config_state(qz_list_c* parent, uint8_t* pci_conf);

  static bool any_ata_channel_enabled();
  static bool any_serial_port_enabled();
  static bool any_parallel_port_enabled();

  // Device pointers; each points at its stub while its device is absent.
  qz_pci_bridge_stub_c* dev_pci_bridge;
  qz_pci2isa_stub_c* dev_pci2isa;
  qz_pci_ide_stub_c* dev_pci_ide;
  qz_acpi_ctrl_stub_c* dev_acpi;
  qz_devmodel_c* dev_pit;  // no stub: empty while absent
  qz_devmodel_c* dev_port92;  // no stub: empty while absent
  qz_keyb_stub_c* dev_keyboard;
  qz_dma_stub_c* dev_dma;
  qz_floppy_stub_c* dev_floppy;
  qz_cmos_stub_c* dev_cmos;
  qz_vga_stub_c* dev_vga;
  qz_pic_stub_c* dev_pic;
  qz_hard_drive_stub_c* dev_hard_drive;
  qz_ne2k_stub_c* dev_ne2k;
  qz_speaker_stub_c* dev_speaker;
  qz_ioapic_stub_c* dev_ioapic;

  qz_pci_bridge_stub_c pci_bridge_stub;
  qz_pci2isa_stub_c pci2isa_stub;
  qz_pci_ide_stub_c pci_ide_stub;
  qz_acpi_ctrl_stub_c acpi_stub;
  qz_keyb_stub_c keyboard_stub;
  qz_dma_stub_c dma_stub;
  qz_floppy_stub_c floppy_stub;
  qz_cmos_stub_c cmos_stub;
  qz_vga_stub_c vga_stub;
  qz_pic_stub_c pic_stub;
  qz_hard_drive_stub_c hard_drive_stub;
  qz_ne2k_stub_c ne2k_stub;
  qz_speaker_stub_c speaker_stub;
  qz_ioapic_stub_c ioapic_stub;

  bool mouse_enabled;  // mouse capture on
  uint8_t mouse_type;
  mouse_hook_t mouse_hook;
  mouse_hook_t usb_mouse_hook;
  keypad_hook_t keypad_hook;
  int hub_timer_index;

 private:
  qz_devmodel_c* create(device_kind_t kind, const char* name);
  bool plug(device_kind_t kind, qz_devmodel_c* device, const char* name);
  struct core_slot {
    device_kind_t kind;
    const char* name;  // in the message of a device without its interface
    bool pci;
    qz_devmodel_c* device;
    const qz_devmodel_c* stub;  // none for the PIT and port 0x92: empty while absent
    bool present() const { return device && device != stub; }
  };
  std::array<core_slot, 9> core_slots() const;

  device_t* device_list;
  unsigned timer_calls;
};

extern qz_devices_c device_hub;
