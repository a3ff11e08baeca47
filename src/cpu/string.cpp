// MOVS, CMPS, SCAS, STOS and LODS: one item per body, repeated by the
// drivers of string.h, and the block steps that move up to a page of items
// at once for repeated MOVS and STOS with 32-bit addressing.
#include "cpu/string.h"

#include <cstddef>
#include <cstring>

// --------------------------------------------------------------- block steps

uint32_t block_items(const segment_reg_t& seg, uint32_t off, unsigned size, bool down) {
  uint32_t limit = seg.limit_scaled;
  if (off > limit || limit - off < size - 1) return 0;
  uint32_t page_offset = (seg.base + off) & 0xFFF;
  if (page_offset > 4096 - size) return 0;
  uint64_t in_limit, in_page;
  if (down) {
    in_limit = off / size + 1;
    in_page = page_offset / size + 1;
  } else {
    in_limit = (uint64_t(limit) - off - (size - 1)) / size + 1;
    in_page = (4096 - page_offset) / size;
  }
  return uint32_t(in_limit < in_page ? in_limit : in_page);
}

// The host bytes [lowest, lowest + n * size) of a block whose first item is
// at p.
static ptrdiff_t block_start(uint32_t n, unsigned size, bool down) {
  return down ? -ptrdiff_t(n - 1) * ptrdiff_t(size) : 0;
}

// The item loop's result: a plain move gives it unless the destination
// lies less than the block ahead of the source in the direction of the
// copy, where items read what earlier items wrote.
template <unsigned size>
static void copy_items(uint8_t* dst, const uint8_t* src, uint32_t n, bool down) {
  size_t bytes = size_t(n) * size;
  uintptr_t d = reinterpret_cast<uintptr_t>(dst), s = reinterpret_cast<uintptr_t>(src);
  bool overlaps = down ? (d < s && s - d < bytes) : (d > s && d - s < bytes);
  if (!overlaps) {
    ptrdiff_t start = block_start(n, size, down);
    std::memmove(dst + start, src + start, bytes);
    return;
  }
  ptrdiff_t step = down ? -ptrdiff_t(size) : ptrdiff_t(size);
  for (uint32_t k = 0; k < n; k++, dst += step, src += step) {
    uint8_t item[size];
    std::memcpy(item, src, size);
    std::memcpy(dst, item, size);
  }
}

// Items moved from seg:src to ES:dst, 0 when no block is possible now. The
// count is cut at the time base's countdown, so that no timer falls due
// inside the block.
template <unsigned size>
static uint32_t fast_rep_movs(unsigned seg, uint32_t src, uint32_t dst, uint32_t count) {
  qz_cpu_c& c = the_cpu;
  const segment_reg_t& from = c.sregs[seg];
  const segment_reg_t& to = c.sregs[SEG_ES];
  if (!(from.valid_bits & 2) || !(to.valid_bits & 4)) return 0;
  bool down = c.EFLAGS & EFLAGS_DF;
  uint32_t n = count;
  if (pc_system.currCountdown < n) n = pc_system.currCountdown;
  uint32_t m = block_items(from, src, size, down);
  if (m < n) n = m;
  m = block_items(to, dst, size, down);
  if (m < n) n = m;
  if (n == 0) return 0;
  const uint8_t* s = tlb_read_host_ptr(from.base + src, c.user_pl);
  if (!s) return 0;
  uint8_t* d = tlb_write_host_ptr(to.base + dst, c.user_pl);  // also stamps the page
  if (!d) return 0;
  copy_items<size>(d, s, n, down);
  return n;
}

// Items of v stored at ES:dst, as for the block copy.
template <unsigned size>
static uint32_t fast_rep_stos(uint32_t dst, uint32_t count, uint32_t v) {
  qz_cpu_c& c = the_cpu;
  const segment_reg_t& to = c.sregs[SEG_ES];
  if (!(to.valid_bits & 4)) return 0;
  bool down = c.EFLAGS & EFLAGS_DF;
  uint32_t n = count;
  if (pc_system.currCountdown < n) n = pc_system.currCountdown;
  uint32_t m = block_items(to, dst, size, down);
  if (m < n) n = m;
  if (n == 0) return 0;
  uint8_t* d = tlb_write_host_ptr(to.base + dst, c.user_pl);
  if (!d) return 0;
  d += block_start(n, size, down);
  if constexpr (size == 1) {
    std::memset(d, int(v & 0xFF), n);
  } else {
    for (uint32_t k = 0; k < n; k++) std::memcpy(d + k * size, &v, size);
  }
  return n;
}

// -------------------------------------------------------------------- bodies

template <class W, bool a32>
static void movs_item(const decoded_instr_t* i) {
  uint32_t v = W::read(i->seg, string_reg<a32>(REG_ESI));
  W::write(SEG_ES, string_reg<a32>(REG_EDI), v);
  step_string_reg<a32, W::bits / 8>(REG_ESI);
  step_string_reg<a32, W::bits / 8>(REG_EDI);
}

// ES:DI is read first: when both operands fault, the fault is ES's.
template <class W, bool a32>
static void cmps_item(const decoded_instr_t* i) {
  uint32_t b = W::read(SEG_ES, string_reg<a32>(REG_EDI));
  uint32_t a = W::read(i->seg, string_reg<a32>(REG_ESI));
  set_flags_sub<W::bits>(a, b, a - b);
  step_string_reg<a32, W::bits / 8>(REG_ESI);
  step_string_reg<a32, W::bits / 8>(REG_EDI);
}

template <class W, bool a32>
static void scas_item(const decoded_instr_t*) {
  uint32_t a = W::reg(REG_EAX);
  uint32_t b = W::read(SEG_ES, string_reg<a32>(REG_EDI));
  set_flags_sub<W::bits>(a, b, a - b);
  step_string_reg<a32, W::bits / 8>(REG_EDI);
}

template <class W, bool a32>
static void stos_item(const decoded_instr_t*) {
  W::write(SEG_ES, string_reg<a32>(REG_EDI), W::reg(REG_EAX));
  step_string_reg<a32, W::bits / 8>(REG_EDI);
}

template <class W, bool a32>
static void lods_item(const decoded_instr_t* i) {
  W::set_reg(REG_EAX, W::read(i->seg, string_reg<a32>(REG_ESI)));
  step_string_reg<a32, W::bits / 8>(REG_ESI);
}

// The 32-bit addressing body of MOVS and STOS: a block step when a repeat
// prefix is present and one is possible now, else one item.
template <class W, bool movs>
static void block_body(const decoded_instr_t* i) {
  constexpr unsigned size = W::bits / 8;
  qz_cpu_c& c = the_cpu;
  if ((i->mode_bits & MODE_REP_MASK) && !c.async_event) {
    uint32_t n = movs ? fast_rep_movs<size>(i->seg, c.gpr[REG_ESI], c.gpr[REG_EDI], c.gpr[REG_ECX])
                      : fast_rep_stos<size>(c.gpr[REG_EDI], c.gpr[REG_ECX], W::reg(REG_EAX));
    if (n) {
      if (movs) step_string_reg<true, size>(REG_ESI, n);
      step_string_reg<true, size>(REG_EDI, n);
      finish_block(n);
      return;
    }
  }
  if (movs)
    movs_item<W, true>(i);
  else
    stos_item<W, true>(i);
}

constexpr string_body_t MOVSB_a16 = movs_item<byte_op, false>;
constexpr string_body_t MOVSB_a32 = block_body<byte_op, true>;
constexpr string_body_t MOVSW_a16 = movs_item<word_op, false>;
constexpr string_body_t MOVSW_a32 = block_body<word_op, true>;
constexpr string_body_t MOVSD_a16 = movs_item<dword_op, false>;
constexpr string_body_t MOVSD_a32 = block_body<dword_op, true>;
constexpr string_body_t CMPSB_a16 = cmps_item<byte_op, false>;
constexpr string_body_t CMPSB_a32 = cmps_item<byte_op, true>;
constexpr string_body_t CMPSW_a16 = cmps_item<word_op, false>;
constexpr string_body_t CMPSW_a32 = cmps_item<word_op, true>;
constexpr string_body_t CMPSD_a16 = cmps_item<dword_op, false>;
constexpr string_body_t CMPSD_a32 = cmps_item<dword_op, true>;
constexpr string_body_t SCASB_a16 = scas_item<byte_op, false>;
constexpr string_body_t SCASB_a32 = scas_item<byte_op, true>;
constexpr string_body_t SCASW_a16 = scas_item<word_op, false>;
constexpr string_body_t SCASW_a32 = scas_item<word_op, true>;
constexpr string_body_t SCASD_a16 = scas_item<dword_op, false>;
constexpr string_body_t SCASD_a32 = scas_item<dword_op, true>;
constexpr string_body_t STOSB_a16 = stos_item<byte_op, false>;
constexpr string_body_t STOSB_a32 = block_body<byte_op, false>;
constexpr string_body_t STOSW_a16 = stos_item<word_op, false>;
constexpr string_body_t STOSW_a32 = block_body<word_op, false>;
constexpr string_body_t STOSD_a16 = stos_item<dword_op, false>;
constexpr string_body_t STOSD_a32 = block_body<dword_op, false>;
constexpr string_body_t LODSB_a16 = lods_item<byte_op, false>;
constexpr string_body_t LODSB_a32 = lods_item<byte_op, true>;
constexpr string_body_t LODSW_a16 = lods_item<word_op, false>;
constexpr string_body_t LODSW_a32 = lods_item<word_op, true>;
constexpr string_body_t LODSD_a16 = lods_item<dword_op, false>;
constexpr string_body_t LODSD_a32 = lods_item<dword_op, true>;

// ------------------------------------------------------------------ handlers

template <string_body_t a16, string_body_t a32>
static void run_string_zf(const decoded_instr_t* i) {
  if (i->mode_bits & MODE_AS32)
    run_rep_zf<a32, true>(i);
  else
    run_rep_zf<a16, false>(i);
}

static const handler_registration_t string_handlers[] = {
    {HI_MOVSB_YbXb, run_string<MOVSB_a16, MOVSB_a32>, 0},
    {HI_MOVSW_YwXw, run_string<MOVSW_a16, MOVSW_a32>, 0},
    {HI_MOVSD_YdXd, run_string<MOVSD_a16, MOVSD_a32>, 0},
    {HI_CMPSB_XbYb, run_string_zf<CMPSB_a16, CMPSB_a32>, 0},
    {HI_CMPSW_XwYw, run_string_zf<CMPSW_a16, CMPSW_a32>, 0},
    {HI_CMPSD_XdYd, run_string_zf<CMPSD_a16, CMPSD_a32>, 0},
    {HI_SCASB_AL_Yb, run_string_zf<SCASB_a16, SCASB_a32>, 0},
    {HI_SCASW_AX_Yw, run_string_zf<SCASW_a16, SCASW_a32>, 0},
    {HI_SCASD_EAX_Yd, run_string_zf<SCASD_a16, SCASD_a32>, 0},
    {HI_STOSB_Yb_AL, run_string<STOSB_a16, STOSB_a32>, 0},
    {HI_STOSW_Yw_AX, run_string<STOSW_a16, STOSW_a32>, 0},
    {HI_STOSD_Yd_EAX, run_string<STOSD_a16, STOSD_a32>, 0},
    {HI_LODSB_AL_Xb, run_string<LODSB_a16, LODSB_a32>, 0},
    {HI_LODSW_AX_Xw, run_string<LODSW_a16, LODSW_a32>, 0},
    {HI_LODSD_EAX_Xd, run_string<LODSD_a16, LODSD_a32>, 0},
};
QZ_REGISTER_HANDLERS(string_handlers);
