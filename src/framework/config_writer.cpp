// Writing the current options as a configuration file that reads back into
// the same options. The text is built whole first, so a value that the file
// format cannot carry is reported before anything is written.
#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "framework/config.h"
#include "framework/logging.h"
#include "framework/options.h"
#include "framework/siminterface.h"
#include "framework/startup.h"

namespace {

class config_text {
 public:
  void add(const char* fmt, ...) QZ_PRINTF(2, 3);

  // A value set out of its range (the reader reports it and keeps it) is
  // refused: written, it may read back as another value.
  int64_t num(const char* path);
  // Numbers are written in 32 bits, which every range fits.
  unsigned u32(const char* path) { return unsigned(uint32_t(num(path))); }
  int d32(const char* path) { return int(int32_t(num(path))); }
  const char* choice(const char* path);
  // A string value inside quotes that the format writes around it.
  const char* quoted(const char* path);
  const char* quoted(const char* path, const char* v);
  // A string value that the format writes bare: put in quotes when the reader
  // would otherwise drop or split parts of it.
  std::string bare(const char* path);
  std::string bare(const char* path, const char* v);
  // A value that is a whole parameter by itself (log, logprefix).
  std::string whole(const char* path);
  void check_line_lengths();

  std::string text;
  std::string problem;  // the first value that cannot be written

 private:
  void refuse(const char* path, const char* why);
};

void config_text::add(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int len = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (len <= 0) return;
  size_t at = text.size();
  text.resize(at + size_t(len) + 1);
  va_start(ap, fmt);
  std::vsnprintf(&text[at], size_t(len) + 1, fmt, ap);
  va_end(ap);
  text.resize(at + size_t(len));
}

void config_text::refuse(const char* path, const char* why) {
  if (problem.empty()) problem = std::string("the value of ") + path + " " + why;
}

int64_t config_text::num(const char* path) {
  qz_param_num_c* p = sim_interface->lookup_param_num(path);
  int64_t v = p->get();
  if ((v < p->get_min() || v > p->get_max()) && p->get_max() != -1) refuse(path, "is out of its range");
  return v;
}

const char* config_text::choice(const char* path) {
  qz_param_enum_c* e = sim_interface->lookup_param_enum(path);
  int64_t v = e->get();
  if (v < e->get_min() || v > e->get_max()) {
    refuse(path, "is not one of its choices");
    return "";
  }
  return e->get_selected();
}

// The reader removes every double quote, expands "$name" (also inside quotes),
// ends the line at a control character and makes one comma of two.
const char* config_text::quoted(const char* path) {
  return quoted(path, sim_interface->lookup_param_string(path)->getptr());
}

const char* config_text::quoted(const char* path, const char* v) {
  for (const char* c = v; *c; c++) {
    if (*c == '"')
      refuse(path, "holds a double quote, which a configuration file cannot carry");
    else if (*c == '$')
      refuse(path, "holds a dollar sign, which a configuration file reads as a variable");
    else if (static_cast<unsigned char>(*c) < 32 && *c != '\t')
      refuse(path, "holds a control character");
    else if (c[0] == ',' && c[1] == ',')
      refuse(path, "holds two commas in a row, which a configuration file reads as one");
  }
  return v;
}

std::string config_text::bare(const char* path) {
  return bare(path, sim_interface->lookup_param_string(path)->getptr());
}

std::string config_text::bare(const char* path, const char* value) {
  const char* v = quoted(path, value);
  for (const char* c = v; *c; c++)
    if (std::isspace(static_cast<unsigned char>(*c)) || *c == ',' || *c == '#')
      return std::string("\"") + v + "\"";
  return v;
}

std::string config_text::whole(const char* path) {
  std::string v = bare(path);
  if (v.empty()) refuse(path, "is empty, which a configuration file cannot carry here");
  return v;
}

void config_text::check_line_lengths() {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end - start > MAX_CONFIG_LINE && problem.empty()) {
      std::string directive = text.substr(start, text.find(':', start) - start);
      problem = "the " + directive + " line would be longer than " +
                std::to_string(MAX_CONFIG_LINE) + " characters";
    }
    start = end + 1;
  }
}

const char* inserted(int64_t status) { return status ? "inserted" : "ejected"; }

// ---------------------------------------------------------- section writers

void write_floppy_line(config_text& out, int drive) {
  static const char* const drive_types[] = {"360k", "1_2", "720k", "1_44", "2_88"};
  static const char* const media[] = {"1_2",  "1_44", "2_88", "720k",
                                      "360k", "160k", "180k", "320k"};
  char letter = char('a' + drive);
  std::string base = "floppy." + std::to_string(drive) + ".";
  int64_t devtype = out.num((base + "devtype").c_str());
  if (devtype < 1 || devtype > 5) {
    out.add("# no floppy%c\n", letter);
    return;
  }
  out.add("floppy%c: ", letter);
  // The medium comes first: reading it sets the drive type that takes it, and
  // the drive type given after it stands.
  int64_t type = out.num((base + "type").c_str());
  if (type >= FLOPPY_TYPE_1_2M && type <= FLOPPY_TYPE_320K)
    out.add("%s=\"%s\", status=%s, ", media[type - FLOPPY_TYPE_1_2M],
            out.quoted((base + "path").c_str()), inserted(out.num((base + "status").c_str())));
  out.add("type=%s\n", drive_types[devtype - 1]);
}

void write_ata_channel_line(config_text& out, int channel) {
  std::string base = "ata." + std::to_string(channel) + ".resources.";
  int enabled = out.d32((base + "enabled").c_str());
  out.add("ata%d: enabled=%d", channel, enabled);
  if (enabled)
    out.add(", ioaddr1=0x%x, ioaddr2=0x%x, irq=%d", out.u32((base + "ioaddr1").c_str()),
            out.u32((base + "ioaddr2").c_str()), out.d32((base + "irq").c_str()));
  out.add("\n");
}

void write_ata_device_line(config_text& out, int channel, int slave) {
  const char* which = slave ? "slave" : "master";
  std::string base = "ata." + std::to_string(channel) + "." + which + ".";
  auto path = [&](const char* name) { return base + name; };
  if (!out.num(path("present").c_str())) return;
  out.add("ata%d-%s: ", channel, which);
  if (std::strcmp(out.choice(path("type").c_str()), "disk") == 0) {
    out.add("type=disk");
    out.add(", mode=%s", out.choice(path("mode").c_str()));
    out.add(", translation=%s", out.choice(path("translation").c_str()));
    out.add(", path=\"%s\", cylinders=%d, heads=%d, spt=%d", out.quoted(path("path").c_str()),
            out.d32(path("cylinders").c_str()), out.d32(path("heads").c_str()),
            out.d32(path("spt").c_str()));
    const char* journal = out.quoted(path("journal").c_str());
    if (*journal) out.add(", journal=\"%s\"", journal);
  } else {
    out.add("type=cdrom, path=\"%s\", status=%s", out.quoted(path("path").c_str()),
            inserted(out.num(path("status").c_str())));
  }
  out.add(", biosdetect=%s", out.choice(path("biosdetect").c_str()));
  out.add(", model=\"%s\"\n", out.quoted(path("model").c_str()));
}

void write_parport_line(config_text& out, int port) {
  std::string base = "ports.parallel." + std::to_string(port) + ".";
  int enabled = out.d32((base + "enabled").c_str());
  out.add("parport%d: enabled=%d", port, enabled);
  if (enabled) out.add(", file=\"%s\"", out.quoted((base + "outfile").c_str()));
  out.add("\n");
}

void write_com_line(config_text& out, int port) {
  std::string base = "ports.serial." + std::to_string(port) + ".";
  int enabled = out.d32((base + "enabled").c_str());
  out.add("com%d: enabled=%d", port, enabled);
  if (enabled) {
    out.add(", mode=%s", out.choice((base + "mode").c_str()));
    out.add(", dev=\"%s\"", out.quoted((base + "dev").c_str()));
  }
  out.add("\n");
}

void write_usb_line(config_text& out, const char* name) {
  std::string base = std::string("ports.usb.") + name + ".";
  int enabled = out.d32((base + "enabled").c_str());
  out.add("usb_%s: enabled=%d", name, enabled);
  if (enabled)
    out.add(", port1=%s, port2=%s", out.bare((base + "port1").c_str()).c_str(),
            out.bare((base + "port2").c_str()).c_str());
  out.add("\n");
}

// The hub ports given by the configuration, one line per hub.
void write_hub_lines(config_text& out) {
  const std::string prefix = "menu.runtime.usb.";
  std::string hub;
  for (const auto& [path, value] : runtime_option_presets()) {
    if (path.compare(0, prefix.size() + 6, prefix + "exthub") != 0) continue;
    size_t dot = path.rfind('.');
    std::string name = path.substr(prefix.size(), dot - prefix.size());
    if (name != hub) {
      if (!hub.empty()) out.add("\n");
      out.add("%s: ", name.c_str());
      hub = name;
    } else {
      out.add(", ");
    }
    out.add("%s=%s", path.c_str() + dot + 1, out.bare(path.c_str(), value.c_str()).c_str());
  }
  if (!hub.empty()) out.add("\n");
}

std::string mac_text(const char* path) {
  const uint8_t* m = sim_interface->lookup_param_string(path)->get_raw();
  char text[18];
  std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                m[5]);
  return text;
}

void write_ne2k_line(config_text& out) {
  int enabled = out.d32("network.ne2k.enabled");
  out.add("ne2k: enabled=%d", enabled);
  if (enabled)
    out.add(", ioaddr=0x%x, irq=%d, mac=%s, ethmod=%s, ethdev=%s, script=%s",
            out.u32("network.ne2k.ioaddr"), out.d32("network.ne2k.irq"),
            mac_text("network.ne2k.macaddr").c_str(), out.choice("network.ne2k.ethmod"),
            out.bare("network.ne2k.ethdev").c_str(), out.bare("network.ne2k.script").c_str());
  if (enabled && *out.bare("network.ne2k.rom").c_str())
    out.add(", rom=%s", out.bare("network.ne2k.rom").c_str());
  out.add("\n");
}

void write_pnic_line(config_text& out) {
  int enabled = out.d32("network.pnic.enabled");
  out.add("pnic: enabled=%d", enabled);
  if (enabled)
    out.add(", mac=%s, ethmod=%s, ethdev=%s, script=%s", mac_text("network.pnic.macaddr").c_str(),
            out.choice("network.pnic.ethmod"), out.bare("network.pnic.ethdev").c_str(),
            out.bare("network.pnic.script").c_str());
  out.add("\n");
}

void write_sb16_line(config_text& out) {
  int enabled = out.d32("sound.sb16.enabled");
  out.add("sb16: enabled=%d", enabled);
  if (enabled)
    out.add(", midimode=%d, midi=%s, wavemode=%d, wave=%s, loglevel=%d, log=%s, dmatimer=%u",
            out.d32("sound.sb16.midimode"), out.bare("sound.sb16.midifile").c_str(),
            out.d32("sound.sb16.wavemode"), out.bare("sound.sb16.wavefile").c_str(),
            out.d32("sound.sb16.loglevel"), out.bare("sound.sb16.logfile").c_str(),
            out.u32("sound.sb16.dmatimer"));
  out.add("\n");
}

void write_loader_line(config_text& out) {
  int64_t which = out.num("boot_params.load32bitos.which");
  if (which == 0) {
    out.add("# no loader\n");
    return;
  }
  out.add("load32bitOSImage: os=%s, path=%s, iolog=%s, initrd=%s\n",
          which == 1 ? "linux" : "nullkernel", out.bare("boot_params.load32bitos.path").c_str(),
          out.bare("boot_params.load32bitos.iolog").c_str(),
          out.bare("boot_params.load32bitos.initrd").c_str());
}

void write_clock_lines(config_text& out) {
  static const char* const syncs[] = {"sync=none", "sync=realtime", "sync=slowdown", "sync=both"};
  out.add("clock: ");
  int64_t sync = out.num("clock_cmos.clock_sync");
  if (sync >= 0 && sync <= 3) {
    out.add("%s", syncs[sync]);
  } else {
    general_log->panic("Unknown value for sync method");
    out.choice("clock_cmos.clock_sync");  // reports the value as not writable
  }
  unsigned time0 = out.u32("clock_cmos.time0");
  // 0 is a time in seconds (the epoch), written like any other.
  if (time0 == 1)
    out.add(", time0=local");
  else if (time0 == 2)
    out.add(", time0=utc");
  else
    out.add(", time0=%u", time0);
  out.add("\n");
  std::string image = out.bare("clock_cmos.cmosimage.path");
  if (image.empty()) {
    out.add("# no cmosimage\n");
    return;
  }
  out.add("cmosimage: file=%s, rtc_init=%s\n", image.c_str(),
          out.num("clock_cmos.cmosimage.rtc_init") == 1 ? "image" : "time0");
}

void write_log_lines(config_text& out) {
  static const struct {
    const char* name;
    int level;
  } levels[] = {{"panic", LOGLEV_PANIC},
                {"error", LOGLEV_ERROR},
                {"info", LOGLEV_INFO},
                {"debug", LOGLEV_DEBUG},
                {"pass", LOGLEV_PASS}};
  out.add("log: %s\n", out.whole("log.filename").c_str());
  out.add("logprefix: %s\n", out.whole("log.prefix").c_str());
  for (const auto& l : levels) {
    const char* action =
        sim_interface->get_action_name(sim_interface->get_default_log_action(l.level));
    out.add("%s: action=%s\n", l.name, action ? action : "");
  }
}

void write_keyboard_lines(config_text& out) {
  out.add("keyboard_type: %s\n", out.choice("keyboard_mouse.keyboard.type"));
  out.add("keyboard_serial_delay: %u\n", out.u32("keyboard_mouse.keyboard.serial_delay"));
  out.add("keyboard_paste_delay: %u\n", out.u32("keyboard_mouse.keyboard.paste_delay"));
  out.add("keyboard_mapping: enabled=%d, map=%s\n", out.d32("keyboard_mouse.keyboard.use_mapping"),
          out.bare("keyboard_mouse.keyboard.keymap").c_str());
  out.add("user_shortcut: keys=%s\n", out.bare("keyboard_mouse.keyboard.user_shortcut").c_str());
}

void write_all(config_text& out) {
  out.add("# configuration file generated by Tamvu\n");

  out.add("plugin_ctrl: ");
  qz_list_c* plugins = static_cast<qz_list_c*>(sim_interface->lookup_param("misc.plugin_ctrl"));
  for (int i = 0; i < plugins->get_size(); i++) {
    qz_param_c* p = plugins->get(i);
    out.add("%s%s=%d", i ? ", " : "", p->get_name(),
            int(int32_t(static_cast<qz_param_num_c*>(p)->get())));
  }
  out.add("\n");

  out.add("config_interface: %s\n", out.choice("general.config_interface"));
  out.add("display_library: %s", out.choice("display.display_library"));
  const char* options = out.quoted("display.displaylib_options");
  if (*options)
    out.add(", options=\"%s\"\n", options);
  else
    out.add("\n");
  out.add("memory: host=%d, guest=%d\n", out.d32("memory.standard.ram.host_size"),
          out.d32("memory.standard.ram.size"));

  // Written also when empty: the images have paths by default, so a missing
  // line would read back as the default image.
  out.add("romimage: file=\"%s\"", out.quoted("memory.standard.rom.path"));
  unsigned addr = out.u32("memory.standard.rom.addr");
  if (addr)
    out.add(", address=0x%08x\n", addr);
  else
    out.add("\n");
  out.add("vgaromimage: file=\"%s\"\n", out.quoted("memory.standard.vgarom.path"));

  out.add("boot: %s", out.choice("boot_params.boot_drive1"));
  for (const char* drive : {"boot_params.boot_drive2", "boot_params.boot_drive3"})
    if (out.num(drive) != 0) out.add(", %s", out.choice(drive));
  out.add("\n");
  out.add("floppy_bootsig_check: disabled=%d\n", out.d32("boot_params.floppy_sig_check"));

  write_floppy_line(out, 0);
  write_floppy_line(out, 1);
  for (int channel = 0; channel < 4; channel++) {
    write_ata_channel_line(out, channel);
    write_ata_device_line(out, channel, 0);
    write_ata_device_line(out, channel, 1);
  }
  for (const char* kind : {"optrom", "optram"}) {
    for (int n = 1; n <= 4; n++) {
      std::string base = "memory." + std::string(kind) + "." + std::to_string(n) + ".";
      const char* image = out.quoted((base + "path").c_str());
      if (*image)
        out.add("%simage%d: file=\"%s\", address=0x%05x\n", kind, n, image,
                out.u32((base + "addr").c_str()));
    }
  }
  write_parport_line(out, 1);
  write_parport_line(out, 2);
  for (int port = 1; port <= 4; port++) write_com_line(out, port);
  write_usb_line(out, "uhci");
  write_usb_line(out, "ohci");
  write_hub_lines(out);

  int pci = out.d32("pci.i440fx_support");
  out.add("i440fxsupport: enabled=%d", pci);
  if (pci == 1) {
    for (int slot = 1; slot <= 5; slot++) {
      std::string path = "pci.slot." + std::to_string(slot);
      std::string device = out.bare(path.c_str());
      if (!device.empty()) out.add(", slot%d=%s", slot, device.c_str());
    }
  }
  out.add("\n");
  if (out.u32("pci.pcidev.vendor") != 0xFFFF)
    out.add("pcidev: vendor=0x%04x, device=0x%04x\n", out.u32("pci.pcidev.vendor"),
            out.u32("pci.pcidev.device"));

  out.add("vga_update_interval: %u\n", out.u32("display.vga_update_interval"));
  out.add("vga: extension=%s\n", out.bare("display.vga_extension").c_str());

  out.add("cpu: count=1, ips=%u, ", out.u32("cpu.ips"));
  out.add("reset_on_triple_fault=%d", out.d32("cpu.reset_on_triple_fault"));
  out.add(", ignore_bad_msrs=%d", out.d32("cpu.ignore_bad_msrs"));
  const char* msrs = out.quoted("cpu.msrs");
  if (*msrs) out.add(", msrs=\"%s\"", msrs);
  out.add("\n");

  out.add("cpuid: cpuid_limit_winnt=%d", out.d32("cpuid.cpuid_limit_winnt"));
  out.add(", mmx=%d", out.d32("cpuid.mmx"));
  out.add(", sse=%s, xapic=%d, sep=%d, aes=%d, xsave=%d, movbe=%d", out.choice("cpuid.sse"),
          out.d32("cpuid.xapic"), out.d32("cpuid.sep"), out.d32("cpuid.aes"),
          out.d32("cpuid.xsave"), out.d32("cpuid.movbe"));
  out.add("\n");

  out.add("print_timestamps: enabled=%d\n", int(debug_flags[DEBUG_FLAG_PRINT_TIMESTAMPS]));
  out.add("port_e9_hack: enabled=%d\n", out.d32("misc.port_e9_hack"));
  out.add("text_snapshot_check: enabled=%d\n", out.d32("misc.text_snapshot_check"));
  out.add("private_colormap: enabled=%d\n", out.d32("display.private_colormap"));

  write_clock_lines(out);
  write_ne2k_line(out);
  write_pnic_line(out);
  write_sb16_line(out);
  write_loader_line(out);
  write_log_lines(out);
  write_keyboard_lines(out);
  out.add("mouse: enabled=%d, type=%s, toggle=%s\n", out.d32("keyboard_mouse.mouse.enabled"),
          out.choice("keyboard_mouse.mouse.type"), out.choice("keyboard_mouse.mouse.toggle"));
  out.check_line_lengths();
}

}  // namespace

int write_config_file(const char* path, int overwrite) {
  if (std::FILE* existing = std::fopen(path, "r")) {
    std::fclose(existing);
    if (!overwrite) return -2;
  }
  config_text out;
  write_all(out);
  if (!out.problem.empty()) {
    general_log->error("cannot write the configuration file %s: %s", path, out.problem.c_str());
    return -1;
  }
  std::FILE* f = std::fopen(path, "w");
  if (!f) return -1;
  bool ok = std::fputs(out.text.c_str(), f) >= 0;
  sim_interface->save_user_options(f);
  ok = !std::ferror(f) && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    general_log->error("writing the configuration file %s failed", path);
    return -1;
  }
  return 0;
}
