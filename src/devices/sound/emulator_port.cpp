// The emulator port 0x333, which no real card has: a guest-side tool remaps
// MIDI instruments through it, forces the MPU into UART mode, switches the
// OPL mode, closes the outputs, sends raw MIDI bytes and reads information
// texts. Every command is acknowledged with 0xFE.
#include "devices/sound/sb16.h"

namespace {

// Argument bytes by command number. The table ends at command 11, and emul_write rejects larger
// values before indexing it; a new command needs both changed.
const unsigned emul_arguments[12] = {0, 0, 4, 2, 6, 1, 0, 0, 1, 1, 0, 1};

}  // namespace

// The first byte selects the command, the following ones are its arguments, and the command runs
// in the same write that completes it. One without arguments therefore runs at once.
void qz_sb16_c::emul_write(uint32_t value) {
  qz_sb16_buffer& in = emuldata.datain;
  qz_sb16_buffer& out = emuldata.dataout;
  writelog(4, "write to emulator port, value %02x", value);
  if (!in.hascommand()) {
    if (value > 11) {
      writelog(3, "emulator command %02x unknown, ignored.", value);
      return;
    }
    writelog(5, "emulator command %02x, needs %d arguments", value, emul_arguments[value]);
    in.newcommand(uint8_t(value), emul_arguments[value]);
    // Unread replies of the previous command are discarded, so the acknowledgement is the first
    // byte the guest reads and the command's own reply follows it.
    out.reset();
    out.put(0xFE);
  } else {
    in.put(uint8_t(value));
  }
  if (!in.commanddone()) return;

  writelog(4, "executing emulator command %02x with %d arguments", in.currentcommand(),
           in.bytes());
  uint8_t a[6] = {};
  for (unsigned i = 0; i < in.commandbytes() && i < 6; i++) in.get(&a[i]);
  // The list holds 256 remaps. When it is full the entry is dropped and the guest gets the 0xFE
  // without the byte that confirms the remap.
  auto add = [this](const sb16_remap_t& entry) {
    if (emuldata.remaps >= 256) return false;
    emuldata.remaplist[emuldata.remaps++] = entry;
    return true;
  };
  switch (in.currentcommand()) {
    case 0:
      writelog(4, "Emulator reinitialized");
      emuldata.remaps = 0;
      // The reset also drops the acknowledgement put above, so it is put again. The return skips
      // the cleanup at the end, as the input buffer is already reset.
      in.reset();
      out.reset();
      out.put(0xFE);
      return;
    case 1: break;
    case 2:
      // In a remap 255 is a wildcard: as an old value it matches anything, as a new value it
      // leaves the setting alone. A bank remap thus holds for every program, and a program remap
      // for every bank.
      if (add({a[0], a[1], 255, a[2], a[3], 255})) {
        writelog(4, "Map bank command received, from %d %d to %d %d", a[0], a[1], a[2], a[3]);
        out.put(0x04);
      }
      break;
    case 3:
      if (add({255, 255, a[0], 255, 255, a[1]})) {
        writelog(4, "Map program change received, from %d to %d", a[0], a[1]);
        out.put(0x02);
      }
      break;
    case 4:
      if (add({a[0], a[1], a[2], a[3], a[4], a[5]})) {
        writelog(4, "Complete remap received, from %d %d %d to %d %d %d", a[0], a[1], a[2], a[3],
                 a[4], a[5]);
        out.put(0x06);
      }
      break;
    case 5:
      switch (a[0]) {
        case 0: out.puts("SB16 Emulator for Tamvu\n"); break;
        case 1:
          out.puts("UART mode=%d (force=%d)\n", mpu401.uartmode, mpu401.forceuartmode);
          break;
        case 2: out.puts("timer=%d\n", mpu401.current_timer); break;
        case 3: out.puts("%d remappings active\n", emuldata.remaps); break;
        case 4:
          out.puts("Resources are A%3x I%d D%d H%d T%d P%3x; Adlib at %3x\n", BASE, irq,
                   int(dma8), int(dma16), 6, MPU_BASE, OPL_BASE);
          break;
        case 5: {
          static const char* const modes[4] = {
              "single OPL2 (OPL3 disabled)\n", "single OPL2 (no OPL3)\n", "double OPL2\n",
              "OPL3\n"};
          out.puts("Current OPL2/3 mode: %s", opl.mode < 4 ? modes[opl.mode] : "unknown");
          break;
        }
        default: out.puts("no info. Only slots 0..5 have values.\n");
      }
      break;
    case 6:
      // Files open with their first data: a file never opened has nothing
      // to finish.
      switch (midimode) {
        case 1: output->closemidioutput(); break;
        case 2:
        case 3: closemidifile(); break;
      }
      midimode = 0;
      switch (wavemode) {
        case 2:
        case 3: closewavefile(); break;
        default: output->closewaveoutput();
      }
      // With both modes at 0 later data finds no output. DMA transfers still run and interrupt,
      // but dsp_writechunk discards their chunks.
      wavemode = 0;
      break;
    case 7:
      emuldata.remaps = 0;
      writelog(4, "Bank/program mappings cleared.");
      break;
    case 8:
      mpu401.forceuartmode = a[0] != 0;
      // Forcing switches UART mode on immediately. An argument of 0 lifts the force and leaves the
      // current mode as it is.
      if (a[0]) mpu401.uartmode = true;
      writelog(4, "Force UART mode = %d", mpu401.forceuartmode);
      break;
    case 9:
      writelog(4, "Entering OPL2/3 mode %d", a[0]);
      opl_entermode(a[0]);
      break;
    case 10: out.put(0x55); break;
    case 11: mpu_mididata(a[0]); break;
  }
  // Ends the command so that the next byte is taken as a new one, with no old arguments left.
  in.clearcommand();
  in.flush();
}

uint32_t qz_sb16_c::emul_read() {
  uint8_t result;
  // Reading an empty buffer is allowed and gives 0.
  if (!emuldata.dataout.get(&result)) {
    writelog(3, "emulator port not ready - no data in buffer");
    result = 0x00;
  }
  writelog(4, "emulator port, result %02x", result);
  return result;
}

// Applies the remap list to the channel's current bank and program and sends the MIDI messages for
// what changes.
void qz_sb16_c::midiremapprogram(int channel) {
  // The values are copied before the loop, so each entry is compared with the instrument the guest
  // chose, not with the result of an earlier entry. Remaps therefore don't chain: with 5 to 10 and
  // 10 to 20 in the list, program 5 becomes 10.
  uint32_t msb = mpu401.bankmsb[channel], lsb = mpu401.banklsb[channel];
  uint32_t program = mpu401.program[channel];
  for (unsigned i = 0; i < emuldata.remaps; i++) {
    const sb16_remap_t& r = emuldata.remaplist[i];
    if ((r.oldbankmsb != 255 && r.oldbankmsb != msb) ||
        (r.oldbanklsb != 255 && r.oldbanklsb != lsb) ||
        (r.oldprogch != 255 && r.oldprogch != program))
      continue;
    writelog(5, "Remapping instrument for channel %d", channel);
    uint8_t status = uint8_t(0xB0 + channel);
    // Bank select goes out as controllers 0x00 and 0x20, ahead of the program change, because MIDI
    // devices apply a new bank with the next program change. Values that already match are not
    // sent.
    if (r.newbankmsb != 255 && r.newbankmsb != msb) {
      mpu401.bankmsb[channel] = r.newbankmsb;
      const uint8_t data[2] = {0x00, r.newbankmsb};
      writemidicommand(status, 2, data);
    }
    if (r.newbanklsb != 255 && r.newbanklsb != lsb) {
      mpu401.banklsb[channel] = r.newbanklsb;
      const uint8_t data[2] = {0x20, r.newbanklsb};
      writemidicommand(status, 2, data);
    }
    if (r.newprogch != 255 && r.newprogch != program) {
      mpu401.program[channel] = r.newprogch;
      const uint8_t data[1] = {r.newprogch};
      writemidicommand(0xC0 + channel, 1, data);
    }
  }
}
