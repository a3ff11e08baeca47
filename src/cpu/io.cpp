// IN, OUT, INS and OUTS through the device hub's port tables, and the block
// port transfer of repeated INSW and OUTSW with 32-bit addressing.
#include "cpu/io.h"

#include "cpu/cpu.h"
#include "cpu/string.h"
#include "framework/devices.h"

bool allow_io(uint16_t port, unsigned len) {
  qz_cpu_c& c = the_cpu;
  if (!(c.CR0 & 1)) return true;
  if (!(c.EFLAGS & EFLAGS_VM) && CPL() <= iopl()) return true;
  const segment_reg_t& tr = c.TR;
  if (!(tr.valid_bits & 1) || (tr.desc_type != 9 && tr.desc_type != 11) || tr.limit_scaled < 0x67)
    return false;
  uint32_t map = uint32_t(system_read_word(tr.base + 0x66)) + (port >> 3);
  if (map >= tr.limit_scaled) return false;
  // Two bytes, since an access may reach into the next byte's ports.
  uint32_t bits = uint32_t(system_read_word(tr.base + map)) >> (port & 7);
  return (bits & ((1u << len) - 1)) == 0;
}

template <class W>
static void port_in(uint16_t port) {
  if (!allow_io(port, W::bits / 8)) exception(13, 0);
  W::set_reg(REG_EAX, device_hub.inp(port, W::bits / 8));
}

template <class W>
static void port_out(uint16_t port) {
  if (!allow_io(port, W::bits / 8)) exception(13, 0);
  device_hub.outp(port, W::reg(REG_EAX), W::bits / 8);
}

static uint16_t port_Ib(const decoded_instr_t* i) { return uint16_t(i->imm & 0xFF); }
static uint16_t port_DX() { return get_reg16(REG_EDX); }

static void IN_AL_Ib(const decoded_instr_t* i) { port_in<byte_op>(port_Ib(i)); }
static void IN_AX_Ib(const decoded_instr_t* i) { port_in<word_op>(port_Ib(i)); }
static void IN_EAX_Ib(const decoded_instr_t* i) { port_in<dword_op>(port_Ib(i)); }
static void OUT_Ib_AL(const decoded_instr_t* i) { port_out<byte_op>(port_Ib(i)); }
static void OUT_Ib_AX(const decoded_instr_t* i) { port_out<word_op>(port_Ib(i)); }
static void OUT_Ib_EAX(const decoded_instr_t* i) { port_out<dword_op>(port_Ib(i)); }
static void IN_AL_DX(const decoded_instr_t*) { port_in<byte_op>(port_DX()); }
static void IN_AX_DX(const decoded_instr_t*) { port_in<word_op>(port_DX()); }
static void IN_EAX_DX(const decoded_instr_t*) { port_in<dword_op>(port_DX()); }
static void OUT_DX_AL(const decoded_instr_t*) { port_out<byte_op>(port_DX()); }
static void OUT_DX_AX(const decoded_instr_t*) { port_out<word_op>(port_DX()); }
static void OUT_DX_EAX(const decoded_instr_t*) { port_out<dword_op>(port_DX()); }

// ---------------------------------------------------- port string items

// The destination is checked for writing before the device is read, so
// that a fault leaves the device untouched.
template <class W, bool a32>
static void ins_item(const decoded_instr_t*) {
  W::read_rmw(SEG_ES, string_reg<a32>(REG_EDI));
  W::write_rmw(device_hub.inp(port_DX(), W::bits / 8));
  step_string_reg<a32, W::bits / 8>(REG_EDI);
}

template <class W, bool a32>
static void outs_item(const decoded_instr_t* i) {
  uint32_t v = W::read(i->seg, string_reg<a32>(REG_ESI));
  device_hub.outp(port_DX(), v, W::bits / 8);
  step_string_reg<a32, W::bits / 8>(REG_ESI);
}

// ------------------------------------------------------ block transfers

// Words moved between the port and the block at host address p, whose
// first word is the next item: a data-port handler may move many of them
// in one call through the registry's bulk fields (never downwards). Stops
// early when an event is pending.
static uint32_t bulk_words(uint8_t* p, uint16_t port, uint32_t n, bool down, bool in) {
  uint32_t done = 0;
  do {
    done += device_hub.transfer_words(port, p, down ? 0 : n - done, down, in);
  } while (!the_cpu.async_event && done < n);
  return done;
}

// Words moved between the port and seg:off (ES:DI for INSW, the source
// segment for OUTSW); 0 when no block is possible now.
template <bool in>
static uint32_t fast_rep_words(unsigned seg, uint32_t off, uint16_t port, uint32_t count) {
  qz_cpu_c& c = the_cpu;
  const segment_reg_t& s = c.sregs[seg];
  bool down = c.EFLAGS & EFLAGS_DF;
  uint32_t laddr = s.base + off;
  if (laddr & 1) return 0;
  uint32_t n = block_items(s, off, 2, down);
  if (count < n) n = count;
  if (n == 0) return 0;
  // A pointer for writing also stamps the page.
  uint8_t* p = in ? tlb_write_host_ptr(laddr, c.user_pl)
                  : const_cast<uint8_t*>(tlb_read_host_ptr(laddr, c.user_pl));
  if (!p) return 0;
  return bulk_words(p, port, n, down, in);
}

// The 32-bit addressing body of INSW and OUTSW: a block transfer when a
// repeat prefix is present and one is possible now, else one item. Unlike
// the block steps of MOVS and STOS, a block is not cut at the timer
// countdown: timers that fall due inside it fire after it.
template <bool in>
static void words_a32(const decoded_instr_t* i) {
  qz_cpu_c& c = the_cpu;
  unsigned seg = in ? unsigned(SEG_ES) : i->seg;
  unsigned reg = in ? REG_EDI : REG_ESI;
  if ((i->mode_bits & MODE_REP_MASK) && !c.async_event &&
      (c.sregs[seg].valid_bits & (in ? 4 : 2))) {
    uint32_t n = fast_rep_words<in>(seg, c.gpr[reg], port_DX(), c.gpr[REG_ECX]);
    if (n) {
      step_string_reg<true, 2>(reg, n);
      finish_block(n);
      return;
    }
  }
  if (in)
    ins_item<word_op, true>(i);
  else
    outs_item<word_op, true>(i);
}

constexpr string_body_t INSB_a16 = ins_item<byte_op, false>;
constexpr string_body_t INSB_a32 = ins_item<byte_op, true>;
constexpr string_body_t INSW_a16 = ins_item<word_op, false>;
constexpr string_body_t INSW_a32 = words_a32<true>;
constexpr string_body_t INSD_a16 = ins_item<dword_op, false>;
constexpr string_body_t INSD_a32 = ins_item<dword_op, true>;
constexpr string_body_t OUTSB_a16 = outs_item<byte_op, false>;
constexpr string_body_t OUTSB_a32 = outs_item<byte_op, true>;
constexpr string_body_t OUTSW_a16 = outs_item<word_op, false>;
constexpr string_body_t OUTSW_a32 = words_a32<false>;
constexpr string_body_t OUTSD_a16 = outs_item<dword_op, false>;
constexpr string_body_t OUTSD_a32 = outs_item<dword_op, true>;

// The permission is tested once, with the DX of the start, for all items.
template <unsigned size, string_body_t a16, string_body_t a32>
static void port_string(const decoded_instr_t* i) {
  if (!allow_io(port_DX(), size)) exception(13, 0);
  run_string<a16, a32>(i);
}

static const handler_registration_t io_handlers[] = {
    {HI_IN_AL_Ib, IN_AL_Ib, 0},
    {HI_IN_AX_Ib, IN_AX_Ib, 0},
    {HI_IN_EAX_Ib, IN_EAX_Ib, 0},
    {HI_OUT_Ib_AL, OUT_Ib_AL, 0},
    {HI_OUT_Ib_AX, OUT_Ib_AX, 0},
    {HI_OUT_Ib_EAX, OUT_Ib_EAX, 0},
    {HI_IN_AL_DX, IN_AL_DX, 0},
    {HI_IN_AX_DX, IN_AX_DX, 0},
    {HI_IN_EAX_DX, IN_EAX_DX, 0},
    {HI_OUT_DX_AL, OUT_DX_AL, 0},
    {HI_OUT_DX_AX, OUT_DX_AX, 0},
    {HI_OUT_DX_EAX, OUT_DX_EAX, 0},
    {HI_INSB_Yb_DX, port_string<1, INSB_a16, INSB_a32>, 0},
    {HI_INSW_Yw_DX, port_string<2, INSW_a16, INSW_a32>, 0},
    {HI_INSD_Yd_DX, port_string<4, INSD_a16, INSD_a32>, 0},
    {HI_OUTSB_DX_Xb, port_string<1, OUTSB_a16, OUTSB_a32>, 0},
    {HI_OUTSW_DX_Xw, port_string<2, OUTSW_a16, OUTSW_a32>, 0},
    {HI_OUTSD_DX_Xd, port_string<4, OUTSD_a16, OUTSD_a32>, 0},
};
QZ_REGISTER_HANDLERS(io_handlers);
