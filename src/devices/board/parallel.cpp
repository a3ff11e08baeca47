/*
 * Emulates two printer ports whose output goes to host files. The guest stores a byte at offset 0
 * and raises the strobe bit at offset 2; that edge writes the byte out and arms an acknowledge,
 * which the next status read at offset 1 shows and ends. init sets up the enabled ports and
 * registers the I/O handlers, which pick their entry of s by address. While the guest has
 * interrupts enabled, the IRQ line is raised with the acknowledge and lowered by that status read.
 */
#include "devices/board/parallel.h"

#include <string>

#include "framework/devices.h"
#include "framework/param.h"
#include "framework/siminterface.h"

qz_parallel_c* the_parallel = nullptr;

namespace {

qz_devmodel_c* create_parallel() { return new qz_parallel_c(); }
const device_factory_registration registration(DEV_PARALLEL, create_parallel);

const uint16_t port_base[qz_parallel_c::N_PORTS] = {0x378, 0x278};
const uint8_t port_irq[qz_parallel_c::N_PORTS] = {7, 5};
const char* const port_name[qz_parallel_c::N_PORTS] = {"Parallel Port 1", "Parallel Port 2"};

}  // namespace

qz_parallel_c::qz_parallel_c() : s() {
  set_prefix("PAR");
  the_parallel = this;
}

qz_parallel_c::~qz_parallel_c() {
  for (parport_t& p : s)
    if (p.output) std::fclose(p.output);
  if (the_parallel == this) the_parallel = nullptr;
}

void qz_parallel_c::init() {
  for (unsigned n = 0; n < N_PORTS; n++) {
    std::string base = "ports.parallel." + std::to_string(n + 1);
    if (!sim_interface->lookup_param_bool((base + ".enabled").c_str())->get()) continue;
    parport_t& p = s[n];
    // The assignment below wipes the file pointer, so a file left from an earlier init must be
    // closed first.
    if (p.output) std::fclose(p.output);
    p = parport_t();
    p.installed = true;
    // With paper_end false this idle status reads 0x08 + 0x10 + 0x40 + 0x80 = 0xD8.
    p.error = p.slct = p.ack = p.busy = true;
    p.init = p.slct_in = true;
    p.irq_number = port_irq[n];
    for (uint32_t offset : {0u, 1u, 2u})
      device_hub.add_io_read_handler(this, read, port_base[n] + offset, port_name[n], 1);
    for (uint32_t offset : {0u, 2u})
      device_hub.add_io_write_handler(this, write, port_base[n] + offset, port_name[n], 1);
    const char* path = sim_interface->lookup_param_string((base + ".outfile").c_str())->getptr();
    // With an empty path output stays null; send_byte then drops the byte but still acknowledges
    // it.
    if (path[0]) {
      p.output = std::fopen(path, "wb");
      if (!p.output) panic("Could not open '%s' to write parport%u output", path, n + 1);
    }
  }
}

void qz_parallel_c::register_state() {
  qz_list_c* list =
      new qz_list_c(sim_interface->get_state_root(), "parallel", "Parallel Port State", 2);
  for (unsigned n = 0; n < N_PORTS; n++) {
    parport_t& p = s[n];
    if (!p.installed) continue;
    qz_list_c* port = new qz_list_c(list, std::to_string(n).c_str(), 11);
    (new qz_shadow_num_c(port, "data", &p.data, 16))->set_format("0x%02x");
    new qz_shadow_bool_c(port, "slct", &p.slct);
    new qz_shadow_bool_c(port, "ack", &p.ack);
    new qz_shadow_bool_c(port, "busy", &p.busy);
    new qz_shadow_bool_c(port, "strobe", &p.strobe);
    new qz_shadow_bool_c(port, "autofeed", &p.autofeed);
    new qz_shadow_bool_c(port, "init", &p.init);
    new qz_shadow_bool_c(port, "slct_in", &p.slct_in);
    new qz_shadow_bool_c(port, "irq", &p.irq);
    new qz_shadow_bool_c(port, "input", &p.input);
    new qz_shadow_bool_c(port, "initmode", &p.initmode);
  }
}

uint32_t qz_parallel_c::read(void* owner, uint32_t address, unsigned) {
  qz_parallel_c* self = static_cast<qz_parallel_c*>(owner);
  // 0x279 gives index 1 here and register 1 in the switch.
  unsigned n = (address >= 0x278 && address <= 0x27F) ? 1 : 0;
  parport_t& p = self->s[n];
  switch (address & 7) {
    case 0: return p.input ? 0xFF : p.data;
    case 1: {
      uint8_t value = uint8_t(p.error << 3 | p.slct << 4 | p.paper_end << 5 | p.ack << 6 |
                              p.busy << 7);
      // The acknowledge pulse shows once.
      if (!p.ack) {
        p.ack = true;
        if (p.irq) device_hub.dev_pic->lower_irq(p.irq_number);
      }
      // This must follow the acknowledge step, which would otherwise end the new pulse within the
      // same read. After control writes of 0x08 and 0x0C to an idle port, the status reads 0x58,
      // then 0x98, then 0xD8.
      if (p.initmode) {
        p.busy = p.slct = true;
        p.ack = false;
        if (p.irq) device_hub.dev_pic->raise_irq(p.irq_number);
        p.initmode = false;
      }
      return value;
    }
    case 2:
      return uint8_t(p.strobe | p.autofeed << 1 | p.init << 2 | p.slct_in << 3 | p.irq << 4 |
                     p.input << 5);
    default: return 0;
  }
}

void qz_parallel_c::write(void* owner, uint32_t address, uint32_t value, unsigned) {
  qz_parallel_c* self = static_cast<qz_parallel_c*>(owner);
  unsigned n = (address >= 0x278 && address <= 0x27F) ? 1 : 0;
  switch (address & 7) {
    case 0: self->s[n].data = uint8_t(value); break;
    case 2: self->write_control(n, uint8_t(value)); break;
    default: break;
  }
}

void qz_parallel_c::write_control(unsigned n, uint8_t value) {
  parport_t& p = s[n];
  bool strobe = value & 0x01;
  // Only a rising strobe sends, so a strobe held at 1 sends nothing more. send_byte runs before
  // the rest of value is applied and sees slct and irq as the previous control write left them.
  if (strobe && !p.strobe) {
    p.strobe = true;
    send_byte(n);
  } else if (!strobe) {
    p.strobe = false;
  }
  p.autofeed = value & 0x02;
  bool init = value & 0x04;
  if (init && !p.init) {
    p.init = true;
    p.busy = p.slct = false;
    p.initmode = true;
  } else if (!init) {
    p.init = false;
  }
  p.slct_in = value & 0x08;
  // This replaces the slct cleared by an init edge above, so bit 3 decides whether later strobes
  // are accepted.
  p.slct = p.slct_in;
  bool irq = value & 0x10;
  // Acting on changes alone keeps claim and release paired when the guest rewrites the same value.
  if (irq && !p.irq) {
    p.irq = true;
    device_hub.claim_irq(p.irq_number, port_name[n]);
  } else if (!irq && p.irq) {
    p.irq = false;
    device_hub.release_irq(port_name[n], p.irq_number);
  }
  p.input = value & 0x20;
}

void qz_parallel_c::send_byte(unsigned n) {
  parport_t& p = s[n];
  if (!p.slct) return;
  if (p.output) {
    std::fputc(p.data, p.output);
    std::fflush(p.output);
  }
  if (p.irq) device_hub.dev_pic->raise_irq(p.irq_number);
  // busy holds the level of status bit 7, where 1 means ready, so the next status read after a
  // byte is 0x98.
  p.ack = false;
  p.busy = true;
}
