// The DSP: the reset port, the command table, the status ports and sampled
// sound moved by ISA DMA, paced by the card's timer "sb16.dsp" at one DMA
// request per transfer unit. Playback bytes collect in the 8192-byte chunk
// that goes to the wave output; recording delivers silence. Compressed data
// passes through as it is, with its format code.
#include <cstring>

#include "devices/sound/sb16.h"
#include "framework/devices.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"

namespace {

// Argument bytes of each command.
unsigned dsp_arguments(uint8_t command) {
  // Arguments that follow the command byte. dsp_datawrite hands the number to newcommand and runs
  // dsp_command once they are in, so a wrong number here shifts every later byte of the stream.
  switch (command) {
    case 0x04: case 0x0F: case 0x10: case 0x38: case 0x40: case 0xE0: case 0xE4: case 0xF9:
      return 1;
    case 0x05: case 0x0E: case 0x14: case 0x16: case 0x17: case 0x24: case 0x41: case 0x42:
    case 0x48:
    case 0x74: case 0x75: case 0x76: case 0x77: case 0x80:
      return 2;
  }
  // 0xB0 to 0xCF take a mode byte and a two-byte length. A code with 0 arguments, known or not,
  // does not wait for further bytes.
  return command >= 0xB0 && command <= 0xCF ? 3 : 0;
}

}  // namespace

// A reset is a 1 followed by a 0. Two modes take a write for themselves first: in high-speed mode
// any value just ends that mode and is not latched, and in UART mode the 0 leaves MIDI mode with
// the latch still at 1, so another 0 then performs the full reset.
void qz_sb16_c::dsp_reset(uint32_t value) {
  writelog(wave_level(4), "DSP Reset port write value %x", value);
  if (dsp.dma.highspeed) {
    dsp.dma.highspeed = 0;
    writelog(wave_level(4), "High speed mode aborted");
    return;
  }
  if (dsp.resetport == 1 && value == 0) {
    if (dsp.midiuartmode) {
      dsp.midiuartmode = false;
      writelog(midi_level(4), "DSP UART MIDI mode aborted");
      return;
    }
    writelog(wave_level(4), "DSP resetting...");
    if (dsp.irqpending) writelog(wave_level(4), "DSP reset: IRQ untriggered");
    if (dsp.dma.mode != 0) {
      writelog(wave_level(4), "DSP reset: DMA aborted");
      // Mode 1 makes dsp_dmadone take its single-cycle path, which stops the timer; with mode 2 it
      // would reload the count and run on. That call also raises an interrupt, which is why
      // irqpending is tested again below.
      dsp.dma.mode = 1;
      dsp_dmadone();
    }
    // The reset ends the DSP's interrupt as well: its status bits go with
    // it, and the line drops unless the MPU still holds it, so the next
    // block's interrupt is a fresh edge.
    if (dsp.irqpending) {
      mixer_reg[0x82] &= uint8_t(~0x03);
      if ((mixer_reg[0x82] & 0x07) == 0 && irq >= 0) device_hub.dev_pic->lower_irq(unsigned(irq));
    }
    dsp.resetport = 0;
    dsp.speaker = 0;
    dsp.irqpending = false;
    dsp.midiuartmode = false;
    dsp.prostereo = 0;
    dsp.dma.mode = dsp.dma.fifo = dsp.dma.output = dsp.dma.stereo = 0;
    dsp.dma.issigned = dsp.dma.highspeed = dsp.dma.chunkindex = 0;
    dsp.dma.count = 0;
    dsp.dataout.reset();
    dsp.datain.reset();
    // The ready byte goes in after the buffers are emptied, so it is the first thing the guest
    // reads.
    dsp.dataout.put(0xAA);
    return;
  }
  dsp.resetport = uint8_t(value);
}

// The mode decides what a byte means: a sample in high-speed mode, MIDI data in UART mode,
// otherwise a command or one of its arguments. The first two return early, so no command can be
// given until the reset port ends the mode.
void qz_sb16_c::dsp_datawrite(uint32_t value) {
  writelog(wave_level(4), "DSP Data port write, value %x", value);
  if (dsp.dma.highspeed) {
    if (dsp.dma.chunkindex < SB16_CHUNK_SIZE && dsp.dma.chunk)
      dsp.dma.chunk[dsp.dma.chunkindex++] = uint8_t(value);
    if (dsp.dma.chunkindex >= SB16_CHUNK_SIZE) dsp_writechunk();
    return;
  }
  // MIDI bytes of the DSP are MIDI whatever mode the MPU is in.
  if (dsp.midiuartmode) {
    mpu_mididata(value);
    return;
  }
  if (dsp.datain.hascommand()) {
    if (!dsp.datain.put(uint8_t(value)))
      writelog(wave_level(3), "DSP command buffer overflow for command %02x",
               dsp.datain.currentcommand());
  } else {
    dsp.datain.newcommand(uint8_t(value), dsp_arguments(uint8_t(value)));
  }
  if (dsp.datain.commanddone()) {
    writelog(wave_level(4), "DSP command %x with %d arg bytes", dsp.datain.currentcommand(),
             dsp.datain.bytes());
    dsp_command();
    // Clearing the command lets the next byte start a new one, and the flush drops arguments that
    // dsp_command left unread, as it does for 0x04.
    dsp.datain.clearcommand();
    dsp.datain.flush();
  }
}

// The collected command with its arguments in datain.
void qz_sb16_c::dsp_command() {
  qz_sb16_buffer& in = dsp.datain;
  qz_sb16_buffer& out = dsp.dataout;
  uint8_t command = in.currentcommand();
  uint8_t a = 0, b = 0;
  // Both helpers turn the older commands into the 0xB0-0xCF form that dsp_dma decodes. The first
  // takes the length from the command's own arguments, the second uses the stored block length. In
  // comp, bits 0-2 are the compression code, bit 3 goes into the format code as a flag and bit 4
  // asks for high speed.
  auto dma = [&](uint8_t c, uint8_t comp) { dsp_dma(c, 0, in.getw(), comp); };
  auto dma_block = [&](uint8_t c, uint8_t comp) { dsp_dma(c, 0, dsp.dma.blocklength, comp); };
  switch (command) {
    case 0x04: case 0x05: case 0x10: break;  // arguments dropped
    case 0x0E:
      in.get(&a);
      in.get(&b);
      csp_reg[a] = b;
      break;
    case 0x0F:
      in.get(&a);
      out.put(csp_reg[a]);
      break;
    case 0x14: dma(0xC0, 0); break;
    case 0x16: dma(0xC0, 2); break;
    case 0x17: dma(0xC0, 10); break;
    case 0x1C: dma_block(0xC4, 0); break;
    case 0x1F: dma_block(0xC4, 10); break;
    case 0x20: out.put(0x80); break;
    case 0x24: dma(0xC8, 0); break;
    case 0x2C: dma_block(0xCC, 0); break;
    case 0x30: case 0x31: break;
    case 0x34: case 0x35: case 0x36: case 0x37: dsp.midiuartmode = true; break;
    case 0x38:
      in.get(&a);
      mpu_mididata(a);
      break;
    case 0x40:
      in.get(&a);
      // The argument is the high byte of the time constant. With 165 the constant is 42240, the
      // divisor 65536 - 42240 = 23296, and the rate 10989 Hz.
      dsp.dma.timeconstant = uint16_t(a << 8);
      dsp.dma.samplerate = uint16_t(256000000u / (65536u - dsp.dma.timeconstant));
      break;
    case 0x41:
    case 0x42:
      // Here the rate is given directly and the time constant is derived, so that the silence
      // block of command 0x80 has a matching value. 22050 Hz gives 65536 - 11609 = 53927.
      dsp.dma.samplerate = in.getw1();
      // A rate of 0 gives no time constant; the old one stays.
      if (dsp.dma.samplerate)
        dsp.dma.timeconstant = uint16_t(65536u - 256000000u / dsp.dma.samplerate);
      break;
    case 0x48: dsp.dma.blocklength = in.getw(); break;
    case 0x74: dma(0xC0, 4); break;
    case 0x75: dma(0xC0, 12); break;
    case 0x76: dma(0xC0, 3); break;
    case 0x77: dma(0xC0, 11); break;
    case 0x7D: dma_block(0xC4, 12); break;
    case 0x7F: dma_block(0xC4, 11); break;
    case 0x80: {
      uint16_t length = in.getw();
      // Silence reaches only a VOC file, as block type 3: two length bytes, low first, and the
      // high byte of the time constant.
      if (wavemode == 2 && wavefile) {
        const uint8_t header[3] = {uint8_t(length), uint8_t(length >> 8),
                                   uint8_t(dsp.dma.timeconstant >> 8)};
        writevocblock(3, 3, header, 0, nullptr);
      }
      break;
    }
    case 0x90: dma_block(0xC4, 16); break;
    case 0x91: dma_block(0xC0, 16); break;
    case 0x98: dma_block(0xCC, 16); break;
    case 0x99: dma_block(0xC8, 16); break;
    case 0xA0: dsp.prostereo = 1; break;
    case 0xA8: dsp.prostereo = 2; break;
    case 0xD0:
    case 0xD5:
      // Pausing stops the timer and with it the DMA requests. Mode, count and chunk stay as they
      // are, so 0xD4 or 0xD6 resumes at the same place by arming the timer with the same period.
      if (dsp.dma.mode != 0) pc_system.deactivate_timer(dsp.timer_handle);
      break;
    case 0xD1: dsp.speaker = 1; break;
    case 0xD3: dsp.speaker = 0; break;
    case 0xD4:
    case 0xD6:
      if (dsp.dma.mode != 0) pc_system.arm_timer_usec(dsp.timer_handle, dsp.dma.timer, true);
      break;
    case 0xD8: out.put(dsp.speaker == 1 ? 0xFF : 0x00); break;
    case 0xD9:
    case 0xDA:
      if (dsp.dma.mode != 0) {
        // Mode 1 keeps dsp_dmadone from reloading an auto-init block: the transfer ends at once,
        // with its interrupt, whatever count is left.
        dsp.dma.mode = 1;
        dsp_dmadone();
      }
      break;
    case 0xE0:
      in.get(&a);
      // The reply is the complement of the argument: 0x55 comes back as 0xAA.
      out.put(uint8_t(~a));
      break;
    case 0xE1:
      // The version is 4.05, major number first.
      out.put(0x04);
      if (!out.put(0x05)) writelog(wave_level(3), "DSP version couldn't be written - buffer overflow");
      break;
    case 0xE3:
      out.puts("COPYRIGHT (C) CREATIVE TECHNOLOGY LTD, 1992.");
      out.put(0x00);
      break;
    case 0xE4: in.get(&dsp.testreg); break;
    case 0xE8: out.put(dsp.testreg); break;
    case 0xF2:
      out.put(0xAA);
      // An interrupt without a transfer. It uses the 8-bit status bit, so dsp_status acknowledges
      // it like the end of an 8-bit block.
      mixer_reg[0x82] |= 0x01;
      dsp.irqpending = true;
      if (irq >= 0) device_hub.dev_pic->raise_irq(unsigned(irq));
      break;
    case 0xF9:
      in.get(&a);
      out.put(a == 0x0E ? 0xFF : a == 0x0F ? 0x07 : a == 0x37 ? 0x38 : 0x00);
      break;
    default:
      if (command >= 0xB0 && command <= 0xCF) {
        in.get(&a);
        dsp_dma(command, a, in.getw(), 0);
      } else {
        writelog(wave_level(3), "unknown DSP command %x, ignored", command);
      }
  }
}

// Starts every transfer: decodes command and mode into the DMA state, works out count and timer
// period, opens the output for playback and arms the timer. From then on dsp_dmatimer requests the
// units and the dma_ handlers move them.
void qz_sb16_c::dsp_dma(uint8_t command, uint8_t mode, uint16_t length, uint8_t comp) {
  sb16_dma_t& d = dsp.dma;
  writelog(wave_level(4), "DMA initialized. Cmd %02x, mode %02x, length %d, comp %d", command,
           mode, length, comp);
  if ((command >> 4) == 0xB) {
    d.bits = 16;
    d.bps = 2;
  } else {
    d.bits = 8;
    d.bps = 1;
  }
  // A guest may start a transfer before setting a rate; the default also keeps the divisions below
  // from dividing by zero.
  if (d.samplerate == 0) d.samplerate = 10752;
  unsigned c = command & 0x0F;
  // The low four command bits: 8 selects recording, 4 auto-init (mode 2), 2 the FIFO. So 0xC6 is
  // 8-bit auto-init playback with FIFO.
  d.output = (c & 8) ? 0 : 1;
  d.fifo = (c >> 1) & 1;
  d.mode = (c & 4) ? 2 : 1;
  d.stereo = (mode >> 5) & 1;
  // bps counts the bytes of one sample over all channels: 1, 2 or 4.
  if (d.stereo) d.bps *= 2;
  d.issigned = (mode >> 4) & 1;
  // Kept because dsp_dmadone computes the count of the next auto-init block from it.
  d.blocklength = length;
  d.highspeed = (comp >> 4) & 1;
  d.chunkindex = 0;
  // A chunk count of 0 makes the first recording request fetch samples.
  d.chunkcount = 0;
  // The count is in transfer units minus one: words on a 16-bit channel, bytes otherwise. 16-bit
  // stereo with length 999 gives 2 * 1000 - 1 = 1999 words, or 3999 bytes when dma16 is 0 and the
  // samples go over the 8-bit channel. The timer divides by units per second, 44100 for that
  // format at 22050 Hz.
  if (d.bits == 16 && dma16 != 0) {
    d.count = uint16_t((d.bps / 2) * (uint32_t(length) + 1) - 1);
    d.timer = dmatimer / ((uint32_t(d.samplerate) * d.bps) / 2);
  } else {
    d.count = uint16_t((uint32_t(length) + 1) * d.bps - 1);
    d.timer = dmatimer / (uint32_t(d.samplerate) * d.bps);
  }
  writelog(wave_level(5), "DMA is %db, %dHz, %s, %s, mode %d, %s, %s, %d bps, %d usec/DMA",
           int(d.bits), d.samplerate, d.stereo ? "stereo" : "mono", d.output ? "output" : "input",
           int(d.mode), d.issigned ? "signed" : "unsigned",
           d.highspeed ? "highspeed" : "normal speed", int(d.samplerate * d.bps), int(d.timer));
  // Bit 0 is the sign, bits 1-3 the compression code, bit 7 the flag from comp bit 3. A comp of 10
  // on unsigned data gives 4 + 128 = 132. dsp_writechunk takes the code back out of bits 1-3.
  d.format = d.issigned + 2 * (comp & 7) + 16 * (comp & 8);

  if (d.output) {
    if (wavemode == 1) {
      if (!d.outputinit) {
        if (output->openwaveoutput(
                sim_interface->lookup_param_string("sound.sb16.wavefile")->getptr()) != 0) {
          // Mode 0 matches no case in dsp_writechunk, so the sound is dropped while the transfer
          // and its interrupts go on for the guest.
          wavemode = 0;
          writelog(SB16_LEVEL_NONE, "Error: Could not open wave output device.");
        } else {
          d.outputinit = true;
          if (output->startwaveplayback(d.samplerate, int(d.bits), int(d.stereo),
                                        int(d.format)) != 0) {
            wavemode = 0;
            writelog(SB16_LEVEL_NONE, "Error: Could not start wave playback.");
          }
        }
      }
    } else if (wavemode == 2 || wavemode == 3) {
      openwavefile();
    }
  }
  pc_system.arm_timer_usec(dsp.timer_handle, d.timer, true);
}

void qz_sb16_c::dsp_dmatimer(void* owner) {
  qz_sb16_c* c = static_cast<qz_sb16_c*>(owner);
  sb16_dma_t& d = c->dsp.dma;
  // With a chunk index of 8191 or a count of 0 the next byte would send the chunk on. While the
  // output is not ready no request is made, and a later tick tries again; the guest's transfer is
  // thus slowed and no sound is lost.
  if (c->wavemode == 1 && (d.chunkindex + 1 >= SB16_CHUNK_SIZE || d.count == 0) &&
      c->output->waveready() != 0)
    return;
  if (d.bits == 16 && c->dma16 != 0)
    device_hub.dev_dma->set_DRQ(c->dma16, true);
  else
    device_hub.dev_dma->set_DRQ(c->dma8, true);
}

namespace {

// One playback byte into the chunk, handed on when full.
void store_byte(qz_sb16_c* c, uint8_t byte) {
  sb16_dma_t& d = c->dsp.dma;
  // Without a chunk buffer the byte is dropped, but the caller's count still runs down and the
  // block ends normally.
  if (d.chunkindex < SB16_CHUNK_SIZE && d.chunk) d.chunk[d.chunkindex++] = byte;
  if (d.chunkindex >= SB16_CHUNK_SIZE) c->dsp_writechunk();
}

}  // namespace

// The DMA controller reads guest memory here, so this is playback. The callback gets no owner,
// hence the global card pointer. Dropping the request line limits each timer tick to one unit.
void qz_sb16_c::dma_read8(uint8_t* data) {
  qz_sb16_c* c = the_sb16;
  sb16_dma_t& d = c->dsp.dma;
  device_hub.dev_dma->set_DRQ(c->dma8, false);
  if (d.count % 100 == 0)
    c->writelog(c->wave_level(5), "Received 8-bit DMA %2x, %d remaining ", *data, d.count);
  // The count holds units minus one, so the end is the wrap from 0 to 0xFFFF: a count of 3 moves
  // four bytes. The byte is stored before dsp_dmadone runs, so the last one is in the chunk that
  // gets flushed.
  d.count--;
  store_byte(c, *data);
  if (d.count == 0xFFFF) c->dsp_dmadone();
}

void qz_sb16_c::dma_read16(uint16_t* data) {
  qz_sb16_c* c = the_sb16;
  sb16_dma_t& d = c->dsp.dma;
  device_hub.dev_dma->set_DRQ(c->dma16, false);
  if (d.count % 100 == 0)
    c->writelog(c->wave_level(5), "Received 16-bit DMA %04x, %d remaining ", *data, d.count);
  d.count--;
  // Low byte first, the order of 16-bit samples in the chunk.
  store_byte(c, uint8_t(*data));
  store_byte(c, uint8_t(*data >> 8));
  if (d.count == 0xFFFF) c->dsp_dmadone();
}

void qz_sb16_c::dma_write8(uint8_t* data) {
  qz_sb16_c* c = the_sb16;
  sb16_dma_t& d = c->dsp.dma;
  device_hub.dev_dma->set_DRQ(c->dma8, false);
  d.count--;
  // Recording takes its bytes from the chunk and refills it when used up, which includes the first
  // request after dsp_dma.
  if (d.chunkindex >= d.chunkcount) c->dsp_getsamples();
  *data = d.chunk ? d.chunk[d.chunkindex] : 0x80;
  d.chunkindex++;
  if (d.count % 100 == 0)
    c->writelog(c->wave_level(5), "Sent 8-bit DMA %2x, %d remaining ", *data, d.count);
  if (d.count == 0xFFFF) c->dsp_dmadone();
}

void qz_sb16_c::dma_write16(uint16_t* data) {
  qz_sb16_c* c = the_sb16;
  sb16_dma_t& d = c->dsp.dma;
  device_hub.dev_dma->set_DRQ(c->dma16, false);
  d.count--;
  if (d.chunkindex >= d.chunkcount) c->dsp_getsamples();
  uint8_t low = d.chunk ? d.chunk[d.chunkindex] : 0;
  d.chunkindex++;
  uint8_t high = d.chunk && d.chunkindex < SB16_CHUNK_SIZE ? d.chunk[d.chunkindex] : 0;
  d.chunkindex++;
  *data = uint16_t(low | high << 8);
  if (d.count % 100 == 0)
    c->writelog(c->wave_level(5), "Sent 16-bit DMA %4x, %d remaining ", *data, d.count);
  if (d.count == 0xFFFF) c->dsp_dmadone();
}

void qz_sb16_c::dsp_getsamples() {
  sb16_dma_t& d = dsp.dma;
  writelog(wave_level(3), "DMA reads not supported. Returning silence.");
  if (d.chunk) {
    if (d.bits == 8) {
      // Silence is the middle of the range: 0 for signed samples, 0x80 for unsigned bytes, and
      // 0x8000 for unsigned words, stored low byte first.
      std::memset(d.chunk, d.issigned ? 0x00 : 0x80, SB16_CHUNK_SIZE);
    } else {
      for (unsigned i = 0; i < SB16_CHUNK_SIZE; i += 2) {
        d.chunk[i] = 0x00;
        d.chunk[i + 1] = d.issigned ? 0x00 : 0x80;
      }
    }
  }
  d.chunkcount = SB16_CHUNK_SIZE;
  d.chunkindex = 0;
}

void qz_sb16_c::dsp_writechunk() {
  sb16_dma_t& d = dsp.dma;
  switch (wavemode) {
    case 1: output->sendwavepacket(int(d.chunkindex), d.chunk); break;
    case 2: {
      if (!wavefile) break;
      // The codec number of the VOC format: 4 is 16-bit PCM, 0 is 8-bit PCM, and 1, 2 and 3 are
      // 4-bit, 2.6-bit and 2-bit ADPCM. The DSP's compression codes run the other way, so code 2
      // becomes codec 3.
      unsigned codec = 4;
      if (d.bits == 8) {
        switch ((d.format >> 1) & 7) {
          case 2: codec = 3; break;
          case 3: codec = 2; break;
          case 4: codec = 1; break;
          default: codec = 0;
        }
      }
      const uint8_t header[12] = {uint8_t(d.samplerate), uint8_t(d.samplerate >> 8), 0, 0,
                                  uint8_t(d.bits), uint8_t(d.stereo + 1), uint8_t(codec),
                                  uint8_t(codec >> 8), 0, 0, 0, 0};
      writevocblock(9, 12, header, d.chunkindex, d.chunk);
      break;
    }
    case 3:
      if (wavefile && d.chunkindex) std::fwrite(d.chunk, 1, d.chunkindex, wavefile);
      break;
  }
  // Emptied in every wave mode, also when nothing took the data; store_byte relies on this to go
  // on collecting.
  d.chunkindex = 0;
}

void qz_sb16_c::dsp_dmadone() {
  sb16_dma_t& d = dsp.dma;
  writelog(wave_level(4), "DMA transfer done, triggering IRQ");
  // Single-cycle playback sends its partly filled chunk now. Auto-init keeps it, since the next
  // block continues the same sound: blocks of 1000 bytes interrupt every 1000 bytes while chunks
  // still leave at 8192.
  if (d.output == 1 && d.mode != 2) {
    dsp_writechunk();
    if (wavemode == 1)
      output->stopwaveplayback();
    else if ((wavemode == 2 || wavemode == 3) && wavefile)
      std::fflush(wavefile);
  }
  // The status bit follows the sample size, not the channel: 16-bit samples over the 8-bit channel
  // still set bit 1.
  mixer_reg[0x82] |= d.bits == 8 ? 0x01 : 0x02;
  if (irq >= 0) device_hub.dev_pic->raise_irq(unsigned(irq));
  dsp.irqpending = true;
  if (d.mode == 2) {
    if (d.bits == 16 && dma16 != 0)
      d.count = uint16_t((d.bps / 2) * (uint32_t(d.blocklength) + 1) - 1);
    else
      d.count = uint16_t((uint32_t(d.blocklength) + 1) * d.bps - 1);
    writelog(wave_level(4), "auto-DMA reinitializing to length %d", d.count);
  } else {
    // Mode 0 means idle; the pause, continue and exit commands test it and then do nothing.
    d.mode = 0;
    pc_system.deactivate_timer(dsp.timer_handle);
  }
}

uint32_t qz_sb16_c::dsp_dataread() {
  uint8_t value;
  if (dsp.midiuartmode)
    value = uint8_t(mpu_dataread());
  else
    dsp.dataout.get(&value);
  writelog(wave_level(4), "DSP Data port read, result = %x", value);
  return value;
}

uint32_t qz_sb16_c::dsp_bufferstatus() {
  // Bit 7 set tells the guest to wait before writing; it is set while the input buffer is full.
  uint32_t result = dsp.datain.full() ? 0xFF : 0x7F;
  writelog(wave_level(4), "DSP Buffer status read, result %x", result);
  return result;
}

// Reading this port also acknowledges the 8-bit interrupt. The line falls once all three status
// bits are clear: with 0x03 pending, this read leaves 0x02 and the line stays up until
// dsp_irq16ack.
uint32_t qz_sb16_c::dsp_status() {
  if (dsp.irqpending) {
    mixer_reg[0x82] &= uint8_t(~0x01);
    writelog(wave_level(4), "8-bit DMA or SBMIDI IRQ acknowledged");
    if ((mixer_reg[0x82] & 0x07) == 0) {
      dsp.irqpending = false;
      if (irq >= 0) device_hub.dev_pic->lower_irq(unsigned(irq));
    }
  }
  // Bit 7 set means that a byte is waiting at the data port.
  uint32_t result = dsp.dataout.empty() ? 0x7F : 0xFF;
  writelog(wave_level(4), "DSP output status read, result %x", result);
  return result;
}

uint32_t qz_sb16_c::dsp_irq16ack() {
  if (dsp.irqpending) {
    mixer_reg[0x82] &= uint8_t(~0x02);
    if ((mixer_reg[0x82] & 0x07) == 0) {
      dsp.irqpending = false;
      if (irq >= 0) device_hub.dev_pic->lower_irq(unsigned(irq));
    }
    writelog(wave_level(4), "16-bit DMA IRQ acknowledged");
  } else {
    writelog(wave_level(3), "16-bit DMA IRQ acknowledged but not active!");
  }
  return 0xFF;
}
