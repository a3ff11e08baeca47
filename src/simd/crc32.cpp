// CRC32 of SSE4.2: the CRC-32C (Castagnoli, polynomial 0x11EDC6F41) of a
// byte, word or dword accumulated into a 32-bit register, in the
// bit-reflected convention of the instruction and without the initial and
// final inversion of the published checksum. A general-purpose instruction:
// no SSE entry checks, no flags.
#include "cpu/operands.h"

namespace {

// The polynomial without its top bit, bit-reflected (0x1EDC6F41 reversed).
constexpr uint32_t CRC32C_REFLECTED = 0x82F63B78;

// Bit-serial division of the accumulator, extended by the source's bits,
// by the polynomial; the reflected form takes the lowest bit first.
inline uint32_t crc32c_update(uint32_t acc, uint32_t data, unsigned bits) {
  acc ^= data;
  for (unsigned n = 0; n < bits; n++) acc = (acc >> 1) ^ (CRC32C_REFLECTED & (0u - (acc & 1)));
  return acc;
}

// The source is the register rm of the width or memory; the accumulator is
// the 32-bit register nnn.
template <class W>
void crc32(const decoded_instr_t* i) {
  uint32_t data = (i->mode_bits & MODE_REG_FORM) ? W::reg(i->rm) : W::read(i->seg, i->resolve_ea(i));
  the_cpu.gpr[i->nnn] = crc32c_update(the_cpu.gpr[i->nnn], data, W::bits);
}

const handler_registration_t crc32_handlers[] = {
    {HI_CRC32_GdEb, crc32<byte_op>, ISA_SSE4_2},
    {HI_CRC32_GdEw, crc32<word_op>, ISA_SSE4_2},
    {HI_CRC32_GdEd, crc32<dword_op>, ISA_SSE4_2},
};

}  // namespace

QZ_REGISTER_HANDLERS(crc32_handlers);
