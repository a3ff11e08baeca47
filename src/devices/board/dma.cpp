/*
 * Moves data between devices and guest memory one unit at a time. A device registers its handlers
 * and raises its line with set_DRQ(); control_hrq() then asks for the bus, for controller 0 by way
 * of channel 4 of controller 1. When the bus is granted, raise_HLDA() picks the channel, steps its
 * address and count and lets transfer() call the handler. The request bits in status_reg and the
 * masks decide who is served, so port writes that change them run control_hrq() again. init()
 * clears the registrations and must come before devices register.
 */
#include "devices/board/dma.h"

#include <cstdio>

#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"

qz_dma_c* the_dma = nullptr;

namespace {

qz_devmodel_c* create_dma() { return new qz_dma_c(); }
const device_factory_registration registration(DEV_DMA, create_dma);

// The channel of each page port 0x80-0x8F, -1 for the spare bytes.
const int page_port_channel[16] = {-1, 2, 3, 1, -1, -1, -1, 0, -1, 6, 7, 5, -1, -1, -1, 4};

// Register number 0-15 of a controller port, as on the 8-bit controller.
unsigned register_of(uint32_t port) { return port >= 0xC0 ? (port - 0xC0) >> 1 : port & 0x0F; }

// The first channel that requests and is not masked.
bool first_request(const dma_controller_t& ctrl, unsigned& channel) {
  // The lowest channel number wins. When none is found, channel is left at 4, so a caller must
  // test the result before using it as an index.
  for (channel = 0; channel < 4; channel++)
    if ((ctrl.status_reg & (0x10u << channel)) && !ctrl.mask[channel]) return true;
  return false;
}

}  // namespace

qz_dma_c::qz_dma_c() : s(), HLDA(false), TC(false), ext_page(), h() {
  set_prefix("DMA");
  the_dma = this;
}

qz_dma_c::~qz_dma_c() {
  if (the_dma == this) the_dma = nullptr;
}

// ---------------------------------------------------------------- interface

bool qz_dma_c::registerDMA8Channel(unsigned channel, dma8_handler_t dma_read,
                                   dma8_handler_t dma_write, const char*) {
  if (channel > 3) {
    panic("registerDMA8Channel: invalid channel number(%u).", channel);
    return false;
  }
  if (s[0].chan[channel].used) {
    panic("registerDMA8Channel: channel(%u) already in use.", channel);
    return false;
  }
  // Channels n and n + 4 share the entry h[n]; they do not collide, because the 8-bit and 16-bit
  // handlers have separate fields.
  h[channel].dmaRead8 = dma_read;
  h[channel].dmaWrite8 = dma_write;
  s[0].chan[channel].used = true;
  return true;
}

bool qz_dma_c::registerDMA16Channel(unsigned channel, dma16_handler_t dma_read,
                                    dma16_handler_t dma_write, const char*) {
  if (channel < 4 || channel > 7) {
    panic("registerDMA16Channel: invalid channel number(%u).", channel);
    return false;
  }
  if (s[1].chan[channel & 3].used) {
    panic("registerDMA16Channel: channel(%u) already in use.", channel);
    return false;
  }
  h[channel & 3].dmaRead16 = dma_read;
  h[channel & 3].dmaWrite16 = dma_write;
  s[1].chan[channel & 3].used = true;
  return true;
}

bool qz_dma_c::unregisterDMAChannel(unsigned channel) {
  // The handlers stay in h; clearing the mark is what lets the channel be registered again. A
  // number above 7 is ignored.
  if (channel < 8) s[channel > 3].chan[channel & 3].used = false;
  return true;
}

bool qz_dma_c::get_TC() { return TC; }

void qz_dma_c::init() {
  for (dma_controller_t& c : s) {
    for (unsigned n = 0; n < 4; n++) {
      c.DRQ[n] = false;
      c.DACK[n] = false;
      c.chan[n] = dma_channel_t{};
    }
  }
  HLDA = false;
  TC = false;
  for (uint8_t& b : ext_page) b = 0;
  // The mark keeps devices from registering channel 4 and lets control_hrq() pass controller 0's
  // request through set_DRQ(4), which panics on an unused channel.
  s[1].chan[0].used = true;  // the cascade
  for (uint32_t port = 0; port < 0x100; port++) {
    if (port <= 0x0F || (port >= 0x80 && port <= 0x8F) ||
        (port >= 0xC0 && port <= 0xDE && !(port & 1))) {
      device_hub.add_io_read_handler(this, read_handler, port, "DMA controller", 1);
      device_hub.add_io_write_handler(this, write_handler, port, "DMA controller", 3);
    }
  }
}

void qz_dma_c::reset(unsigned) {
  reset_controller(0);
  reset_controller(1);
}

// The used marks and the handlers are not part of the state; they have to come from the devices
// registering.
void qz_dma_c::register_state() {
  qz_state_list_c list("dma", "DMA State");
  for (unsigned c = 0; c < 2; c++) {
    dma_controller_t& ctrl = s[c];
    qz_state_list_c cl = list.list(state_index_name("%u", c));
    cl.flag("flip_flop", &ctrl.flip_flop)
        .hex("status_reg", &ctrl.status_reg)
        .hex("command_reg", &ctrl.command_reg)
        .flag("ctrl_disabled", &ctrl.ctrl_disabled);
    for (unsigned n = 0; n < 4; n++) {
      dma_channel_t& ch = ctrl.chan[n];
      cl.list(state_index_name("%u", n))
          .flag("DRQ", &ctrl.DRQ[n])
          .flag("DACK", &ctrl.DACK[n])
          .flag("mask", &ctrl.mask[n])
          .dec("mode_type", &ch.mode_type)
          .flag("address_decrement", &ch.address_decrement)
          .flag("autoinit_enable", &ch.autoinit_enable)
          .dec("transfer_type", &ch.transfer_type)
          .hex("base_address", &ch.base_address)
          .hex("current_address", &ch.current_address)
          .hex("base_count", &ch.base_count)
          .hex("current_count", &ch.current_count)
          .hex("page_reg", &ch.page_reg);
    }
  }
  list.list("ext_page").hex_each("0x%02x", ext_page, 0x80);
}

// -------------------------------------------------------------------- ports

uint32_t qz_dma_c::read_handler(void* owner, uint32_t port, unsigned) {
  qz_dma_c* dma = static_cast<qz_dma_c*>(owner);
  if (port >= 0x80 && port <= 0x8F) {
    int channel = page_port_channel[port & 0x0F];
    if (channel < 0) return dma->ext_page[port & 0x0F];
    return dma->s[channel > 3].chan[channel & 3].page_reg;
  }
  dma_controller_t& c = dma->s[port >= 0xC0];
  unsigned reg = register_of(port);
  if (reg < 8) {
    const dma_channel_t& ch = c.chan[reg >> 1];
    uint16_t value = reg & 1 ? ch.current_count : ch.current_address;
    // One flip-flop serves all address and count registers of the controller, so the halves must
    // be read in pairs. A count of 0x01FF reads as 0xFF, then 0x01.
    bool high = c.flip_flop;
    c.flip_flop = !c.flip_flop;
    return high ? value >> 8 : value & 0xFF;
  }
  if (reg == 8) {
    uint8_t status = c.status_reg;
    // Reading the status clears the terminal count bits but keeps the pending requests.
    c.status_reg &= 0xF0;
    return status;
  }
  if (reg == 15) return 0xF0u | c.mask[3] << 3 | c.mask[2] << 2 | c.mask[1] << 1 | c.mask[0];
  return 0;
}

void qz_dma_c::write_handler(void* owner, uint32_t port, uint32_t value, unsigned len) {
  qz_dma_c* dma = static_cast<qz_dma_c*>(owner);
  if (len == 2) {
    // Only the mode register takes a word: its high byte clears the
    // flip-flop.
    if (port == 0x0B) {
      dma->write_register(0, 11, uint8_t(value));
      dma->write_register(0, 12, uint8_t(value >> 8));
    }
    return;
  }
  if (port >= 0x80 && port <= 0x8F) {
    int channel = page_port_channel[port & 0x0F];
    if (channel < 0)
      dma->ext_page[port & 0x0F] = uint8_t(value);
    else
      dma->s[channel > 3].chan[channel & 3].page_reg = uint8_t(value);
    return;
  }
  dma->write_register(port >= 0xC0, register_of(port), uint8_t(value));
}

void qz_dma_c::write_register(unsigned c, unsigned reg, uint8_t value) {
  dma_controller_t& ctrl = s[c];
  if (reg < 8) {
    dma_channel_t& ch = ctrl.chan[reg >> 1];
    uint16_t& base = reg & 1 ? ch.base_count : ch.base_address;
    uint16_t& current = reg & 1 ? ch.current_count : ch.current_address;
    // The low byte comes first and sets the high half to zero; the second write fills it in.
    // Writing 0x34 and then 0x12 gives 0x0034, then 0x1234, in both the base and the current
    // register.
    if (ctrl.flip_flop)
      base = current = uint16_t((current & 0x00FF) | value << 8);
    else
      base = current = value;
    ctrl.flip_flop = !ctrl.flip_flop;
    return;
  }
  switch (reg) {
    case 8:
      ctrl.command_reg = value;
      ctrl.ctrl_disabled = value & 0x04;
      break;
    case 9:
      // A request made by software: 0x05 sets status bit 5, the same bit that set_DRQ() sets for
      // channel 1 of this controller.
      if (value & 0x04)
        ctrl.status_reg |= uint8_t(1u << (4 + (value & 3)));
      else
        ctrl.status_reg &= uint8_t(~(1u << (4 + (value & 3))));
      break;
    case 10: ctrl.mask[value & 3] = value & 0x04; break;
    case 11: {
      // For example 0x46 selects channel 2 with mode type 1, rising addresses, no autoinit and
      // transfer type 1.
      dma_channel_t& ch = ctrl.chan[value & 3];
      ch.mode_type = value >> 6;
      ch.address_decrement = value & 0x20;
      ch.autoinit_enable = value & 0x10;
      ch.transfer_type = (value >> 2) & 3;
      return;
    }
    case 12: ctrl.flip_flop = false; return;
    case 13: reset_controller(c); return;
    case 14:
      for (bool& m : ctrl.mask) m = false;
      break;
    case 15:
      for (unsigned i = 0; i < 4; i++) ctrl.mask[i] = (value >> i) & 1;
      break;
  }
  // Command, request and mask writes end here, as they may permit or withdraw a bus request; the
  // other registers return above.
  control_hrq(c);
}

void qz_dma_c::reset_controller(unsigned c) {
  dma_controller_t& ctrl = s[c];
  for (bool& m : ctrl.mask) m = true;
  ctrl.command_reg = 0;
  ctrl.status_reg = 0;
  ctrl.ctrl_disabled = false;
  ctrl.flip_flop = false;
}

// ----------------------------------------------------------------- requests

void qz_dma_c::control_hrq(unsigned c) {
  dma_controller_t& ctrl = s[c];
  if (ctrl.ctrl_disabled) return;
  // With no request pending the bus request is withdrawn. For controller 0 that means lowering
  // channel 4, and set_DRQ() then calls this method again for controller 1, which deals with the
  // processor's line itself.
  if (!(ctrl.status_reg & 0xF0)) {
    if (c == 0)
      set_DRQ(4, false);
    else
      pc_system.set_HRQ(false);
    return;
  }
  unsigned n;
  // A request that is pending but masked leaves the line as it is.
  if (!first_request(ctrl, n)) return;
  if (c == 0) {
    set_DRQ(4, true);
  } else {
    pc_system.set_HRQ(true);
  }
}

void qz_dma_c::set_DRQ(unsigned channel, bool level) {
  if (channel > 7) {
    panic("set_DRQ() channel > 7");
    return;
  }
  unsigned c = channel > 3, n = channel & 3;
  dma_controller_t& ctrl = s[c];
  dma_channel_t& ch = ctrl.chan[n];
  ctrl.DRQ[n] = level;
  if (!ch.used) {
    panic("set_DRQ(): channel %d not connected to device", int(channel));
    return;
  }
  if (level) {
    ctrl.status_reg |= uint8_t(0x10u << n);
    if (ch.mode_type == 2) panic("set_DRQ: mode_type(%02x) not handled", ch.mode_type);
    // For controller 1 the address and count are in words, hence the shift by c. The block must
    // stay within 64 KB, or 128 KB for words: page 0x01, base 0xF000 and count 0x1FFF run from
    // 0x1F000 to 0x20FFF and are reported.
    uint32_t start = uint32_t(ch.page_reg) << 16 | uint32_t(ch.base_address) << c;
    uint32_t length = uint32_t(ch.base_count) << c;
    uint32_t end = ch.address_decrement ? start - length : start + length;
    uint32_t mask = 0x7FFF0000u << c;
    if ((start & mask) != (end & mask)) panic("request outside %dk boundary", 64 << c);
  } else {
    ctrl.status_reg &= uint8_t(~(0x10u << n));
  }
  control_hrq(c);
}

// ---------------------------------------------------------------- transfers

void qz_dma_c::raise_HLDA() {
  HLDA = true;
  unsigned c = 1, n = 0;
  if (!first_request(s[1], n)) return;
  if (n == 0) {  // the cascade: serve controller 0
    s[1].DACK[0] = true;
    c = 0;
    if (!first_request(s[0], n)) return;
  }
  dma_controller_t& ctrl = s[c];
  dma_channel_t& ch = ctrl.chan[n];
  // Taken before the address is stepped, as this is where the present unit goes.
  uint32_t address = uint32_t(ch.page_reg) << 16 | uint32_t(ch.current_address) << c;
  ctrl.DACK[n] = true;
  ch.current_address =
      uint16_t(ch.address_decrement ? ch.current_address - 1 : ch.current_address + 1);
  ch.current_count--;
  // The count is one less than the number of units, so the end is the step from 0 to 0xFFFF: a
  // count of 511 moves 512 units.
  bool count_expired = ch.current_count == 0xFFFF;
  if (count_expired) {
    ctrl.status_reg |= uint8_t(1u << n);
    // Set before transfer(), so that a device calling get_TC() from its handler learns that this
    // unit is the last.
    TC = true;
    // Without autoinit the channel masks itself, so a request still pending is not served past the
    // end. With it, the next unit starts again from the base values.
    if (!ch.autoinit_enable) {
      ctrl.mask[n] = true;
    } else {
      ch.current_address = ch.base_address;
      ch.current_count = ch.base_count;
    }
  }
  transfer(c, n, address);
  // Until the count runs out the bus request stays up, and the next acknowledge moves the next
  // unit.
  if (!count_expired) return;
  TC = false;
  HLDA = false;
  pc_system.set_HRQ(false);
  ctrl.DACK[n] = false;
  if (c == 0) {
    set_DRQ(4, false);
    s[1].DACK[0] = false;
  }
  // Another channel that still requests keeps the bus.
  control_hrq(0);
  control_hrq(1);
}

// A word is always at an even address, so no unit crosses a 4 KB page.
void qz_dma_c::transfer(unsigned c, unsigned n, uint32_t address) {
  const handlers_t& handlers = h[n];
  unsigned len = c + 1;
  uint8_t data[2] = {0, 0};
  switch (s[c].chan[n].transfer_type) {
    case 1:  // write to memory
    case 0:  // verify: the device supplies, memory is left alone
      // The handlers are named from the memory's side, so dmaWrite is the one that supplies data.
      // Verify needs it too, though its data is dropped.
      if (c == 0 ? !handlers.dmaWrite8 : !handlers.dmaWrite16) {
        panic("no dmaWrite handler for channel %u.", n);
        return;
      }
      if (c == 0) {
        handlers.dmaWrite8(data);
      } else {
        uint16_t word = 0;
        handlers.dmaWrite16(&word);
        data[0] = uint8_t(word);
        data[1] = uint8_t(word >> 8);
      }
      if (s[c].chan[n].transfer_type == 1) physical_memory.writePhysicalPage(address, len, data);
      return;
    case 2:  // read from memory
      physical_memory.readPhysicalPage(address, len, data);
      // A channel without a read handler is passed over without a panic; the address and count
      // have already moved on.
      if (c == 0 && handlers.dmaRead8) {
        handlers.dmaRead8(data);
      } else if (c == 1 && handlers.dmaRead16) {
        uint16_t word = uint16_t(data[0] | data[1] << 8);
        handlers.dmaRead16(&word);
      }
      return;
    default: panic("hlda: transfer_type 3 is undefined"); return;
  }
}
