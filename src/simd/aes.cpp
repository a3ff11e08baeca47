// The AES round and key-schedule instructions and the carry-less multiply,
// computed byte by byte in software. The 128-bit state is an XMM register
// taken as bytes b0-b15 in memory order, byte 4c + r being row r of column
// c; the field is GF(2^8) modulo x^8 + x^4 + x^3 + x + 1 (0x11B).
#include <array>

#include "simd/operands.h"

namespace {

constexpr uint8_t gf_double(uint8_t a) { return uint8_t((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

// Shift and add: the multiplicand is doubled between the multiplier's bits.
constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  for (; b; b >>= 1, a = gf_double(a))
    if (b & 1) p ^= a;
  return p;
}

// a^254, the multiplicative inverse (0 for 0).
constexpr uint8_t gf_inverse(uint8_t a) {
  uint8_t r = 1;
  for (unsigned e = 254; e; e >>= 1, a = gf_mul(a, a))
    if (e & 1) r = gf_mul(r, a);
  return r;
}

constexpr uint8_t rotl8(uint8_t v, unsigned n) { return uint8_t((v << n) | (v >> (8 - n))); }

// The S-box: the inverse followed by the affine map of the standard.
constexpr std::array<uint8_t, 256> make_sbox() {
  std::array<uint8_t, 256> s{};
  for (unsigned x = 0; x < 256; x++) {
    uint8_t b = gf_inverse(uint8_t(x));
    s[x] = uint8_t(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
  }
  return s;
}
constexpr std::array<uint8_t, 256> AES_SBOX = make_sbox();

constexpr std::array<uint8_t, 256> make_inv_sbox() {
  std::array<uint8_t, 256> s{};
  for (unsigned x = 0; x < 256; x++) s[AES_SBOX[x]] = uint8_t(x);
  return s;
}
constexpr std::array<uint8_t, 256> AES_INV_SBOX = make_inv_sbox();

static_assert(AES_SBOX[0x00] == 0x63 && AES_SBOX[0x01] == 0x7C && AES_SBOX[0x53] == 0xED &&
              AES_SBOX[0xFF] == 0x16 && AES_INV_SBOX[0x63] == 0x00);

// ShiftRows and SubBytes in one step: new byte k = S(old byte p(k)).
constexpr uint8_t SHIFT_ROWS[16] = {0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11};
constexpr uint8_t INV_SHIFT_ROWS[16] = {0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3};

inline xmm_reg_t shift_sub(const xmm_reg_t& s, const uint8_t* perm, const std::array<uint8_t, 256>& box) {
  xmm_reg_t r;
  for (unsigned k = 0; k < 16; k++) r.b[k] = box[s.b[perm[k]]];
  return r;
}

// Each column (a0, a1, a2, a3) times the matrix of 2, 3, 1, 1; every output
// byte comes from the column as it was.
inline xmm_reg_t aes_mix_columns(const xmm_reg_t& s) {
  xmm_reg_t r;
  for (unsigned c = 0; c < 16; c += 4) {
    uint8_t a0 = s.b[c], a1 = s.b[c + 1], a2 = s.b[c + 2], a3 = s.b[c + 3];
    uint8_t all = uint8_t(a0 ^ a1 ^ a2 ^ a3);
    // out_k = a_k ^ all ^ 2 (a_k ^ a_k+1), the same as 2a_k ^ 3a_k+1 ^ a_k+2 ^ a_k+3.
    r.b[c] = uint8_t(a0 ^ all ^ gf_double(uint8_t(a0 ^ a1)));
    r.b[c + 1] = uint8_t(a1 ^ all ^ gf_double(uint8_t(a1 ^ a2)));
    r.b[c + 2] = uint8_t(a2 ^ all ^ gf_double(uint8_t(a2 ^ a3)));
    r.b[c + 3] = uint8_t(a3 ^ all ^ gf_double(uint8_t(a3 ^ a0)));
  }
  return r;
}

// The inverse, with the matrix of 14, 11, 13, 9, from each byte's doublings.
inline xmm_reg_t aes_inv_mix_columns(const xmm_reg_t& s) {
  xmm_reg_t r;
  for (unsigned c = 0; c < 16; c += 4) {
    uint8_t m9[4], m11[4], m13[4], m14[4];
    for (unsigned k = 0; k < 4; k++) {
      uint8_t x1 = s.b[c + k], x2 = gf_double(x1), x4 = gf_double(x2), x8 = gf_double(x4);
      m9[k] = uint8_t(x8 ^ x1);
      m11[k] = uint8_t(x8 ^ x2 ^ x1);
      m13[k] = uint8_t(x8 ^ x4 ^ x1);
      m14[k] = uint8_t(x8 ^ x4 ^ x2);
    }
    for (unsigned k = 0; k < 4; k++)
      r.b[c + k] = uint8_t(m14[k] ^ m11[(k + 1) & 3] ^ m13[(k + 2) & 3] ^ m9[(k + 3) & 3]);
  }
  return r;
}

inline xmm_reg_t xor_of(const xmm_reg_t& a, const xmm_reg_t& b) {
  xmm_reg_t r;
  r.q[0] = a.q[0] ^ b.q[0];
  r.q[1] = a.q[1] ^ b.q[1];
  return r;
}

struct encrypt_round {
  static void apply(xmm_reg_t& r, const xmm_reg_t& a, const xmm_reg_t& key) {
    r = xor_of(aes_mix_columns(shift_sub(a, SHIFT_ROWS, AES_SBOX)), key);
  }
};
struct encrypt_last_round {
  static void apply(xmm_reg_t& r, const xmm_reg_t& a, const xmm_reg_t& key) {
    r = xor_of(shift_sub(a, SHIFT_ROWS, AES_SBOX), key);
  }
};
struct decrypt_round {
  static void apply(xmm_reg_t& r, const xmm_reg_t& a, const xmm_reg_t& key) {
    r = xor_of(aes_inv_mix_columns(shift_sub(a, INV_SHIFT_ROWS, AES_INV_SBOX)), key);
  }
};
struct decrypt_last_round {
  static void apply(xmm_reg_t& r, const xmm_reg_t& a, const xmm_reg_t& key) {
    r = xor_of(shift_sub(a, INV_SHIFT_ROWS, AES_INV_SBOX), key);
  }
};
struct inverse_mix {
  static void apply(xmm_reg_t& r, const xmm_reg_t& b) { r = aes_inv_mix_columns(b); }
};

inline uint32_t sub_word(uint32_t w) {
  return uint32_t(AES_SBOX[w & 0xFF]) | uint32_t(AES_SBOX[(w >> 8) & 0xFF]) << 8 |
         uint32_t(AES_SBOX[(w >> 16) & 0xFF]) << 16 | uint32_t(AES_SBOX[w >> 24]) << 24;
}
inline uint32_t rot_word(uint32_t w) { return (w >> 8) | (w << 24); }

// From source dwords 1 and 3: SubWord, and RotWord of it XOR the round
// constant imm8.
struct key_gen_assist {
  static void apply(xmm_reg_t& r, const xmm_reg_t&, const xmm_reg_t& b, unsigned imm) {
    uint32_t x1 = sub_word(b.d[1]), x3 = sub_word(b.d[3]);
    r.d[0] = x1;
    r.d[1] = rot_word(x1) ^ imm;
    r.d[2] = x3;
    r.d[3] = rot_word(x3) ^ imm;
  }
};

// The 128-bit carry-less product of the destination qword chosen by imm8
// bit 0 and the source qword chosen by bit 4.
struct carryless_multiply {
  static void apply(xmm_reg_t& r, const xmm_reg_t& a, const xmm_reg_t& b, unsigned imm) {
    uint64_t lo = a.q[imm & 1], hi = 0, m = b.q[(imm >> 4) & 1];
    r.q[0] = r.q[1] = 0;
    for (unsigned n = 0; n < 64 && m; n++, m >>= 1) {
      if (m & 1) {
        r.q[0] ^= lo;
        r.q[1] ^= hi;
      }
      hi = (hi << 1) | (lo >> 63);
      lo <<= 1;
    }
  }
};

const handler_registration_t aes_handlers[] = {
    {HI_AESIMC_VdqWdq, xmm_unary<inverse_mix>, ISA_AES},
    {HI_AESENC_VdqWdq, xmm_binary<encrypt_round>, ISA_AES},
    {HI_AESENCLAST_VdqWdq, xmm_binary<encrypt_last_round>, ISA_AES},
    {HI_AESDEC_VdqWdq, xmm_binary<decrypt_round>, ISA_AES},
    {HI_AESDECLAST_VdqWdq, xmm_binary<decrypt_last_round>, ISA_AES},
    {HI_AESKEYGENASSIST_VdqWdqIb, xmm_binary_ib<key_gen_assist>, ISA_AES},
    {HI_PCLMULQDQ_VdqWdqIb, xmm_binary_ib<carryless_multiply>, ISA_AES},
};

}  // namespace

QZ_REGISTER_HANDLERS(aes_handlers);
