// The mixer: 256 registers behind the index port 0x224 and the data port
// 0x225. The older Pro volume registers and the 16's own are kept mirrors
// of each other (no volume is applied to any sound); register 0x82 holds
// the interrupt status, and 0x80 and 0x81 select the card's IRQ line and
// DMA channels.
#include <cstring>

#include "devices/sound/sb16.h"
#include "framework/devices.h"

namespace {

// A Pro register v as its two 16 registers.
uint8_t left_of(uint32_t v) { return uint8_t((v & 0xF8) | 0x08); }
// A Pro register holds left in the high and right in the low four bits. 0x5A becomes 0x58 on the
// left and 0xA8 on the right; bit 3 is set in both.
uint8_t right_of(uint32_t v) { return uint8_t(((v * 16) & 0xFF) | 0x08); }

}  // namespace

void qz_sb16_c::mixer_writedata(uint32_t value) {
  uint8_t r = mixer_regindex;
  uint8_t v = uint8_t(value);
  // Keeps the guest from writing the interrupt status in 0x82, which the DSP code maintains.
  if (r > 0x81) return;
  // The Pro register that a 16 register of the pairs 0x30-0x39 mirrors.
  auto pro_of = [](uint8_t reg) -> uint8_t {
    // One entry for each left/right pair: 0x33 gives index 3 / 2 = 1, so register 0x04.
    static const uint8_t pro[5] = {0x22, 0x04, 0x26, 0x28, 0x2E};
    return pro[(reg - 0x30) / 2];
  };
  switch (r) {
    // Any value written here restores the defaults. Registers 0x80 to 0x82 are left alone, so IRQ,
    // DMA channels and pending interrupts survive.
    case 0x00:
      writelog(4, "Initializing mixer...");
      mixer_reg[0x04] = mixer_reg[0x22] = mixer_reg[0x26] = 0xCC;
      mixer_reg[0x0A] = mixer_reg[0x28] = mixer_reg[0x2E] = 0x00;
      std::memset(&mixer_reg[0x30], 0xC0, 6);
      std::memset(&mixer_reg[0x36], 0x00, 6);
      mixer_reg[0x3C] = 0x1F;
      mixer_reg[0x3D] = 0x15;
      mixer_reg[0x3E] = 0x0B;
      std::memset(&mixer_reg[0x3F], 0x00, 5);
      std::memset(&mixer_reg[0x44], 0x80, 4);
      mixer_regindex = 0;
      return;
    case 0x04:
      mixer_reg[0x32] = left_of(v);
      mixer_reg[0x33] = right_of(v);
      break;
    // Three bits move to the top: 5 becomes 0xB8, and the case of 0x3A turns 0xB8 back into 5.
    case 0x0A: mixer_reg[0x3A] = uint8_t(((v * 32) & 0xFF) | 0x18); break;
    case 0x22:
      mixer_reg[0x30] = left_of(v);
      mixer_reg[0x31] = right_of(v);
      break;
    case 0x26:
      mixer_reg[0x34] = left_of(v);
      mixer_reg[0x35] = right_of(v);
      break;
    case 0x28:
      mixer_reg[0x36] = left_of(v);
      mixer_reg[0x37] = right_of(v);
      break;
    case 0x2E:
      mixer_reg[0x38] = left_of(v);
      mixer_reg[0x39] = right_of(v);
      break;
    case 0x30: case 0x32: case 0x34: case 0x36: case 0x38: {
      uint8_t& pro = mixer_reg[pro_of(r)];
      // A left register replaces the high four bits of the Pro register and a right one the low
      // four, so the other channel is kept: 0x70 written to 0x31 turns 0xCC into 0xC7.
      pro = uint8_t((pro & 0x0F) | (v & 0xF0));
      break;
    }
    case 0x31: case 0x33: case 0x35: case 0x37: case 0x39: {
      uint8_t& pro = mixer_reg[pro_of(r)];
      pro = uint8_t((pro & 0xF0) | (v >> 4));
      break;
    }
    case 0x3A: mixer_reg[0x0A] = uint8_t(v / 32); break;
    case 0x80:
    case 0x81:
      mixer_reg[r] = v;
      // set_resources may replace a bad value in the register. The return keeps the store below
      // from putting it back.
      set_resources();
      return;
    default:
      if (r < 0x3B || r > 0x47) return;  // no register
  }
  mixer_reg[r] = v;
  writelog(4, "mixer register %02x set to %02x", r, v);
}

// Makes the card's IRQ and DMA registrations follow registers 0x80 and 0x81. A value without
// exactly one known choice falls back to a default, which is written back so that the guest reads
// what is in effect.
void qz_sb16_c::set_resources() {
  int new_irq;
  switch (mixer_reg[0x80]) {
    case 0x01: new_irq = 2; break;
    case 0x02: new_irq = 5; break;
    case 0x04: new_irq = 7; break;
    case 0x08: new_irq = 10; break;
    default:
      new_irq = 5;
      writelog(3, "Bad value %02x in mixer register 0x80. IRQ set to %d", mixer_reg[0x80], new_irq);
      mixer_reg[0x80] = 0x02;
  }
  if (new_irq != irq) {
    if (irq > 0) device_hub.release_irq("SB16", unsigned(irq));
    irq = new_irq;
    device_hub.claim_irq(unsigned(irq), "SB16");
  }

  // The old channels are needed to unregister them. On the first call nothing is registered yet,
  // so resources_set forces the registration even if the numbers are equal.
  uint32_t old_dma8 = dma8, old_dma16 = dma16;
  switch (mixer_reg[0x81] & 0x0F) {
    case 0x1: dma8 = 0; break;
    case 0x2: dma8 = 1; break;
    case 0x8: dma8 = 3; break;
    default:
      dma8 = 1;
      writelog(3, "Bad value %02x in mixer register 0x81. DMA8 set to %d", mixer_reg[0x81],
               int(dma8));
      // Just the low half is corrected; the high half still has to select the 16-bit channel
      // below.
      mixer_reg[0x81] = uint8_t((mixer_reg[0x81] & 0xF0) | 0x2);
  }
  if (!resources_set || dma8 != old_dma8) {
    if (resources_set) device_hub.dev_dma->unregisterDMAChannel(old_dma8);
    device_hub.dev_dma->registerDMA8Channel(dma8, dma_read8, dma_write8, "SB16");
  }

  switch (mixer_reg[0x81] >> 4) {
    // 0 means no 16-bit channel: none is registered, and the DSP moves 16-bit samples bytewise
    // over dma8.
    case 0x0: dma16 = 0; break;
    case 0x2: dma16 = 5; break;
    case 0x4: dma16 = 6; break;
    case 0x8: dma16 = 7; break;
    default:
      dma16 = 0;
      writelog(3, "Bad value %02x in mixer register 0x81. DMA16 set to %d", mixer_reg[0x81],
               int(dma16));
      mixer_reg[0x81] &= 0x0F;
  }
  if (!resources_set || dma16 != old_dma16) {
    if (resources_set && old_dma16 != 0) device_hub.dev_dma->unregisterDMAChannel(old_dma16);
    if (dma16 != 0)
      device_hub.dev_dma->registerDMA16Channel(dma16, dma_read16, dma_write16, "SB16");
  }

  if (!resources_set)
    resources_set = true;
  else
    writelog(1, "Resources set to I%d D%d H%d", irq, int(dma8), int(dma16));
}
