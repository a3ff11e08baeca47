// The MPU-401 at 0x330 (data) and 0x331 (status, command), and the road of
// every MIDI message of the card to its output. The MPU only sends: its
// data port gives the guest acknowledgements and nothing else. Delta times
// count the card's MIDI ticks of 1302 emulated microseconds.
#include <cstring>

#include "devices/sound/sb16.h"
#include "framework/devices.h"
#include "framework/siminterface.h"

// Both bits are inverted: a set bit tells the guest to wait. 0x80 is clear while an
// acknowledgement is queued and returns once mpu_dataread() has taken the last one.
uint32_t qz_sb16_c::mpu_status() {
  uint32_t result = 0;
  if (mpu401.datain.full() || (midimode == 1 && output->midiready() == 1)) result |= 0x40;
  if (mpu401.dataout.empty()) result |= 0x80;
  writelog(midi_level(4), "MPU status port, result %02x", result);
  return result;
}

// Runs a command at once or, if it needs an argument, parks it in cmd. When mpu_datawrite() has
// stored the missing byte, it calls here again with the same value, and the command then runs.
void qz_sb16_c::mpu_command(uint32_t value) {
  qz_sb16_buffer& cmd = mpu401.cmd;
  // A parked command survives only the repeat call that finds it complete. A different command, or
  // the same one sent again before its argument, drops it and starts afresh.
  if (cmd.hascommand() && (cmd.currentcommand() != value || !cmd.commanddone())) {
    cmd.clearcommand();
    cmd.flush();
  }
  if (!cmd.hascommand()) cmd.newcommand(uint8_t(value), value >= 0xE0 && value <= 0xEF ? 1 : 0);
  if (!cmd.commanddone()) return;

  switch (cmd.currentcommand()) {
    case 0x3F:
      writelog(midi_level(5), "MPU cmd: UART mode on");
      mpu401.uartmode = true;
      mpu401.irqpending = true;
      mpu401.singlecommand = false;
      if (irq != -1) {
        mixer_reg[0x82] |= 0x04;
        device_hub.dev_pic->raise_irq(unsigned(irq));
      }
      break;
    case 0xD0:
    case 0xDF:
      writelog(midi_level(4), "MPU: prefix %02x received", cmd.currentcommand());
      // Lets one MIDI message through the data port without UART mode; processmidicommand() clears
      // the flag once that message is out.
      mpu401.singlecommand = true;
      break;
    case 0xFF:
      writelog(midi_level(4), "MPU cmd: Master reset of device");
      mpu401.uartmode = mpu401.forceuartmode;
      mpu401.singlecommand = false;
      for (int i = 0; i < 16; i++) mpu401.banklsb[i] = mpu401.bankmsb[i] = mpu401.program[i] = 0;
      cmd.reset();
      mpu401.dataout.reset();
      mpu401.datain.reset();
      mpu401.midicmd.reset();
      break;
    default:
      writelog(midi_level(3), "MPU cmd: unknown command %02x ignored", cmd.currentcommand());
  }
  // Comes after the switch because the 0xFF case empties dataout, which would lose an
  // acknowledgement queued earlier. Unknown commands are acknowledged too.
  if (!mpu401.dataout.put(0xFE)) writelog(midi_level(3), "MPU_ACK error - output buffer full");
  cmd.clearcommand();
  cmd.flush();
}

uint32_t qz_sb16_c::mpu_dataread() {
  if (mpu401.irqpending) {
    mixer_reg[0x82] &= uint8_t(~0x04);
    mpu401.irqpending = false;
    // The line is shared by the sources in the three low bits of register 0x82, so it drops only
    // when none of them is pending.
    if ((mixer_reg[0x82] & 0x07) == 0 && irq >= 0) device_hub.dev_pic->lower_irq(unsigned(irq));
    writelog(midi_level(4), "MPU IRQ acknowledged");
  }
  uint8_t result = 0xFF;
  if (!mpu401.dataout.get(&result)) {
    writelog(midi_level(3), "MPU data port not ready - no data in buffer");
    result = 0xFF;
  }
  writelog(midi_level(4), "MPU data port, result %02x", result);
  return result;
}

void qz_sb16_c::mpu_datawrite(uint32_t value) {
  writelog(midi_level(4), "write to MPU data port, value %02x", value);
  // Must be tested first: while a command waits for its argument, the byte belongs to it even in
  // UART mode. With 0xE0 parked, a data byte 0x64 completes it and mpu_command(0xE0) runs it.
  if (mpu401.cmd.hascommand()) {
    if (!mpu401.cmd.put(uint8_t(value)))
      writelog(midi_level(3), "MPU Command arguments too long - buffer full");
    if (mpu401.cmd.commanddone()) mpu_command(mpu401.cmd.currentcommand());
    return;
  }
  if (!mpu401.uartmode && !mpu401.singlecommand) {
    writelog(midi_level(4), "MPU Data %02x received but no UART mode. Assuming it's a command.",
             value);
    mpu_command(value);
    return;
  }
  mpu_mididata(value);
}

void qz_sb16_c::mpu_mididata(uint32_t value) {
  qz_sb16_buffer& m = mpu401.midicmd;
  uint8_t byte = uint8_t(value);
  if (byte >= 0x80) {
    // The end byte is stored like data further down, so the message passed on keeps its 0xF7.
    if (byte == 0xF7 && m.hascommand() && m.currentcommand() == 0xF0) {
      m.set_commandbytes(m.bytes());  // the 0xF7 itself completes it
    } else {
      if (m.hascommand()) {
        writelog(midi_level(3), "Midi command %02x incomplete, has %d of %d bytes.",
                 m.currentcommand(), m.bytes(), m.commandbytes());
        // A new status byte cuts the old message short, and the part that has arrived is still
        // sent. This is why processmidicommand() checks n before it looks at data.
        processmidicommand();
        m.clearcommand();
        m.flush();
      }
      // Indexed by the high nibble less 8: 0x90 gives entry 1, two data bytes, and 0xC5 gives
      // entry 4, one byte. For 0xF0 the 255 stands for an open length.
      static const uint8_t needed[8] = {2, 2, 2, 2, 1, 1, 2, 255};
      m.newcommand(byte, needed[(byte >> 4) - 8]);
      return;
    }
  }
  if (!m.hascommand()) {
    writelog(midi_level(3), "Midi data %02x received, but no command pending?", byte);
    return;
  }
  if (!m.put(byte)) writelog(midi_level(3), "Midi buffer overflow!");
  if (m.commanddone()) {
    writelog(midi_level(5), "Midi command %02x complete, has %d bytes.", m.currentcommand(),
             m.bytes());
    processmidicommand();
    m.clearcommand();
    m.flush();
  }
}

void qz_sb16_c::processmidicommand() {
  qz_sb16_buffer& m = mpu401.midicmd;
  uint8_t status = m.currentcommand();
  int ch = status & 0x0F;
  bool remap = false;
  uint8_t data[256];
  unsigned n = 0;
  while (!m.empty() && n < sizeof(data)) m.get(&data[n++]);

  if ((status & 0xF0) == 0xC0 && n >= 1) {
    mpu401.program[ch] = data[0];
    writelog(midi_level(1), "* ProgramChange channel %d to %d", ch, data[0]);
    remap = true;
  } else if ((status & 0xF0) == 0xB0 && n >= 2 && data[0] == 0x00) {
    mpu401.bankmsb[ch] = data[1];
    writelog(midi_level(1), "* BankSelectMSB (%x %x %x) channel %d to %d", data[0], data[1],
             n > 2 ? data[2] : 0, ch, data[1]);
    remap = true;
  } else if ((status & 0xF0) == 0xB0 && n >= 2 && data[0] == 0x20) {
    mpu401.banklsb[ch] = data[1];
    writelog(midi_level(1), "* BankSelectLSB channel %d to %d", ch, data[1]);
    remap = true;
  }
  writemidicommand(status, int(n), data);
  mpu401.singlecommand = false;
  if (remap) midiremapprogram(ch);
}

void qz_sb16_c::writemidicommand(int command, int length, const uint8_t* data) {
  // 0xFFFFFFFF, set by init(), marks that nothing was sent yet, so the first message gets a delta
  // of 0. The unsigned subtraction stays right when the counter wraps; from 1000 to 1010 the delta
  // is 10.
  if (mpu401.last_delta_time == 0xFFFFFFFF) mpu401.last_delta_time = uint32_t(mpu401.current_timer);
  int delta = int(uint32_t(mpu401.current_timer) - mpu401.last_delta_time);
  mpu401.last_delta_time = uint32_t(mpu401.current_timer);

  switch (midimode) {
    case 1:
      // The output is opened by the first message that needs it. If that fails, midimode becomes
      // 0, and this message and later ones are dropped.
      if (!mpu401.outputinit) {
        writelog(4, "Initializing Midi output.");
        if (output->openmidioutput(
                sim_interface->lookup_param_string("sound.sb16.midifile")->getptr()) == 0) {
          mpu401.outputinit = true;
        } else {
          writelog(midi_level(2), "Error: Couldn't open midi output. Midi disabled.");
          midimode = 0;
          return;
        }
      }
      output->sendmidicommand(delta, command, length, data);
      break;
    case 2:
    case 3: writemidifile(delta, command, length, data); break;
  }
}

void qz_sb16_c::mpu_timer(void* owner) { static_cast<qz_sb16_c*>(owner)->mpu401.current_timer++; }
