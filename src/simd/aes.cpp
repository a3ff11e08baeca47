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

// The byte that byte k of ShiftRows (and of its inverse) comes from.
constexpr uint8_t SHIFT_ROWS[16] = {0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11};
constexpr uint8_t INV_SHIFT_ROWS[16] = {0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3};

// A column's four bytes after SubBytes times one matrix column: entry x
// holds the products of S(x) with m0 to m3 in bytes 0 to 3. The other
// matrix columns are this one rotated, so one table serves a whole round.
constexpr std::array<uint32_t, 256> make_round_table(const std::array<uint8_t, 256>& box, uint8_t m0,
                                                     uint8_t m1, uint8_t m2, uint8_t m3) {
  std::array<uint32_t, 256> t{};
  for (unsigned x = 0; x < 256; x++) {
    uint8_t v = box[x];
    t[x] = uint32_t(gf_mul(v, m0)) | uint32_t(gf_mul(v, m1)) << 8 | uint32_t(gf_mul(v, m2)) << 16 |
           uint32_t(gf_mul(v, m3)) << 24;
  }
  return t;
}
constexpr std::array<uint32_t, 256> ENCRYPT_TABLE = make_round_table(AES_SBOX, 2, 1, 1, 3);
constexpr std::array<uint32_t, 256> DECRYPT_TABLE = make_round_table(AES_INV_SBOX, 14, 9, 13, 11);
static_assert(ENCRYPT_TABLE[0x00] == 0xA56363C6 && DECRYPT_TABLE[0x00] == 0x50A7F451);

constexpr uint32_t rotl32(uint32_t v, unsigned n) { return (v << n) | (v >> (32 - n)); }

// The results are put together a qword at a time: byte or dword stores
// read back as qwords would stall the host's store forwarding.

// ShiftRows, SubBytes and MixColumns (or their inverses) through the
// table, then AddRoundKey.
inline xmm_reg_t full_round(const xmm_reg_t& s, const uint8_t* perm, const std::array<uint32_t, 256>& t,
                            const xmm_reg_t& key) {
  uint64_t col[4];
  for (unsigned c = 0; c < 4; c++) {
    const uint8_t* p = perm + 4 * c;
    col[c] = t[s.b[p[0]]] ^ rotl32(t[s.b[p[1]]], 8) ^ rotl32(t[s.b[p[2]]], 16) ^ rotl32(t[s.b[p[3]]], 24);
  }
  xmm_reg_t r;
  r.q[0] = (col[0] | col[1] << 32) ^ key.q[0];
  r.q[1] = (col[2] | col[3] << 32) ^ key.q[1];
  return r;
}

// ShiftRows and SubBytes (or their inverses), then AddRoundKey: new byte
// k = S(old byte p(k)).
inline xmm_reg_t last_round(const xmm_reg_t& s, const uint8_t* perm, const std::array<uint8_t, 256>& box,
                            const xmm_reg_t& key) {
  xmm_reg_t r;
  for (unsigned h = 0; h < 2; h++) {
    uint64_t v = 0;
    for (unsigned k = 0; k < 8; k++) v |= uint64_t(box[s.b[perm[8 * h + k]]]) << (8 * k);
    r.q[h] = v ^ key.q[h];
  }
  return r;
}

// InvMixColumns (AESIMC), with the matrix of 14, 11, 13, 9, from each
// byte's doublings.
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

struct encrypt_round {
  static void apply(xmm_reg_t& r, const xmm_reg_t& a, const xmm_reg_t& key) {
    r = full_round(a, SHIFT_ROWS, ENCRYPT_TABLE, key);
  }
};
struct encrypt_last_round {
  static void apply(xmm_reg_t& r, const xmm_reg_t& a, const xmm_reg_t& key) {
    r = last_round(a, SHIFT_ROWS, AES_SBOX, key);
  }
};
struct decrypt_round {
  static void apply(xmm_reg_t& r, const xmm_reg_t& a, const xmm_reg_t& key) {
    r = full_round(a, INV_SHIFT_ROWS, DECRYPT_TABLE, key);
  }
};
struct decrypt_last_round {
  static void apply(xmm_reg_t& r, const xmm_reg_t& a, const xmm_reg_t& key) {
    r = last_round(a, INV_SHIFT_ROWS, AES_INV_SBOX, key);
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
