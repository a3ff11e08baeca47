/*
 * Builds the card, ties it to the emulator and takes it down again. The constructor only fills in
 * defaults; init() reads the options, creates the output and the buffers, resets the MPU, DSP,
 * mixer and FM parts and then connects ports, timers and option handlers. From then on guest
 * accesses arrive at read_handler() and write_handler(), which pick the part by port number.
 * register_state() lists the fields that a saved state holds, and after_restore() renews what is
 * derived from them. The static option handler has no owner argument and finds the card through a
 * global pointer.
 */
#include "devices/sound/sb16.h"

#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <new>

#include "framework/devices.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"

qz_sb16_c* the_sb16 = nullptr;

namespace {

qz_devmodel_c* create_sb16() { return new qz_sb16_c(); }
// Constructing this static object enters create_sb16() under DEV_SB16, so the card is made known
// without an explicit call.
const device_factory_registration registration(DEV_SB16, create_sb16);

const char PORT_NAME[] = "SB16";
// sb16_param_handler() relies on this order: entry 0 is the DMA timer, entry 1 the log level.
// init() and the destructor walk the same table.
const char* const RUNTIME_OPTIONS[] = {"sound.sb16.dmatimer", "sound.sb16.loglevel"};

qz_param_num_c* option_num(const char* name) {
  char path[48];
  std::snprintf(path, sizeof(path), "sound.sb16.%s", name);
  return sim_interface->lookup_param_num(path);
}

const char* option_text(const char* name) {
  char path[48];
  std::snprintf(path, sizeof(path), "sound.sb16.%s", name);
  return sim_interface->lookup_param_string(path)->getptr();
}

}  // namespace

qz_sb16_c::qz_sb16_c()
    : midimode(0),
      wavemode(0),
      loglevel(0),
      dmatimer(0),
      logfile(nullptr),
      midifile(nullptr),
      wavefile(nullptr),
      irq(-1),
      dma8(0),
      dma16(0),
      mpu401(),
      dsp(),
      csp_reg(),
      opl(),
      mixer_regindex(0),
      mixer_reg(),
      emuldata(),
      resources_set(false) {
  set_prefix("SB16");
  // init() registers a timer only where the handle is TIMER_NONE, so the handles must hold that
  // value before it runs.
  mpu401.timer_handle = TIMER_NONE;
  dsp.timer_handle = TIMER_NONE;
  opl.timer_handle = TIMER_NONE;
  the_sb16 = this;
}

qz_sb16_c::~qz_sb16_c() {
  // What to close depends on the mode, and an output device is closed only if outputinit shows
  // that it was opened. This has to come before output.reset(), after which there is no object
  // left to call.
  switch (midimode) {
    case 1:
      if (mpu401.outputinit && output) output->closemidioutput();
      break;
    case 2:
    case 3: closemidifile(); break;
  }
  switch (wavemode) {
    case 1:
      if (dsp.dma.outputinit && output) output->closewaveoutput();
      break;
    case 2:
    case 3: closewavefile(); break;
  }
  output.reset();
  delete[] dsp.dma.chunk;
  dsp.dma.chunk = nullptr;
  if (logfile) std::fclose(logfile);
  logfile = nullptr;
  // Undoes the set_handler() calls of init(); an option that can't be found is skipped.
  for (const char* path : RUNTIME_OPTIONS)
    if (qz_param_num_c* p = sim_interface->lookup_param_num(path)) p->set_handler(nullptr);
  for (qz_sb16_buffer* b : {&mpu401.datain, &mpu401.dataout, &mpu401.cmd, &mpu401.midicmd,
                            &dsp.datain, &dsp.dataout, &emuldata.datain, &emuldata.dataout})
    b->free_storage();
  // A card created later has put its own pointer here, and that one must stay.
  if (the_sb16 == this) the_sb16 = nullptr;
}

// ------------------------------------------------------------------ set-up

void qz_sb16_c::init() {
  const char* logname = option_text("logfile");
  // Without a file name the level option drops to 0 and no file is opened; a failed fopen() has
  // the same effect. loglevel is read from the option further down, so it picks up this
  // correction.
  if (!logname[0]) option_num("loglevel")->set(0);
  if (option_num("loglevel")->get() > 0) {
    logfile = std::fopen(logname, "w");
    if (!logfile) option_num("loglevel")->set(0);
  }

  midimode = uint32_t(option_num("midimode")->get());
  wavemode = uint32_t(option_num("wavemode")->get());
  dmatimer = uint32_t(option_num("dmatimer")->get());
  loglevel = uint32_t(option_num("loglevel")->get());

  output = create_sound_output(this);
  if (!output) {
    writelog(midi_level(2), "Couldn't initialize output devices. Output disabled.");
    // midimode 1 makes mpu_status() and writemidicommand() call through output, so the modes must
    // be 0 when there is no such object.
    midimode = wavemode = 0;
  }

  // With nothrow a failed allocation gives a null pointer, which turns off wave output below
  // instead of throwing out of init(). The trailing parentheses zero the buffer.
  dsp.dma.chunk = new (std::nothrow) uint8_t[SB16_CHUNK_SIZE]();
  dsp.dma.chunkindex = 0;
  dsp.dma.outputinit = false;
  mpu401.outputinit = false;
  if (!dsp.dma.chunk) {
    writelog(wave_level(2), "Couldn't allocate wave buffer - wave output disabled.");
    wavemode = 0;
  }

  // The buffers must be set up before mpu_command(0xFF) below, which resets four of them and
  // queues an 0xFE in dataout. The 256 bytes of midicmd match the data array in
  // processmidicommand().
  mpu401.datain.init(64, this);
  mpu401.dataout.init(64, this);
  mpu401.cmd.init(64, this);
  mpu401.midicmd.init(256, this);
  dsp.datain.init(64, this);
  dsp.dataout.init(64, this);
  emuldata.dataout.init(64, this);
  emuldata.datain.init(64, this);

  emul_write(0);
  mpu_command(0xFF);

  mpu401.last_delta_time = 0xFFFFFFFF;
  dsp.dma.highspeed = 0;
  dsp.dma.mode = 0;
  dsp.irqpending = false;
  dsp.midiuartmode = false;
  dsp.resetport = 1;
  dsp_reset(0);

  irq = -1;
  dsp.testreg = 0;

  std::memset(mixer_reg, 0xFF, sizeof(mixer_reg));
  mixer_reg[0x00] = 0x00;
  mixer_reg[0x80] = 0x02;
  mixer_reg[0x81] = 0x02;
  mixer_reg[0x82] = 0x40;
  mixer_reg[0xFD] = 0x10;
  mixer_reg[0xFE] = 0x06;
  // An SB16 selects its IRQ and DMA channels in mixer registers 0x80 and 0x81, so these get their
  // values first; irq is -1 until this call.
  set_resources();
  mixer_regindex = 0;
  mixer_writedata(0);

  // opl_entermode() returns at once when the mode is unchanged, and the constructor left it at 0,
  // so the 4 forces the full reset. Mode 4 also keeps opl_keyonoff() from sending anything
  // meanwhile, and timer_running at 0 avoids touching a timer that is not registered yet.
  opl.mode = 4;
  opl.timer_running = 0;
  opl_entermode(0);

  std::memset(csp_reg, 0, sizeof(csp_reg));
  csp_reg[5] = 0x01;
  csp_reg[9] = 0xF8;

  auto add_ports = [this](uint32_t first, uint32_t last) {
    for (uint32_t port = first; port <= last; port++) {
      device_hub.add_io_read_handler(this, read_handler, port, PORT_NAME, 1);
      device_hub.add_io_write_handler(this, write_handler, port, PORT_NAME, 1);
    }
  };
  // The ranges include their last port. Both handlers compare literal port numbers, so a changed
  // base address needs changed cases there as well.
  add_ports(BASE, BASE + 0x0F);
  add_ports(MPU_BASE, MPU_BASE + 3);
  add_ports(OPL_BASE, OPL_BASE + 3);

  writelog(1, "SB16 emulation initialised, IRQ %d, IO %03x/%03x/%03x, DMA %d/%d", irq, BASE,
           MPU_BASE, OPL_BASE, int(dma8), int(dma16));

  // Turns emulated microseconds into ticks and drops any fraction. The MPU timer runs from the
  // start because delta times depend on it; opl_settimermask() arms the OPL timer when the guest
  // starts one.
  auto period = [](double usec) { return uint64_t(pc_system.ticks_per_usec * usec); };
  if (mpu401.timer_handle == TIMER_NONE)
    mpu401.timer_handle =
        pc_system.add_timer_ticks(this, mpu_timer, period(1302), true, true, "sb16.mpu");
  if (dsp.timer_handle == TIMER_NONE)
    dsp.timer_handle =
        pc_system.add_timer_ticks(this, dsp_dmatimer, period(1), true, false, "sb16.dsp");
  if (opl.timer_handle == TIMER_NONE)
    opl.timer_handle =
        pc_system.add_timer_ticks(this, opl_timer, period(80), true, false, "sb16.opl");
  writelog(midi_level(4), "Timers initialized, midi %d, dma %d, opl %d", mpu401.timer_handle,
           dsp.timer_handle, opl.timer_handle);

  mpu401.current_timer = 0;

  // Attached last, so the changes that init() itself makes to the log level come before the
  // handler is in place.
  for (const char* path : RUNTIME_OPTIONS) {
    qz_param_num_c* p = sim_interface->lookup_param_num(path);
    p->set_handler(sb16_param_handler);
    p->set_runtime_param(1);
  }
}

// irq, dma8 and dma16 are not part of the saved state; they are set again from the restored mixer
// registers.
void qz_sb16_c::after_restore() { set_resources(); }

int64_t qz_sb16_c::sb16_param_handler(qz_param_c* param, int set, int64_t value) {
  // With set at 0 the option is only being read, and the value passes through unchanged, as it
  // does when no card exists.
  if (!set || !the_sb16) return value;
  std::string path = param->get_path();
  if (path == RUNTIME_OPTIONS[0])
    the_sb16->dmatimer = uint32_t(value);
  else if (path == RUNTIME_OPTIONS[1])
    the_sb16->loglevel = uint32_t(value);
  else
    the_sb16->panic("sb16_param_handler called with unexpected parameter '%s'", path.c_str());
  return value;
}

void qz_sb16_c::writelog(int level, const char* format, ...) {
  if (!logs(level)) return;
  std::fprintf(logfile, "%011" PRIu64 " (%d) ", pc_system.now_ticks(), level);
  va_list ap;
  va_start(ap, format);
  std::vfprintf(logfile, format, ap);
  va_end(ap);
  std::fputc('\n', logfile);
  // Flushing after each line keeps the log complete up to the last message if the emulator
  // crashes.
  std::fflush(logfile);
}

// ------------------------------------------------------------------- ports

uint32_t qz_sb16_c::read_handler(void* owner, uint32_t port, unsigned) {
  qz_sb16_c* c = static_cast<qz_sb16_c*>(owner);
  // Some of these reads change state: 0x330 takes a byte from the queue and acknowledges the MPU
  // interrupt. The first FM chip's status appears at three ports, the second's at two.
  switch (port) {
    case 0x220:
    case 0x228:
    case 0x388: return c->opl_status(0);
    case 0x222:
    case 0x38A: return c->opl_status(1);
    case 0x225:
      c->writelog(4, "read from mixer register %02x returns %02x", c->mixer_regindex,
                  c->mixer_reg[c->mixer_regindex]);
      return c->mixer_reg[c->mixer_regindex];
    case 0x22A: return c->dsp_dataread();
    case 0x22C: return c->dsp_bufferstatus();
    case 0x22E: return c->dsp_status();
    case 0x22F: return c->dsp_irq16ack();
    case 0x330: return c->mpu_dataread();
    case 0x331: return c->mpu_status();
    case 0x333: return c->emul_read();
  }
  c->writelog(3, "Read access to 0x%04x: unsupported port!", port);
  return 0xFF;
}

void qz_sb16_c::write_handler(void* owner, uint32_t port, uint32_t value, unsigned) {
  qz_sb16_c* c = static_cast<qz_sb16_c*>(owner);
  // Cuts the value to a byte, so the FM index and mixer_regindex stay within 0 to 255. FM and
  // mixer accesses take two steps: one port stores the register number, the next one passes the
  // data for it.
  value &= 0xFF;
  switch (port) {
    case 0x220:
    case 0x228:
    case 0x388: c->opl.chip[0].index = value; return;
    case 0x221:
    case 0x229:
    case 0x389: c->opl_data(value, 0); return;
    case 0x222:
    case 0x38A: c->opl.chip[1].index = value; return;
    case 0x223:
    case 0x38B: c->opl_data(value, 1); return;
    case 0x224: c->mixer_regindex = uint8_t(value); return;
    case 0x225: c->mixer_writedata(value); return;
    case 0x226: c->dsp_reset(value); return;
    case 0x22C: c->dsp_datawrite(value); return;
    case 0x330: c->mpu_datawrite(value); return;
    case 0x331: c->mpu_command(value); return;
    case 0x333: c->emul_write(value); return;
  }
  c->writelog(3, "Write access to 0x%04x (value = 0x%02x): unsupported port!", port, value);
}

// ------------------------------------------------------------- saved state

void qz_sb16_c::register_state() {
  qz_state_list_c list("sb16", "SB16 State");

  qz_state_list_c mpu = list.list("mpu");
  mpu.flag("uartmode", &mpu401.uartmode)
      .flag("irqpending", &mpu401.irqpending)
      .flag("forceuartmode", &mpu401.forceuartmode)
      .flag("singlecommand", &mpu401.singlecommand)
      .flag("outputinit", &mpu401.outputinit)
      .dec("current_timer", &mpu401.current_timer)
      .dec("last_delta_time", &mpu401.last_delta_time);
  qz_state_list_c patches = mpu.list("patchtable");
  for (unsigned i = 0; i < 1024; i++)
    patches.list(state_index_name("0x%02x", i))
        .dec("banklsb", &mpu401.banklsb[i])
        .dec("bankmsb", &mpu401.bankmsb[i])
        .dec("program", &mpu401.program[i]);

  qz_state_list_c dsp_list = list.list("dsp");
  dsp_list.hex("resetport", &dsp.resetport)
      .hex("speaker", &dsp.speaker)
      .hex("prostereo", &dsp.prostereo)
      .flag("irqpending", &dsp.irqpending)
      .flag("midiuartmode", &dsp.midiuartmode)
      .hex("testreg", &dsp.testreg);
  sb16_dma_t& d = dsp.dma;
  dsp_list.list("dma")
      .dec("mode", &d.mode)
      .dec("bits", &d.bits)
      .dec("bps", &d.bps)
      .dec("format", &d.format)
      .dec("timer", &d.timer)
      .dec("fifo", &d.fifo)
      .dec("output", &d.output)
      .dec("stereo", &d.stereo)
      .dec("issigned", &d.issigned)
      .dec("highspeed", &d.highspeed)
      .dec("count", &d.count)
      .dec("chunkindex", &d.chunkindex)
      .dec("chunkcount", &d.chunkcount)
      .dec("timeconstant", &d.timeconstant)
      .dec("blocklength", &d.blocklength)
      .dec("samplerate", &d.samplerate);
  dsp_list.flag("outputinit", &d.outputinit);
  // chunk is null until init() has allocated it, so registration has to follow init() for the wave
  // data to be included.
  if (d.chunk) list.bytes("chunk", d.chunk, SB16_CHUNK_SIZE);
  list.list("csp_reg").hex_each("0x%02x", csp_reg);

  qz_state_list_c opl_list = list.list("opl");
  opl_list.dec("mode", &opl.mode)
      .dec("timer_running", &opl.timer_running)
      .dec("midichannels", &opl.midichannels)
      .dec("drumchannel", &opl.drumchannel);
  for (int i = 0; i < 2; i++) {
    sb16_opl_chip_t& chip = opl.chip[i];
    opl_list.list(state_index_name("chip%u", unsigned(i + 1)))
        .dec("index", &chip.index)
        .dec("wsenable", &chip.wsenable)
        .dec("timer1", &chip.timer1)
        .dec("timer2", &chip.timer2)
        .dec("timerinit1", &chip.timerinit1)
        .dec("timerinit2", &chip.timerinit2)
        .dec("tmask", &chip.tmask)
        .dec("tflag", &chip.tflag)
        .dec("percmode", &chip.percmode)
        .dec("cyhhnote", &chip.cyhhnote)
        .dec("cyhhon", &chip.cyhhon);
  }
  qz_state_list_c oper = opl_list.list("oper");
  // There are 18 operators for each chip. Bytes 0 to 5 of an entry hold what opl_data() stored
  // from the register groups 0x20, 0x40, 0x60, 0x80, 0xC0 and 0xE0.
  for (unsigned i = 0; i < 36; i++) oper.list(state_index_name("%u", i)).dec_each("%u", opl.oper[i]);
  qz_state_list_c chan = opl_list.list("chan");
  for (unsigned i = 0; i < 18; i++) {
    sb16_opl_channel_t& c = opl.chan[i];
    chan.list(state_index_name("%u", i))
        .dec("nop", &c.nop)
        .dec("ncarr", &c.ncarr)
        .dec("opnum1", &c.opnum1)
        .dec("opnum2", &c.opnum2)
        .dec("opnum3", &c.opnum3)
        .dec("opnum4", &c.opnum4)
        .dec("freq", &c.freq)
        .dec("afreq", &c.afreq)
        .dec("midichan", &c.midichan)
        .flag("needprogch", &c.needprogch)
        .dec("midinote", &c.midinote)
        .flag("midion", &c.midion)
        .dec("midibend", &c.midibend)
        .dec("outputlevel1", &c.outputlevel1)
        .dec("outputlevel2", &c.outputlevel2)
        .dec("outputlevel3", &c.outputlevel3)
        .dec("outputlevel4", &c.outputlevel4)
        .dec("midivol", &c.midivol);
  }

  list.hex("mixer_regindex", &mixer_regindex);
  list.list("mixer_reg").hex_each("0x%02x", mixer_reg);

  qz_state_list_c emul = list.list("emul");
  emul.dec("remaps", &emuldata.remaps);
  qz_state_list_c remaplist = emul.list("remaplist");
  // Lists only the entries in use at this moment, so the remap list has to be filled before
  // registration.
  for (unsigned i = 0; i < emuldata.remaps; i++) {
    sb16_remap_t& r = emuldata.remaplist[i];
    remaplist.list(state_index_name("0x%02x", i))
        .dec("oldbankmsb", &r.oldbankmsb)
        .dec("oldbanklsb", &r.oldbanklsb)
        .dec("oldprogch", &r.oldprogch)
        .dec("newbankmsb", &r.newbankmsb)
        .dec("newbanklsb", &r.newbanklsb)
        .dec("newprogch", &r.newprogch);
  }
}
