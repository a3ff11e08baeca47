// The Sound Blaster 16: a DSP that moves sampled sound by ISA DMA, a mixer
// that also selects the card's IRQ line and DMA channels, an MPU-401 MIDI
// interface, two OPL2 register sets (or one OPL3) whose notes become MIDI
// messages (no FM synthesis), and a control port of its own, the emulator
// port at 0x333, that remaps MIDI instruments. Sound goes to the host's
// devices through a qz_sound_output_c, or into MIDI, VOC and raw files.
//
// The units live in files of their own: dsp.cpp, mixer.cpp, mpu401.cpp,
// emulator_port.cpp, opl.cpp and sound_files.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "devices/sound/sb16_buffer.h"
#include "devices/sound/sound_output.h"
#include "framework/devmodel.h"
#include "framework/logging.h"

class qz_param_c;

constexpr unsigned SB16_CHUNK_SIZE = 8192;
constexpr int SB16_LEVEL_NONE = 127;  // above every log level: the message is dropped

struct sb16_dma_t {
  uint32_t mode;  // 0 idle, 1 single cycle, 2 auto-init
  uint32_t bits, bps, format, timer, fifo, output, stereo, issigned, highspeed;
  uint16_t count;  // transfer units left minus one; the block ends at 0xFFFF
  uint8_t* chunk;
  uint32_t chunkindex, chunkcount;
  uint16_t timeconstant, blocklength, samplerate;
  bool outputinit;
};

struct sb16_opl_chip_t {
  uint32_t index;
  uint32_t wsenable;
  uint16_t timer1, timer2, timerinit1, timerinit2;
  uint32_t tmask, tflag, percmode, cyhhnote, cyhhon;
};

struct sb16_opl_channel_t {
  uint32_t nop;  // 0 second half of a 4-operator pair, 2 two-operator, 4 four-operator
  uint32_t ncarr;
  uint32_t opnum1, opnum2, opnum3, opnum4;
  uint16_t freq;   // F-number bits 0-9, block bits 10-12
  uint32_t afreq;  // millihertz
  uint8_t midichan;  // 0xFF none
  bool needprogch;
  uint8_t midinote;
  bool midion;
  uint16_t midibend;
  uint32_t outputlevel1, outputlevel2, outputlevel3, outputlevel4;
  uint8_t midivol;
};

struct sb16_remap_t {
  uint8_t oldbankmsb, oldbanklsb, oldprogch, newbankmsb, newbanklsb, newprogch;
};

class qz_sb16_c : public qz_devmodel_c {
 public:
  static constexpr uint32_t BASE = 0x220, MPU_BASE = 0x330, OPL_BASE = 0x388, EMUL_PORT = 0x333;

  qz_sb16_c();
  ~qz_sb16_c() override;

  void init() override;
  void register_state() override;
  void after_restore() override;

  static uint32_t read_handler(void* owner, uint32_t port, unsigned len);
  static void write_handler(void* owner, uint32_t port, uint32_t value, unsigned len);
  static int64_t sb16_param_handler(qz_param_c* param, int set, int64_t value);

  // The card's own log: level 1 important to 5 detail, written while it is
  // at most loglevel and the log file is open.
  void writelog(int level, const char* format, ...) QZ_PRINTF(3, 4);
  // The two sides' levels: a side whose mode is 0 writes nothing.
  int midi_level(int level) const { return midimode ? level : SB16_LEVEL_NONE; }
  int wave_level(int level) const { return wavemode ? level : SB16_LEVEL_NONE; }
  bool logs(int level) const { return level <= int(loglevel) && logfile; }

  // Options copied at set-up.
  uint32_t midimode, wavemode, loglevel, dmatimer;
  std::FILE* logfile;
  std::FILE* midifile;
  std::FILE* wavefile;
  std::unique_ptr<qz_sound_output_c> output;

  int irq;  // -1 until the first set_resources
  uint32_t dma8, dma16;  // dma16 0: none

  struct {
    qz_sb16_buffer datain, dataout, cmd, midicmd;
    bool uartmode, irqpending, forceuartmode, singlecommand, outputinit;
    int32_t current_timer;
    uint32_t last_delta_time;  // 0xFFFFFFFF before the first message
    uint32_t banklsb[1024], bankmsb[1024], program[1024];
    int timer_handle;
  } mpu401;

  struct {
    qz_sb16_buffer datain, dataout;
    uint8_t resetport, speaker, prostereo, testreg;
    bool irqpending, midiuartmode;
    sb16_dma_t dma;
    int timer_handle;
  } dsp;
  uint8_t csp_reg[256];

  struct {
    uint8_t mode;  // 0 single OPL2 with OPL3 off, 1 single OPL2, 2 double OPL2, 3 OPL3, 4 none yet
    uint32_t timer_running;
    uint16_t midichannels;  // bit n: MIDI channel n free
    uint32_t drumchannel;
    sb16_opl_chip_t chip[2];
    uint8_t oper[36][6];
    sb16_opl_channel_t chan[18];
    int timer_handle;
  } opl;

  uint8_t mixer_regindex;
  uint8_t mixer_reg[256];

  struct {
    qz_sb16_buffer datain, dataout;
    uint16_t remaps;
    sb16_remap_t remaplist[256];
  } emuldata;

  // --- DSP and DMA (dsp.cpp)
  void dsp_reset(uint32_t value);
  uint32_t dsp_dataread();
  void dsp_datawrite(uint32_t value);
  uint32_t dsp_bufferstatus();
  uint32_t dsp_status();
  uint32_t dsp_irq16ack();
  void dsp_dma(uint8_t command, uint8_t mode, uint16_t length, uint8_t comp);
  void dsp_dmadone();
  void dsp_writechunk();
  void dsp_getsamples();
  void dsp_command();
  static void dsp_dmatimer(void* owner);
  static void dma_read8(uint8_t* data);
  static void dma_write8(uint8_t* data);
  static void dma_read16(uint16_t* data);
  static void dma_write16(uint16_t* data);

  // --- mixer (mixer.cpp)
  void mixer_writedata(uint32_t value);
  void set_resources();

  // --- MPU-401 and MIDI output (mpu401.cpp)
  uint32_t mpu_status();
  void mpu_command(uint32_t value);
  uint32_t mpu_dataread();
  void mpu_datawrite(uint32_t value);
  void mpu_mididata(uint32_t value);
  void processmidicommand();
  void writemidicommand(int command, int length, const uint8_t* data);
  static void mpu_timer(void* owner);

  // --- emulator port (emulator_port.cpp)
  void emul_write(uint32_t value);
  uint32_t emul_read();
  void midiremapprogram(int channel);

  // --- OPL (opl.cpp)
  void opl_entermode(int mode);
  void opl_data(uint32_t value, int chipid);
  uint32_t opl_status(int chipid);
  void opl_changeop(int op, uint8_t value, int channel, int byte);
  void opl_settimermask(int chipid, uint8_t value);
  void opl_set4opmode(int bits);
  void opl_setmodulation(int channel);
  void opl_setfreq(int channel);
  void opl_keyonoff(int channel, bool on);
  static void opl_timer(void* owner);

  // --- MIDI and VOC files (sound_files.cpp)
  void writemidifile(int delta, int command, int length, const uint8_t* data);
  void initmidifile();
  void writedeltatime(uint32_t value);
  void finishmidifile();
  bool openwavefile();
  void initvocfile();
  void writevocblock(int block, uint32_t headerlen, const uint8_t* header, uint32_t datalen,
                     const uint8_t* data);
  void finishvocfile();
  void closemidifile();
  void closewavefile();

 private:
  bool resources_set;  // the first set_resources has run
};

extern qz_sb16_c* the_sb16;
