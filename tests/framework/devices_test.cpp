// The device hub: device creation and its life-cycle order, the stubs, the
// port and IRQ registry and the hub timer.
#include "framework/devices.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "support/test_env.h"
#include "ui/nogui.h"

namespace {

// Every call on a fake device, in order.
std::vector<std::string> trace;
// What fake_pci_bridge answers when asked whether "pcivga" sits in a slot. The tests set it before
// init_devices.
bool pcivga_in_slot = false;

// Stands in for a device of any kind: it derives from the kind's own base class, so the hub can
// use it through the matching pointer, and replaces the life-cycle calls with trace entries. An
// entry is a verb, a blank and the device name, the form that hub_test::calls takes apart.
template <class Base>
class fake_device : public Base {
 public:
  // The parameter hides the member of the same name, so this-> is needed to reach the std::string.
  explicit fake_device(const char* name) : name(name) { trace.push_back("create " + this->name); }
  ~fake_device() override { trace.push_back("delete " + name); }
  void init() override { trace.push_back("init " + name); }
  void reset(unsigned type) override {
    // The reset type follows the name, as in "reset cmos 11", so a test can check which kind of
    // reset arrived.
    trace.push_back("reset " + name + " " + std::to_string(type));
  }
  void register_state() override { trace.push_back("state " + name); }
  void after_restore() override { trace.push_back("restore " + name); }

 protected:
  std::string name;
};

class fake_cmos : public fake_device<qz_cmos_stub_c> {
 public:
  fake_cmos() : fake_device("cmos") {}
  // This entry has no blank and no name, so calls() never returns it; the test looks at the end of
  // the trace instead.
  void checksum() override { trace.push_back("checksum"); }
};

class fake_pci_bridge : public fake_device<qz_pci_bridge_stub_c> {
 public:
  fake_pci_bridge() : fake_device("pci") {}
  bool is_pci_slot_device(const char* device) override {
    // Goes through std::string to compare the text, not the pointers.
    return pcivga_in_slot && std::string(device) == "pcivga";
  }
};

template <class Base, const char* Name>
qz_devmodel_c* make_fake() {
  // Has the signature of a device factory, so each instantiation can go straight into the table
  // below. The name is a template argument because a factory takes no parameters.
  return new fake_device<Base>(Name);
}

// Named arrays are needed here: a string literal cannot be a template argument, but an array with
// static storage can.
constexpr char DMA[] = "dma", PIC[] = "pic", PIT[] = "pit", VGA[] = "vga", FDD[] = "floppy",
               P2I[] = "pci2isa", UNMP[] = "unmapped", BIOS[] = "biosdev", SPK[] = "speaker",
               FPU[] = "extfpuirq", GAME[] = "gameport", IDE[] = "pci_ide", ACPI[] = "acpi",
               IOAP[] = "ioapic", KBD[] = "keyboard", HD[] = "harddrv", SER[] = "serial",
               PAR[] = "parallel", PVGA[] = "pcivga", UHCI[] = "usb_uhci", OHCI[] = "usb_ohci",
               NE2K[] = "ne2k", SB16[] = "sb16";

// Indexed by device_kind_t, so the order must follow that enumeration; a swapped pair would build
// a fake on the wrong base class. The CMOS and the PCI bridge use lambdas because they have fake
// classes of their own with extra overrides.
const device_factory_t fake_factories[N_DEVICE_KINDS] = {
    [] { return static_cast<qz_devmodel_c*>(new fake_cmos()); },
    make_fake<qz_dma_stub_c, DMA>,
    make_fake<qz_pic_stub_c, PIC>,
    make_fake<qz_devmodel_c, PIT>,
    make_fake<qz_vga_stub_c, VGA>,
    make_fake<qz_floppy_stub_c, FDD>,
    [] { return static_cast<qz_devmodel_c*>(new fake_pci_bridge()); },
    make_fake<qz_pci2isa_stub_c, P2I>,
    make_fake<qz_devmodel_c, UNMP>,
    make_fake<qz_devmodel_c, BIOS>,
    make_fake<qz_speaker_stub_c, SPK>,
    make_fake<qz_devmodel_c, FPU>,
    make_fake<qz_devmodel_c, GAME>,
    make_fake<qz_pci_ide_stub_c, IDE>,
    make_fake<qz_acpi_ctrl_stub_c, ACPI>,
    make_fake<qz_ioapic_stub_c, IOAP>,
    make_fake<qz_keyb_stub_c, KBD>,
    make_fake<qz_hard_drive_stub_c, HD>,
    make_fake<qz_devmodel_c, SER>,
    make_fake<qz_devmodel_c, PAR>,
    make_fake<qz_devmodel_c, PVGA>,
    make_fake<qz_devmodel_c, UHCI>,
    make_fake<qz_devmodel_c, OHCI>,
    make_fake<qz_ne2k_stub_c, NE2K>,
    make_fake<qz_devmodel_c, SB16>,
};

// The devices that are switched by an option of their own under misc.plugin_ctrl. SetUp turns them
// all on.
const char* const PLUGIN_CTRL[] = {"unmapped", "biosdev", "speaker", "extfpuirq",
                                   "gameport", "pci_ide", "acpi",    "ioapic"};

// Counts what reaches the front end. The tests merely declare one and then expect calls on it, so
// its construction must be enough to make it the current front end.
class fake_gui : public qz_nogui_gui_c {
 public:
  void poll_events() override { polls++; }
  void exit() override {}
  void begin_tone(float frequency) override { tone = frequency; }
  void end_tone() override { tone_ends++; }
  int polls = 0;
  float tone = 0;
  int tone_ends = 0;
};

// A machine whose every device kind is a fake, with options that enable
// every device.
class hub_test : public testing::Test {
 protected:
  void SetUp() override {
    // Starts from the default options, so settings made by an earlier test cannot leak in.
    reset_option_tree_for_test();
    sim_interface->init_state_root();
    // set_device_factory returns the factory it replaces, which TearDown puts back.
    for (int kind = 0; kind < N_DEVICE_KINDS; kind++)
      saved[kind] = set_device_factory(device_kind_t(kind), fake_factories[kind]);
    // init_devices registers a timer. Going back to this count drops whatever a test has added.
    saved_timer_count = pc_system.get_timer_count();
    // Four million ticks a second, so one millisecond is 4000 ticks. The timer test relies on this
    // rate.
    pc_system.start(4000000);
    set_option("keyboard_mouse.mouse.enabled", true);
    set_option("keyboard_mouse.mouse.type", 1);
    set_option("memory.standard.ram.size", 32);
    set_option("pci.i440fx_support", true);
    set_option_text("display.vga_extension", "vbe");
    for (const char* name : PLUGIN_CTRL)
      set_option((std::string("misc.plugin_ctrl.") + name).c_str(), true);
    // One enabled channel out of four must be enough to get the hard drive device. The serial and
    // parallel ports below are set up the same way, with a single port each.
    for (int n = 0; n < 4; n++)
      set_option(("ata." + std::to_string(n) + ".resources.enabled").c_str(), n == 1);
    for (int n = 1; n <= 4; n++)
      set_option(("ports.serial." + std::to_string(n) + ".enabled").c_str(), n == 2);
    for (int n = 1; n <= 2; n++)
      set_option(("ports.parallel." + std::to_string(n) + ".enabled").c_str(), n == 1);
    set_option("ports.usb.uhci.enabled", true);
    set_option("ports.usb.ohci.enabled", true);
    set_option("network.ne2k.enabled", true);
    set_option("sound.sb16.enabled", true);
    pcivga_in_slot = true;
    // Comes last, so the trace holds only what the test itself causes.
    trace.clear();
  }
  void TearDown() override {
    // The devices go first, while the set-up they were made under is still in place; only then are
    // the factories and the timer count put back.
    device_hub.exit_devices();
    for (int kind = 0; kind < N_DEVICE_KINDS; kind++)
      set_device_factory(device_kind_t(kind), saved[kind]);
    pc_system.set_timer_count(saved_timer_count);
  }

  // The trace entries that begin with word, without it.
  static std::vector<std::string> calls(const std::string& word) {
    std::vector<std::string> out;
    // rfind with position 0 is a prefix test. With word "reset" the entry "reset cmos 11" gives
    // "cmos 11"; the blank in the prefix keeps longer words from matching.
    for (const std::string& t : trace)
      if (t.rfind(word + " ", 0) == 0) out.push_back(t.substr(word.size() + 1));
    return out;
  }

  device_factory_t saved[N_DEVICE_KINDS];
  unsigned saved_timer_count = 0;
};

using names = std::vector<std::string>;

TEST_F(hub_test, life_cycle_follows_one_order) {
  device_hub.init_devices();
  // These devices are kept in the hub's linked list, and the list order is also the order of their
  // life-cycle calls.
  const names listed = {"unmapped", "biosdev",  "speaker",  "extfpuirq", "gameport", "pci_ide",
                        "acpi",     "ioapic",   "keyboard", "harddrv",   "serial",   "parallel",
                        "pcivga",   "usb_uhci", "usb_ohci", "ne2k",      "sb16"};
  // The core devices are not in that list. They come before all listed ones in every phase.
  const names core = {"cmos", "dma", "floppy", "pci", "pci2isa", "vga", "pic", "pit"};
  names in_order = core;
  in_order.insert(in_order.end(), listed.begin(), listed.end());
  EXPECT_EQ(calls("create"), in_order);
  EXPECT_EQ(calls("init"), in_order);
  // The checksum has to be taken after the last init, since a device may still change CMOS
  // registers while it is being initialised.
  EXPECT_EQ(trace.back(), "checksum");

  names listed_in_hub;
  for (device_t* d = device_hub.get_device_list(); d; d = d->next) listed_in_hub.push_back(d->name);
  EXPECT_EQ(listed_in_hub, listed);
  // A pointer that differs from the address of its stub shows that the created device has taken
  // the stub's place.
  EXPECT_NE(device_hub.dev_speaker, &device_hub.speaker_stub);
  EXPECT_NE(device_hub.dev_keyboard, &device_hub.keyboard_stub);
  EXPECT_NE(device_hub.dev_hard_drive, &device_hub.hard_drive_stub);
  EXPECT_NE(device_hub.dev_ioapic, &device_hub.ioapic_stub);
  EXPECT_TRUE(device_hub.mouse_enabled);
  EXPECT_EQ(device_hub.mouse_type, 1);

  trace.clear();
  {
    // The capture ends with this block, so the later phases run without it.
    log_capture log;
    device_hub.reset_devices(RESET_HARDWARE);
    EXPECT_NE(log.text().find("reset of 'usb_ohci' plugin device by virtual method"),
              std::string::npos);
  }
  device_hub.register_devices_state();
  device_hub.devices_after_restore();
  names resets;
  // RESET_HARDWARE shows up in the trace as 11.
  for (const std::string& d : in_order) resets.push_back(d + " 11");
  EXPECT_EQ(calls("reset"), resets);
  EXPECT_EQ(calls("state"), in_order);
  // Every core device is told of a restore, the DMA, floppy, PIC and PIT too.
  EXPECT_EQ(calls("restore"), in_order);

  trace.clear();
  device_hub.exit_devices();
  // Devices are deleted in the order of their creation, not in reverse.
  EXPECT_EQ(calls("delete"), in_order);
  EXPECT_EQ(device_hub.get_device_list(), nullptr);
  // The PIT has no stub to fall back on, so its pointer becomes null. The pointers checked below
  // go back to their stubs and can still be called after the exit.
  EXPECT_EQ(device_hub.dev_pit, nullptr);
  EXPECT_EQ(device_hub.dev_cmos, &device_hub.cmos_stub);
  EXPECT_EQ(device_hub.dev_pci_bridge, &device_hub.pci_bridge_stub);
  EXPECT_EQ(device_hub.dev_keyboard, &device_hub.keyboard_stub);
  EXPECT_EQ(device_hub.dev_speaker, &device_hub.speaker_stub);
}

// Turning off i440fx support takes away pci, pci2isa, pci_ide, acpi, pcivga and both USB
// controllers, though their own options are still on. The other missing devices are switched off
// one by one through their own options.
TEST_F(hub_test, options_choose_the_devices) {
  set_option("pci.i440fx_support", false);
  set_option("misc.plugin_ctrl.biosdev", false);
  set_option("ata.1.resources.enabled", false);
  set_option("ports.serial.2.enabled", false);
  set_option("ports.parallel.1.enabled", false);
  set_option("network.ne2k.enabled", false);
  device_hub.init_devices();
  // Without the PCI chipset there is no PCI function at all.
  EXPECT_EQ(calls("create"),
            (names{"cmos", "dma", "floppy", "vga", "pic", "pit", "unmapped", "speaker", "extfpuirq",
                   "gameport", "ioapic", "keyboard", "sb16"}));
  // SetUp had set both options to true, so init_devices itself writes false back for devices that
  // cannot exist without the chipset.
  EXPECT_FALSE(sim_interface->lookup_param_bool("misc.plugin_ctrl.pci_ide")->get());
  EXPECT_FALSE(sim_interface->lookup_param_bool("misc.plugin_ctrl.acpi")->get());
  EXPECT_EQ(device_hub.dev_pci_bridge, &device_hub.pci_bridge_stub);
  EXPECT_EQ(device_hub.dev_hard_drive, &device_hub.hard_drive_stub);
  trace.clear();
  device_hub.reset_devices(RESET_SOFTWARE);
  // RESET_SOFTWARE shows up as 10, and the CMOS is again the first to be told.
  EXPECT_EQ(calls("reset").front(), "cmos 10");
}

// Each round breaks one condition and keeps the other: round 0 has the slot but the cirrus
// extension, round 1 has vbe but no slot. In neither may the device be created.
TEST_F(hub_test, pcivga_needs_a_slot_and_vbe) {
  for (int variant = 0; variant < 2; variant++) {
    pcivga_in_slot = variant == 0;
    set_option_text("display.vga_extension", variant == 0 ? "cirrus" : "vbe");
    trace.clear();
    device_hub.init_devices();
    names c = calls("create");
    EXPECT_EQ(std::count(c.begin(), c.end(), "pcivga"), 0) << variant;
    device_hub.exit_devices();
    // Each init_devices registers the hub timer again, so the count goes back before the next
    // round.
    pc_system.set_timer_count(saved_timer_count);
  }
}

// With null factories nothing can be created, although all the options ask for it. The whole life
// cycle must then run on the stubs without a panic.
TEST_F(hub_test, absent_kinds_keep_their_stubs_quietly) {
  for (int kind = 0; kind < N_DEVICE_KINDS; kind++)
    set_device_factory(device_kind_t(kind), nullptr);
  log_capture log;
  device_hub.init_devices();
  device_hub.reset_devices(RESET_HARDWARE);
  device_hub.register_devices_state();
  device_hub.devices_after_restore();
  device_hub.exit_devices();
  EXPECT_EQ(log.text().find("PANIC"), std::string::npos) << log.text();
  EXPECT_EQ(device_hub.get_device_list(), nullptr);
}

TEST_F(hub_test, hub_timer_polls_the_front_end_every_millisecond) {
  device_hub.init_devices();
  const pc_timer_t& t = pc_system.timer(device_hub.hub_timer_index);
  EXPECT_STREQ(t.id, "devices");
  // 400 ticks at 4,000,000 a second are 100 microseconds, so it takes ten calls of the timer to
  // make up one millisecond.
  EXPECT_EQ(t.period, 400u);
  EXPECT_TRUE(t.continuous);
  EXPECT_TRUE(t.active);

  fake_gui gui;
  // The front end is polled on every tenth call: 25 calls give 2 polls and leave 5 calls towards
  // the next one.
  for (int i = 0; i < 25; i++) qz_devices_c::devices_timer(&device_hub);
  EXPECT_EQ(gui.polls, 2);
  // Emulated time drives it too: 10 ms.
  pc_system.tickn(40000);
  // 40000 ticks make 100 timer calls. With the 5 left over from above that is 105, enough for 10
  // more polls, so the total is 12.
  EXPECT_EQ(gui.polls, 12);
  pc_system.stop_request = true;
  // Twenty calls would normally bring two polls. While a stop is requested there must be none.
  for (int i = 0; i < 20; i++) qz_devices_c::devices_timer(&device_hub);
  EXPECT_EQ(gui.polls, 12);
  // pc_system is shared by all tests, so the request must not stay set.
  pc_system.stop_request = false;

  // A second start registers the timer anew.
  device_hub.exit_devices();
  // Drops the old timer first, as a new start of the machine would, so that the second
  // init_devices has to register it again.
  pc_system.set_timer_count(saved_timer_count);
  device_hub.init_devices();
  EXPECT_STREQ(pc_system.timer(device_hub.hub_timer_index).id, "devices");
}

// The registered parameters are shadows of the array, not copies. The write and the read below
// check both directions, so a saved state always reflects the bytes the device uses.
TEST_F(hub_test, pci_configuration_is_saved_byte_by_byte) {
  uint8_t conf[256] = {};
  qz_list_c parent(nullptr, "fn", 2);
  device_hub.register_pci_config_state(&parent, conf);
  qz_list_c* list = static_cast<qz_list_c*>(parent.get_by_name("pci_conf"));
  // Asserted, not just expected, because the next lines use the pointer. The entry looked up below
  // is guarded in the same way.
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->get_size(), 256);
  // The entries are named after their offset in two-digit lower-case hex, so byte 61 is found as
  // "0x3d".
  qz_shadow_num_c* reg = static_cast<qz_shadow_num_c*>(list->get_by_name("0x3d"));
  ASSERT_NE(reg, nullptr);
  EXPECT_STREQ(reg->get_format(), "0x%02x");
  EXPECT_EQ(reg->get_base(), 16);
  reg->set(0x42);
  EXPECT_EQ(conf[0x3D], 0x42);
  conf[0x3D] = 0x17;
  EXPECT_EQ(reg->get(), 0x17);
}

// ------------------------------------------------------------------- stubs

TEST(stub_test, absent_devices_answer_with_the_stub_line) {
  qz_devices_c& h = device_hub;
  // The lambdas hold these by reference. That works because they are all called further down in
  // this same function.
  uint8_t byte = 0;
  uint32_t word = 0;
  // Each case pairs one call on a stub with the text it must log. Where the return value matters,
  // the lambda checks it as well, so that callers get a harmless 0 or false from a device that is
  // absent.
  const std::vector<std::pair<std::function<void()>, const char*>> cases = {
      {[&] { h.dev_keyboard->gen_scancode(1); }, "gen_scancode called in keyboard stub"},
      {[&] { h.dev_keyboard->paste_bytes(std::make_unique<uint8_t[]>(4), 4); },
       "paste_bytes called in keyboard stub"},
      {[&] { h.dev_hard_drive->init(); }, "init called in HD stub"},
      {[&] { h.dev_hard_drive->reset(RESET_HARDWARE); }, "reset called in HD stub"},
      {[&] { EXPECT_EQ(h.dev_hard_drive->get_device_handle(0, 0), 0u); },
       "get_device_handle called in HD stub"},
      {[&] { h.dev_hard_drive->get_first_cd_handle(); }, "get_first_cd_handle called in HD stub"},
      {[&] { h.dev_hard_drive->get_cd_media_status(0); }, "get_cd_media_status called in HD stub"},
      {[&] { h.dev_hard_drive->set_cd_media_status(0, 1); },
       "set_cd_media_status called in HD stub"},
      {[&] { EXPECT_EQ(h.dev_hard_drive->virt_read_handler(0x3F6, 1), 0u); },
       "virt_read_handler called in HD stub"},
      {[&] { h.dev_hard_drive->virt_write_handler(0x3F6, 0, 1); },
       "virt_write_handler called in HD stub"},
      {[&] { EXPECT_FALSE(h.dev_hard_drive->bmdma_read_sector(0, &byte, &word)); },
       "bmdma_read_sector called in HD stub"},
      {[&] { h.dev_hard_drive->bmdma_write_sector(0, &byte); },
       "bmdma_write_sector called in HD stub"},
      {[&] { h.dev_hard_drive->bmdma_complete(0); }, "bmdma_complete called in HD stub"},
      {[&] { h.dev_floppy->get_media_status(0); }, "get_media_status called in floppy stub"},
      {[&] { h.dev_floppy->set_media_status(0, 1); }, "set_media_status called in floppy stub"},
      {[&] { EXPECT_EQ(h.dev_cmos->get_reg(0x10), 0); }, "get_reg called in cmos stub"},
      {[&] { h.dev_cmos->set_reg(0x10, 1); }, "set_reg called in cmos stub"},
      {[&] { h.dev_cmos->checksum(); }, "checksum called in cmos stub"},
      {[&] { h.dev_dma->registerDMA8Channel(2, nullptr, nullptr, "x"); },
       "registerDMA8Channel called in dma stub"},
      {[&] { h.dev_dma->registerDMA16Channel(5, nullptr, nullptr, "x"); },
       "registerDMA16Channel called in dma stub"},
      {[&] { h.dev_dma->unregisterDMAChannel(2); }, "unregisterDMAChannel called in dma stub"},
      {[&] { h.dev_dma->get_TC(); }, "get_TC called in dma stub"},
      {[&] { h.dev_dma->set_DRQ(2, true); }, "set_DRQ called in dma stub"},
      {[&] { h.dev_dma->raise_HLDA(); }, "raise_HLDA called in dma stub"},
      {[&] { h.dev_pic->raise_irq(3); },
       "raise_irq called in pic stub. you must not have loaded the pic plugin"},
      {[&] { h.dev_pic->lower_irq(3); }, "lower_irq called in pic stub"},
      {[&] { h.dev_pic->set_mode(true, 0); }, "set_mode called in pic stub"},
      {[&] { EXPECT_EQ(h.dev_pic->IAC(), 0); }, "IAC called in pic stub"},
      {[&] { h.dev_vga->redraw_area(0, 0, 8, 8); }, "redraw_area called in vga stub"},
      {[&] { h.dev_vga->mem_read(0xA0000); }, "mem_read called in vga stub"},
      {[&] { h.dev_vga->mem_write(0xA0000, 1); }, "mem_write called in vga stub"},
      {[&] {
         uint8_t* text = nullptr;
         unsigned rows = 0, cols = 0;
         h.dev_vga->get_text_snapshot(&text, &rows, &cols);
       },
       "get_text_snapshot called in vga stub"},
      {[&] { h.dev_vga->trigger_timer(nullptr); }, "trigger_timer called in vga stub"},
      {[&] { h.dev_pci_bridge->register_pci_handlers(nullptr, &byte, "x", "y"); },
       "register_pci_handlers called in pci stub"},
      {[&] { h.dev_pci_bridge->pci_set_base_mem(nullptr, nullptr, nullptr, &word, &byte, 16); },
       "pci_set_base_mem called in pci stub"},
      {[&] {
         h.dev_pci_bridge->pci_set_base_io(nullptr, nullptr, nullptr, &word, &byte, 16, &byte, "x");
       },
       "pci_set_base_io called in pci stub. you must not have loaded the pci plugin"},
      {[&] { h.dev_pci2isa->pci_set_irq(0x10, 1, true); }, "pci_set_irq called in pci2isa stub"},
  };
  for (const auto& [call, line] : cases) {
    // A new capture for each case, so a line logged by an earlier call cannot satisfy a later
    // check.
    log_capture log;
    call();
    // The line only has to occur somewhere in the log, so a prefix added by the logger does no
    // harm.
    EXPECT_NE(log.text().find(line), std::string::npos) << line << "\n" << log.text();
  }
}

// These calls can come up in a normal run without the device, so their stubs must stay silent. One
// capture covers them all, and the log has to be empty at the end.
TEST(stub_test, quiet_stubs_answer_zero_without_a_line) {
  qz_devices_c& h = device_hub;
  uint32_t base = 0;
  uint8_t bar[4] = {};
  log_capture log;
  EXPECT_EQ(h.dev_cmos->get_rtc_time(), 0);
  EXPECT_EQ(h.dev_vga->get_palette_reg(3), 0);
  EXPECT_FALSE(h.dev_vga->set_lfb_pci_base(&base, bar));
  EXPECT_FALSE(h.dev_pci_bridge->is_pci_slot_device("pcivga"));
  EXPECT_EQ(h.dev_pci_bridge->rd_memType(0xF0000), 0u);
  EXPECT_EQ(h.dev_pci_bridge->wr_memType(0xF0000), 0u);
  EXPECT_EQ(h.dev_pci_bridge->pci_read_handler(0, 4), 0u);
  h.dev_pci_bridge->pci_write_handler(0, 0, 4);
  EXPECT_FALSE(h.dev_pci_ide->bmdma_present());
  h.dev_pci_ide->bmdma_set_irq(0);
  h.dev_ne2k->spare_hook(0, 0, 0, 0);
  h.dev_acpi->apm_command(0);
  h.dev_ioapic->notify_eoi(0x30);
  h.dev_ioapic->set_irq_level(4, true);
  h.dev_cmos->init();
  h.dev_pic->reset(RESET_HARDWARE);
  EXPECT_EQ(log.text(), "");
}

// The speaker stub is more than a dummy: it hands the tone to the front end, so sound does not
// depend on the speaker device.
TEST(stub_test, tones_reach_the_front_end_without_a_speaker) {
  fake_gui gui;
  device_hub.dev_speaker->start_beep(440.0f);
  // An exact comparison is fine, since 440 has an exact float value and is only passed along.
  EXPECT_EQ(gui.tone, 440.0f);
  device_hub.dev_speaker->stop_beep();
  EXPECT_EQ(gui.tone_ends, 1);
}

// ---------------------------------------------------------- port registry

struct port_owner {
  int reads = 0;
  int writes = 0;
  uint32_t last_value = 0;
  unsigned last_len = 0;
};

uint32_t owner_read(void* owner, uint32_t port, unsigned len) {
  port_owner* o = static_cast<port_owner*>(owner);
  o->reads++;
  o->last_len = len;
  // Returning the low byte of the port shows which port was asked for: 0x4321 gives 0x21, and
  // 0x300 gives 0.
  return port & 0xFF;
}

void owner_write(void* owner, uint32_t, uint32_t value, unsigned len) {
  port_owner* o = static_cast<port_owner*>(owner);
  o->writes++;
  o->last_value = value;
  o->last_len = len;
}

// A second callback with a fixed answer, so its reads can be told apart from those of owner_read.
uint32_t other_read(void*, uint32_t, unsigned) { return 0x5A; }

class registry_test : public testing::Test {
 protected:
  // Leaving the devices also brings the port registry back to its plain defaults. It is done on
  // both sides of a test, so nothing is carried over from or to another one.
  void SetUp() override { device_hub.exit_devices(); }
  void TearDown() override { device_hub.exit_devices(); }

  // The registered read records, in list order.
  static std::vector<const io_handler*> read_records() {
    std::vector<const io_handler*> out;
    const io_handler& head = device_hub.default_read_handler;
    // The records form a ring with the default handler as its head, so the walk ends when it comes
    // round to the head again. An empty result means that only the default is left.
    for (const io_handler* h = head.next; h != &head; h = h->next) out.push_back(h);
    return out;
  }

  port_owner a, b;
};

// The mask has one bit for each width, with the value of the width itself: 1, 2 or 4 bytes. An
// access gets through when its bit is set, so mask 3 takes one and two bytes but not four.
TEST_F(registry_test, width_masks_decide_what_reaches_a_handler) {
  struct access {
    uint8_t mask;
    unsigned len;
    bool reaches;
  };
  const access cases[] = {{1, 1, true},  {1, 2, false}, {1, 4, false}, {3, 2, true},
                          {3, 4, false}, {4, 4, true},  {4, 1, false}, {7, 2, true}};
  for (const access& c : cases) {
    ASSERT_TRUE(device_hub.add_io_read_handler(&a, owner_read, 0x300, "dev", c.mask));
    ASSERT_TRUE(device_hub.add_io_write_handler(&a, owner_write, 0x300, "dev", c.mask));
    // Zeroes the counters, so each case is judged by its own accesses.
    a = {};
    uint32_t all_ones = c.len == 1 ? 0xFF : c.len == 2 ? 0xFFFF : 0xFFFFFFFF;
    // A handler that is reached answers 0, the low byte of 0x300. An access of the wrong width is
    // treated as if the port were unclaimed and reads all ones.
    EXPECT_EQ(device_hub.inp(0x300, c.len), c.reaches ? 0u : all_ones);
    device_hub.outp(0x300, 0x1234, c.len);
    EXPECT_EQ(a.reads, c.reaches ? 1 : 0) << int(c.mask) << "/" << c.len;
    EXPECT_EQ(a.writes, c.reaches ? 1 : 0) << int(c.mask) << "/" << c.len;
    // The port has to be free again before the next case can claim it with another mask.
    EXPECT_TRUE(device_hub.remove_io_read_handler(&a, owner_read, 0x300, c.mask));
    EXPECT_TRUE(device_hub.remove_io_write_handler(&a, owner_write, 0x300, c.mask));
  }
  // Unclaimed ports read all ones, whatever the width, and swallow writes.
  EXPECT_EQ(device_hub.inp(0x1234, 1), 0xFFu);
  EXPECT_EQ(device_hub.inp(0x1234, 2), 0xFFFFu);
  EXPECT_EQ(device_hub.inp(0xFFFF, 4), 0xFFFFFFFFu);
  device_hub.outp(0x1234, 1, 1);
  EXPECT_TRUE(read_records().empty());
}

TEST_F(registry_test, registration_conflicts_change_nothing) {
  // A null callback is refused, and so is a range whose end lies below its start.
  EXPECT_FALSE(device_hub.add_io_read_handler(&a, nullptr, 0x300, "dev", 1));
  EXPECT_FALSE(device_hub.add_io_read_range(&a, owner_read, 0x30F, 0x300, "dev", 1));
  ASSERT_TRUE(device_hub.add_io_read_handler(&b, other_read, 0x305, "other", 1));
  {
    log_capture log;
    EXPECT_FALSE(device_hub.add_io_read_handler(&a, owner_read, 0x305, "dev", 1));
    // One taken port, 0x305, makes the whole range fail. The read of 0x300 below shows that the
    // free ports before it were not claimed on the way.
    EXPECT_FALSE(device_hub.add_io_read_range(&a, owner_read, 0x300, 0x30F, "dev", 1));
    // A conflict is reported through the return value alone; telling the user is left to the
    // caller.
    EXPECT_EQ(log.text(), "");
  }
  EXPECT_EQ(device_hub.inp(0x300, 1), 0xFFu);
  EXPECT_EQ(device_hub.inp(0x305, 1), 0x5Au);
  EXPECT_EQ(read_records().size(), 1u);
  // A range past the top wraps round to port 0.
  ASSERT_TRUE(device_hub.add_io_read_range(&a, owner_read, 0xFFFE, 0x10001, "dev", 1));
  // The range covers 0xFFFE, 0xFFFF, 0 and 1, since only the low 16 bits of a port count. These
  // four ports share one record, hence the use count of 4.
  EXPECT_EQ(device_hub.inp(0x0001, 1), 0x01u);
  EXPECT_EQ(device_hub.port_read_table[0xFFFF]->use_count, 4);
}

// A record is shared when the owner, callback, name and mask all agree. Ports 0x60 and 0x64 share
// one, 0x61 gets its own for its mask, and 0x70 and 0x71 share a third, which differs from the
// first only in its name.
TEST_F(registry_test, identical_registrations_share_one_record) {
  ASSERT_TRUE(device_hub.add_io_read_handler(&a, owner_read, 0x60, "kbd", 1));
  ASSERT_TRUE(device_hub.add_io_read_handler(&a, owner_read, 0x64, "kbd", 1));
  ASSERT_TRUE(device_hub.add_io_read_handler(&a, owner_read, 0x61, "kbd", 3));  // other mask
  ASSERT_TRUE(device_hub.add_io_read_range(&a, owner_read, 0x70, 0x71, "rtc", 1));
  auto records = read_records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]->use_count, 2);
  EXPECT_EQ(records[0]->name, "kbd");
  EXPECT_EQ(records[2]->use_count, 2);
  // Both table entries hold the same pointer, so the record must outlive the removal of either
  // port.
  EXPECT_EQ(device_hub.port_read_table[0x60], device_hub.port_read_table[0x64]);

  // Removal must match the owner, callback and mask.
  EXPECT_FALSE(device_hub.remove_io_read_handler(&b, owner_read, 0x60, 1));
  EXPECT_FALSE(device_hub.remove_io_read_handler(&a, other_read, 0x60, 1));
  EXPECT_FALSE(device_hub.remove_io_read_handler(&a, owner_read, 0x60, 3));
  // Nothing was ever registered at 0x62, so there is nothing to remove.
  EXPECT_FALSE(device_hub.remove_io_read_handler(&a, owner_read, 0x62, 1));
  // The failed removals above must have left the handler at 0x60 working.
  EXPECT_EQ(device_hub.inp(0x60, 1), 0x60u);

  EXPECT_TRUE(device_hub.remove_io_read_handler(&a, owner_read, 0x60, 1));
  // The record stays because port 0x64 still uses it, while 0x60 itself already reads as
  // unclaimed. It goes away with the last port that refers to it.
  EXPECT_EQ(read_records().size(), 3u);
  EXPECT_EQ(device_hub.inp(0x60, 1), 0xFFu);
  EXPECT_TRUE(device_hub.remove_io_read_handler(&a, owner_read, 0x64, 1));
  EXPECT_EQ(read_records().size(), 2u);
  // A range removal frees what it can and reports the port it could not.
  EXPECT_FALSE(device_hub.remove_io_read_range(&a, owner_read, 0x70, 0x72, 1));
  // 0x70 and 0x71 were freed and their record with them, although 0x72 made the call return false.
  // The record left over is the one for 0x61.
  EXPECT_EQ(read_records().size(), 1u);
  EXPECT_EQ(device_hub.inp(0x70, 1), 0xFFu);
}

TEST_F(registry_test, default_handlers_serve_every_unclaimed_port) {
  ASSERT_TRUE(device_hub.add_io_read_handler(&b, other_read, 0x80, "post", 1));
  // Mask 7 lets the default handler take accesses of one, two and four bytes.
  EXPECT_TRUE(device_hub.set_default_io_read_handler(owner_read, &a, "Unmapped", 7));
  EXPECT_TRUE(device_hub.set_default_io_write_handler(owner_write, &a, "Unmapped", 7));
  EXPECT_EQ(device_hub.inp(0x4321, 2), 0x21u);
  // A port with a handler of its own is not affected by the new default.
  EXPECT_EQ(device_hub.inp(0x80, 1), 0x5Au);
  device_hub.outp(0x9999, 0x77, 4);
  EXPECT_EQ(a.writes, 1);
  EXPECT_EQ(a.last_len, 4u);
  EXPECT_EQ(device_hub.default_read_handler.name, "Unmapped");
  // The next machine starts with the plain defaults again.
  device_hub.exit_devices();
  // exit_devices must drop the replaced defaults, as their owner may be gone by the time the next
  // machine starts.
  EXPECT_EQ(device_hub.inp(0x4321, 2), 0xFFFFu);
  EXPECT_EQ(device_hub.default_read_handler.name, "Default");
}

TEST_F(registry_test, irq_lines_have_one_owner) {
  log_capture log;
  EXPECT_TRUE(device_hub.claim_irq(5, "SB16"));
  EXPECT_STREQ(device_hub.get_irq_owner(5), "SB16");
  // The first owner keeps the line, and the message names both devices.
  EXPECT_FALSE(device_hub.claim_irq(5, "NE2K"));
  EXPECT_NE(log.text().find("IRQ 5 conflict, SB16 with NE2K"), std::string::npos);
  // Valid lines are 0 to 15, so 16 is the first one to be refused.
  EXPECT_FALSE(device_hub.claim_irq(16, "NE2K"));
  EXPECT_NE(log.text().find("IO device NE2K registered with IRQ=16 above 15"), std::string::npos);
  std::string before = log.text();
  // Releasing a line held by another device, or one that is free, returns false without a message.
  // Only a number out of range is logged, as the check with 20 shows.
  EXPECT_FALSE(device_hub.release_irq("NE2K", 5));
  EXPECT_FALSE(device_hub.release_irq("NE2K", 6));
  EXPECT_EQ(log.text(), before);
  EXPECT_FALSE(device_hub.release_irq("NE2K", 20));
  EXPECT_NE(log.text().find("IO device NE2K tried to unregister IRQ 20 above 15"),
            std::string::npos);
  EXPECT_TRUE(device_hub.release_irq("SB16", 5));
  EXPECT_EQ(device_hub.get_irq_owner(5), nullptr);
  // Once its owner has released it, the line is open to the device that was refused before.
  EXPECT_TRUE(device_hub.claim_irq(5, "NE2K"));
}

}  // namespace
