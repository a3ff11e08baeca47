/* The floating-point check of the test guests' Linux: a fixed set of SSE,
 * SSE2, SSE3 and SSE4.1 floating-point operations, conversions and x87
 * arithmetic over operands that include zeros, denormals, infinities and
 * NaNs, under every rounding mode (and DAZ/FTZ, and each x87 precision),
 * every result and the flags it raised folded into one hash per group:
 *   TAMVU-FPHASH sse=<hex> sse2=<hex> sse3=<hex> sse41=<hex> x87=<hex>
 * Built static for 32-bit x86 (gcc -m32 -static -msse4.1 -O0) by
 * scripts/guests/linux; the guest test compares its line with the same
 * program's run on the host. The reciprocal approximations and the x87
 * transcendental instructions are left out: their results are the
 * processor's own, not a standard's. Every exception stays masked. */
#include <immintrin.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Runs four groups of SSE operations and one of x87 operations, and turns each group's raw result
   bytes and status flags into one 64-bit number. All groups share this running hash: the fold
   helpers mix bytes into it, and take_hash() hands it out and reseeds it, so main() calls that
   once before the first group and again after each one. A group loops over control words, then
   over operand indices, which the operand helpers wrap at the end of their table. The hash depends
   on order, so adding, moving or dropping one operation or operand changes that group's number. */
static uint64_t hash_state;

static void fold(const void* p, size_t n) {
  const unsigned char* b = p;
  for (size_t i = 0; i < n; i++) {
    /* FNV-1a: the xor comes before the multiply, so each byte affects all later steps and two
       swapped results give another hash. */
    hash_state ^= b[i];
    hash_state *= 0x100000001B3ull;
  }
}

/* Reseeds with the FNV offset basis, so a difference in one group does not spread into the hashes
   of the groups after it. */
static uint64_t take_hash(void) {
  uint64_t h = hash_state;
  hash_state = 0xCBF29CE484222325ull;
  return h;
}

/* ---- operands ---------------------------------------------------------- */

static const uint32_t F32[] = {
    0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x3EAAAAAB, 0x40490FDB,
    0x7F7FFFFF, 0x00800000, 0x00000001, 0x807FFFFF, 0x7F800000, 0xFF800000,
    0x7FC00000, 0x7FA00001, 0x4B000001, 0xC2F6E979, 0x5F000000, 0x3F000001,
};
/* Holds the same kinds of value as F32, in the same order and number; sse3() and sse41() count to
   N32 for both tables. */
static const uint64_t F64[] = {
    0x0000000000000000ull, 0x8000000000000000ull, 0x3FF0000000000000ull,
    0xBFF0000000000000ull, 0x3FD5555555555555ull, 0x400921FB54442D18ull,
    0x7FEFFFFFFFFFFFFFull, 0x0010000000000000ull, 0x0000000000000001ull,
    0x800FFFFFFFFFFFFFull, 0x7FF0000000000000ull, 0xFFF0000000000000ull,
    0x7FF8000000000000ull, 0x7FF4000000000001ull, 0x4330000000000001ull,
    0xC05EDD2F1A9FBE77ull, 0x43E0000000000000ull, 0x3FE0000000000001ull,
};
#define N32 (sizeof F32 / sizeof F32[0])
#define N64 (sizeof F64 / sizeof F64[0])

/* Copies the bit pattern rather than converting the number. The index wraps, so ps(17) takes
   entries 17, 0, 1 and 2. */
static float f32(unsigned i) {
  float f;
  memcpy(&f, &F32[i % N32], 4);
  return f;
}
static double f64(unsigned i) {
  double d;
  memcpy(&d, &F64[i % N64], 8);
  return d;
}
/* Four lanes from consecutive operands, starting at i. */
static __m128 ps(unsigned i) { return _mm_setr_ps(f32(i), f32(i + 1), f32(i + 2), f32(i + 3)); }
static __m128d pd(unsigned i) { return _mm_setr_pd(f64(i), f64(i + 1)); }

/* Default, the three directed modes, DAZ and FTZ to nearest, DAZ and FTZ
 * toward zero; every exception masked, flags cleared. */
static const unsigned MXCSRS[] = {0x1F80, 0x3F80, 0x5F80, 0x7F80, 0x9FC0, 0xFFC0};
#define NMX (sizeof MXCSRS / sizeof MXCSRS[0])

/* Hashes all 16 bytes, so the scalar operations are also checked for what they leave in the upper
   lanes. */
static void fold_ps(__m128 v) { fold(&v, 16); }
static void fold_pd(__m128d v) { fold(&v, 16); }
static void fold_pi(__m128i v) { fold(&v, 16); }
static void fold_int(int v) { fold(&v, 4); }
/* The flags raised since the last call, then cleared. */
static void fold_flags(unsigned mxcsr) {
  /* Reads the whole register, control bits included; these are the same on both sides, so only the
     flags can differ. */
  unsigned m = _mm_getcsr();
  fold(&m, 4);
  /* The flags are sticky: an inexact result turns 0x1F80 into 0x1FA0, and that bit would hide
     whether the next operation raises it too. The table's values have the six flag bits clear, so
     writing one back clears them. */
  _mm_setcsr(mxcsr);
}

/* ---- SSE --------------------------------------------------------------- */

static void sse(void) {
  /* Lane k of a pair meets entries i + k and j + k, so lane 0 alone sees all 18 * 18 pairs, and
     the scalar operations miss none. */
  for (unsigned m = 0; m < NMX; m++) {
    _mm_setcsr(MXCSRS[m]);
    for (unsigned i = 0; i < N32; i++) {
      for (unsigned j = 0; j < N32; j++) {
        __m128 a = ps(i), b = ps(j);
        fold_ps(_mm_add_ps(a, b));
        fold_flags(MXCSRS[m]);
        fold_ps(_mm_sub_ps(a, b));
        fold_flags(MXCSRS[m]);
        fold_ps(_mm_mul_ps(a, b));
        fold_flags(MXCSRS[m]);
        fold_ps(_mm_div_ps(a, b));
        fold_flags(MXCSRS[m]);
        /* With a NaN or two zeros of either sign, min and max return the second operand. The loops
           visit both (i, j) and (j, i), so both orders are covered. The two share one flag check,
           which sees the union of their flags. */
        fold_ps(_mm_min_ps(a, b));
        fold_ps(_mm_max_ps(a, b));
        fold_flags(MXCSRS[m]);
        fold_ps(_mm_add_ss(a, b));
        fold_ps(_mm_div_ss(a, b));
        fold_flags(MXCSRS[m]);
        /* The lanes become all ones or all zeros. The negated predicates are true for unordered
           operands, so a NaN tells "not less than" from "greater or equal". */
        fold_ps(_mm_cmpeq_ps(a, b));
        fold_ps(_mm_cmplt_ps(a, b));
        fold_ps(_mm_cmple_ps(a, b));
        fold_ps(_mm_cmpunord_ps(a, b));
        fold_ps(_mm_cmpneq_ps(a, b));
        fold_ps(_mm_cmpnlt_ps(a, b));
        fold_ps(_mm_cmpnle_ps(a, b));
        fold_ps(_mm_cmpord_ps(a, b));
        fold_flags(MXCSRS[m]);
        /* Packs three 0 or 1 answers into one number: 1.0 against 1.0 is equal, not less, and less
           or equal, which gives 1 + 0 + 4 = 5. */
        fold_int(_mm_comieq_ss(a, b) | _mm_comilt_ss(a, b) << 1 | _mm_comile_ss(a, b) << 2);
        fold_int(_mm_ucomieq_ss(a, b) | _mm_ucomigt_ss(a, b) << 1 | _mm_ucomineq_ss(a, b) << 2);
        fold_flags(MXCSRS[m]);
      }
      __m128 a = ps(i);
      fold_ps(_mm_sqrt_ps(a));
      fold_flags(MXCSRS[m]);
      /* The first form rounds by the current MXCSR mode and the cvtt form truncates in any mode.
         NaNs and values out of range become 0x80000000 and raise invalid. */
      fold_pi(_mm_cvtps_epi32(a));
      fold_pi(_mm_cvttps_epi32(a));
      fold_int(_mm_cvtss_si32(a));
      fold_int(_mm_cvttss_si32(a));
      fold_flags(MXCSRS[m]);
      /* Uses the table's bits as an integer, shifted by 0 to 8 for varied sizes: entry 2 gives
         0x3F800000 >> 2 = 0x0FE00000. Only lane 0 is replaced; the others come from a. */
      fold_ps(_mm_cvtsi32_ss(a, (int)F32[i] >> (i % 9)));
      fold_flags(MXCSRS[m]);
    }
  }
}

/* ---- SSE2 -------------------------------------------------------------- */

static void sse2(void) {
  /* Same scheme as sse() with two lanes per operand. Where several operations precede one
     fold_flags(), their flags are hashed as a union. */
  for (unsigned m = 0; m < NMX; m++) {
    _mm_setcsr(MXCSRS[m]);
    for (unsigned i = 0; i < N64; i++) {
      for (unsigned j = 0; j < N64; j++) {
        __m128d a = pd(i), b = pd(j);
        fold_pd(_mm_add_pd(a, b));
        fold_flags(MXCSRS[m]);
        fold_pd(_mm_sub_pd(a, b));
        fold_flags(MXCSRS[m]);
        fold_pd(_mm_mul_pd(a, b));
        fold_flags(MXCSRS[m]);
        fold_pd(_mm_div_pd(a, b));
        fold_flags(MXCSRS[m]);
        fold_pd(_mm_min_pd(a, b));
        fold_pd(_mm_max_pd(a, b));
        fold_flags(MXCSRS[m]);
        fold_pd(_mm_mul_sd(a, b));
        fold_pd(_mm_sub_sd(a, b));
        fold_flags(MXCSRS[m]);
        fold_pd(_mm_cmpeq_pd(a, b));
        fold_pd(_mm_cmplt_pd(a, b));
        fold_pd(_mm_cmpnle_pd(a, b));
        fold_pd(_mm_cmpunord_pd(a, b));
        fold_flags(MXCSRS[m]);
        /* Less goes to bit 0 and greater or equal to bit 1, so equal operands give 2. */
        fold_int(_mm_comilt_sd(a, b) | _mm_ucomige_sd(a, b) << 1);
        fold_flags(MXCSRS[m]);
      }
      __m128d a = pd(i);
      fold_pd(_mm_sqrt_pd(a));
      fold_flags(MXCSRS[m]);
      /* Narrowing can overflow: the largest double becomes infinity when rounding to nearest, but
         the largest float toward zero. */
      fold_ps(_mm_cvtpd_ps(a));
      fold_flags(MXCSRS[m]);
      fold_pd(_mm_cvtps_pd(ps(i)));
      fold_flags(MXCSRS[m]);
      fold_pi(_mm_cvtpd_epi32(a));
      fold_pi(_mm_cvttpd_epi32(a));
      fold_int(_mm_cvtsd_si32(a));
      fold_int(_mm_cvttsd_si32(a));
      fold_flags(MXCSRS[m]);
      /* Each of these two converts only the low lane and keeps the upper part of its first
         argument, so the first argument matters to the hash. */
      fold_ps(_mm_cvtsd_ss(ps(i), a));
      fold_pd(_mm_cvtss_sd(a, ps(i)));
      fold_flags(MXCSRS[m]);
      /* The last lane needs 31 significant bits and a float has 24: it becomes 2147483648 to
         nearest and 2147483520 toward zero. The two conversions to double are exact for any 32-bit
         integer, so an inexact flag here comes from the float one. */
      __m128i n = _mm_setr_epi32((int)F32[i], (int)F32[(i + 5) % N32], -(int)i, 0x7FFFFFFF);
      fold_ps(_mm_cvtepi32_ps(n));
      fold_pd(_mm_cvtepi32_pd(n));
      fold_pd(_mm_cvtsi32_sd(a, (int)F32[i]));
      fold_flags(MXCSRS[m]);
    }
  }
}

/* ---- SSE3 -------------------------------------------------------------- */

static void sse3(void) {
  /* The horizontal operations combine neighbours within one operand, such as entries i and i + 1,
     while addsub subtracts in the even lanes and adds in the odd ones. */
  for (unsigned m = 0; m < NMX; m++) {
    _mm_setcsr(MXCSRS[m]);
    for (unsigned i = 0; i < N32; i++) {
      for (unsigned j = 0; j < N32; j++) {
        fold_ps(_mm_hadd_ps(ps(i), ps(j)));
        fold_ps(_mm_hsub_ps(ps(i), ps(j)));
        fold_ps(_mm_addsub_ps(ps(i), ps(j)));
        fold_flags(MXCSRS[m]);
        fold_pd(_mm_hadd_pd(pd(i), pd(j)));
        fold_pd(_mm_hsub_pd(pd(i), pd(j)));
        fold_pd(_mm_addsub_pd(pd(i), pd(j)));
        fold_flags(MXCSRS[m]);
      }
      /* These only copy lanes and raise no flags, so no flag check follows them. */
      fold_ps(_mm_movehdup_ps(ps(i)));
      fold_ps(_mm_moveldup_ps(ps(i)));
      fold_pd(_mm_movedup_pd(pd(i)));
    }
  }
}

/* ---- SSE4.1 ------------------------------------------------------------ */

/* The dot products get ordinary operands only: the flags of tiny partial
 * products depend on each processor's internal order. */
static const float DOT[] = {1.5f, -2.25f, 3.0f, 0.1f, 1e10f, -7.0f, 0.3333333f, 1e-10f};

static void sse41(void) {
  for (unsigned m = 0; m < NMX; m++) {
    _mm_setcsr(MXCSRS[m]);
    for (unsigned i = 0; i < N32; i++) {
      __m128 a = ps(i);
      __m128d d = pd(i);
      /* Immediates 0 to 3 force nearest, down, up and toward zero whatever MXCSR says, so one
         third becomes 0, 0, 1 and 0. Bit 2 (value 4) takes the mode from MXCSR instead, and bit 3
         (value 8) keeps the instruction from raising inexact. */
      fold_ps(_mm_round_ps(a, 0));
      fold_ps(_mm_round_ps(a, 1));
      fold_ps(_mm_round_ps(a, 2));
      fold_ps(_mm_round_ps(a, 3));
      fold_ps(_mm_round_ps(a, 4));
      fold_ps(_mm_round_ps(a, 8 | 0));
      fold_ps(_mm_round_ps(a, 8 | 4));
      fold_flags(MXCSRS[m]);
      fold_pd(_mm_round_pd(d, 0));
      fold_pd(_mm_round_pd(d, 1));
      fold_pd(_mm_round_pd(d, 3));
      fold_pd(_mm_round_pd(d, 4));
      fold_pd(_mm_round_pd(d, 8 | 2));
      fold_ps(_mm_round_ss(a, a, 1));
      fold_pd(_mm_round_sd(d, d, 2));
      fold_flags(MXCSRS[m]);
      /* Mask 5 is binary 0101 and takes lanes 0 and 2 from the second operand: for i = 0 the
         result holds entries 7, 1, 9 and 3. */
      fold_ps(_mm_blend_ps(a, ps(i + 7), 5));
      /* The sign bit of each mask lane chooses: for i = 0 the mask is -0.0 and 1.0, so the lanes
         are entries 3 and 1. */
      fold_pd(_mm_blendv_pd(d, pd(i + 3), pd(i + 1)));
      /* 0x5A puts source lane 1 into lane 1, then its low four bits, 1010, clear lanes 1 and 3.
         The result is a0, 0, a2, 0, which holds only if the clearing comes after the insertion. */
      fold_ps(_mm_insert_ps(a, ps(i + 2), 0x5A));
      fold_int(_mm_extract_ps(a, 2));
    }
    for (unsigned i = 0; i < 8; i++) {
      for (unsigned j = 0; j < 8; j++) {
        __m128 a = _mm_setr_ps(DOT[i], DOT[j], DOT[(i + j) % 8], DOT[(i + 3) % 8]);
        __m128 b = _mm_setr_ps(DOT[j], DOT[(j + 5) % 8], DOT[i], DOT[(i * j) % 8]);
        /* The high half of the mask picks the products to add and the low half the lanes that get
           the sum, the rest being zero: 0x7A adds products 0 to 2 and writes lanes 1 and 3. */
        fold_ps(_mm_dp_ps(a, b, 0xFF));
        fold_ps(_mm_dp_ps(a, b, 0x7A));
        fold_ps(_mm_dp_ps(a, b, 0x33));
        __m128d c = _mm_setr_pd(DOT[i], DOT[j]), e = _mm_setr_pd(DOT[(j + 1) % 8], DOT[(i + 2) % 8]);
        fold_pd(_mm_dp_pd(c, e, 0x31));
        fold_pd(_mm_dp_pd(c, e, 0x32));
        fold_flags(MXCSRS[m]);
      }
    }
  }
}

/* ---- x87 --------------------------------------------------------------- */

/* Precision 64, 53 and 24 bits to nearest, and the three directed modes;
 * every exception masked. */
static const uint16_t CWS[] = {0x037F, 0x027F, 0x007F, 0x077F, 0x0B7F, 0x0F7F};
#define NCW (sizeof CWS / sizeof CWS[0])

/* Extended values beyond the doubles: a full 64-bit significand, the
 * largest and smallest normal, a denormal. */
static const struct { uint64_t fraction; uint16_t exp; } X80[] = {
    {0xFFFFFFFFFFFFFFFFull, 0x3FFF}, {0x8000000000000001ull, 0xC03E},
    {0xFFFFFFFFFFFFFFFFull, 0x7FFE}, {0x8000000000000000ull, 0x0001},
    {0x0000000000000123ull, 0x0000}, {0xC90FDAA22168C235ull, 0x4000},
    {0xAAAAAAAAAAAAAAABull, 0x3FFD}, {0x8000000000000000ull, 0x403E},
};
#define NX80 (sizeof X80 / sizeof X80[0])
/* The doubles come first and the extended values after them: 18 + 8 = 26 operands, with x80(18)
   the first entry of X80. */
#define NX (N64 + NX80)

static long double x80(unsigned i) {
  long double v = 0;
  i %= NX;
  if (i < N64) {
    /* Widening a double is exact, and even a denormal double becomes a normal extended value, so
       real extended denormals have to come from X80. */
    v = f64(i);
  } else {
    /* The x87 format has the significand in bytes 0 to 7 and the sign and exponent in bytes 8 and
       9. */
    memcpy(&v, &X80[i - N64].fraction, 8);
    memcpy((char*)&v + 8, &X80[i - N64].exp, 2);
  }
  return v;
}

static void fold_x87(long double r, uint16_t sw) {
  /* A long double takes 12 bytes on 32-bit x86 but only 10 carry the value; hashing the padding
     would make the result depend on stray memory. */
  fold(&r, 10);
  /* The status word also holds the condition codes, the only place where the answers of fcom,
     fucom and fxam show up. */
  fold(&sw, 2);
}

/* ST0 = a op b with b in ST1 (or memory), the status word right after. */
#define X87_BINARY(name, insn)                                                      \
  static void name(long double a, long double b, uint16_t cw) {                     \
    long double r;                                                                  \
    uint16_t sw;                                                                    \
    __asm__ volatile("fninit\n\tfldcw %3\n\tfldt %2\n\tfldt %1\n\t" insn            \
                     "\n\tfnstsw %%ax\n\tfstpt %0\n\tfninit"                        \
                     : "=m"(r), "+m"(a), "+m"(b), "+m"(cw), "=a"(sw)::"memory");   \
    fold_x87(r, sw);                                                                \
  }
/* Each function loads b and then a, so a is ST0 and b is ST1; fsub gives a - b and fsubr gives b -
   a. The status is read before the store, which pops the stack and can raise flags itself. The
   closing fninit empties the register stack, where b may still lie, and restores the default
   control word for the compiler's own x87 code. */
X87_BINARY(x87_add, "fadd %%st(1), %%st")
X87_BINARY(x87_sub, "fsub %%st(1), %%st")
X87_BINARY(x87_subr, "fsubr %%st(1), %%st")
X87_BINARY(x87_mul, "fmul %%st(1), %%st")
X87_BINARY(x87_div, "fdiv %%st(1), %%st")
X87_BINARY(x87_divr, "fdivr %%st(1), %%st")
X87_BINARY(x87_addp, "faddp %%st, %%st(1)")
X87_BINARY(x87_prem, "fprem")
X87_BINARY(x87_prem1, "fprem1")
X87_BINARY(x87_com, "fcom %%st(1)")
X87_BINARY(x87_ucom, "fucom %%st(1)")
X87_BINARY(x87_sqrt, "fsqrt")
X87_BINARY(x87_rndint, "frndint")
X87_BINARY(x87_xtract, "fxtract")
X87_BINARY(x87_xam, "fxam")
X87_BINARY(x87_chs_abs, "fchs\n\tfabs")

/* ST0 op a double or an integer in memory. */
#define X87_MEMORY(name, type, insn)                                                \
  static void name(long double a, type m, uint16_t cw) {                            \
    long double r;                                                                  \
    uint16_t sw;                                                                    \
    __asm__ volatile("fninit\n\tfldcw %3\n\tfldt %1\n\t" insn " %2"                 \
                     "\n\tfnstsw %%ax\n\tfstpt %0\n\tfninit"                        \
                     : "=m"(r), "+m"(a), "+m"(m), "+m"(cw), "=a"(sw)::"memory");   \
    fold_x87(r, sw);                                                                \
  }
X87_MEMORY(x87_add_m64, double, "faddl")
X87_MEMORY(x87_mul_m64, double, "fmull")
X87_MEMORY(x87_sub_m32, float, "fsubs")
X87_MEMORY(x87_div_m32, float, "fdivs")
X87_MEMORY(x87_iadd_m32, int32_t, "fiaddl")
X87_MEMORY(x87_imul_m16, int16_t, "fimuls")

/* Stores of ST0 in other formats. */
#define X87_STORE(name, type, insn)                                                 \
  static void name(long double a, uint16_t cw) {                                    \
    type m = 0;                                                                     \
    uint16_t sw;                                                                    \
    __asm__ volatile("fninit\n\tfldcw %2\n\tfldt %1\n\t" insn " %0"                 \
                     "\n\tfnstsw %%ax\n\tfninit"                                    \
                     : "+m"(m), "+m"(a), "+m"(cw), "=a"(sw)::"memory");            \
    fold(&m, sizeof m);                                                             \
    fold(&sw, 2);                                                                   \
  }
X87_STORE(x87_st_m32, float, "fstps")
X87_STORE(x87_st_m64, double, "fstpl")
X87_STORE(x87_ist_m16, int16_t, "fistps")
X87_STORE(x87_ist_m32, int32_t, "fistpl")
X87_STORE(x87_ist_m64, int64_t, "fistpll")
X87_STORE(x87_istt_m32, int32_t, "fisttpl")

static void x87(void) {
  /* Tries all 26 * 26 operand pairs under each control word. The f64() and f32() operands wrap at
     18, so later values of j reuse early entries. */
  for (unsigned c = 0; c < NCW; c++) {
    uint16_t cw = CWS[c];
    for (unsigned i = 0; i < NX; i++) {
      long double a = x80(i);
      for (unsigned j = 0; j < NX; j++) {
        long double b = x80(j);
        x87_add(a, b, cw);
        x87_sub(a, b, cw);
        x87_subr(a, b, cw);
        x87_mul(a, b, cw);
        x87_div(a, b, cw);
        x87_divr(a, b, cw);
        x87_addp(a, b, cw);
        x87_prem(a, b, cw);
        x87_prem1(a, b, cw);
        x87_com(a, b, cw);
        x87_ucom(a, b, cw);
        x87_add_m64(a, f64(j), cw);
        x87_mul_m64(a, f64(j + 3), cw);
        x87_sub_m32(a, f32(j), cw);
        x87_div_m32(a, f32(j + 1), cw);
      }
      /* These take one operand, but the macro's functions have two parameters; the second a only
         fills ST1. */
      x87_sqrt(a, a, cw);
      x87_rndint(a, a, cw);
      x87_xtract(a, a, cw);
      x87_xam(a, a, cw);
      x87_chs_abs(a, a, cw);
      x87_iadd_m32(a, (int32_t)F32[i % N32], cw);
      /* The cast keeps the low 16 bits after the shift: entry 2 gives 0x1FC000, then 0xC000, which
         is -16384. */
      x87_imul_m16(a, (int16_t)(F32[i % N32] >> 9), cw);
      /* The stores round to the target format by the control word's mode, except fisttp, which
         always truncates. A value too large for the integer stores the smallest negative one and
         raises invalid. */
      x87_st_m32(a, cw);
      x87_st_m64(a, cw);
      x87_ist_m16(a, cw);
      x87_ist_m32(a, cw);
      x87_ist_m64(a, cw);
      x87_istt_m32(a, cw);
    }
  }
}

int main(void) {
  uint64_t h[5];
  /* The hash starts as zero, and folding zero bytes into zero leaves zero, so leading zero results
     would go unseen. This call drops that value and sets the seed. */
  take_hash();
  sse();
  h[0] = take_hash();
  sse2();
  h[1] = take_hash();
  sse3();
  h[2] = take_hash();
  sse41();
  h[3] = take_hash();
  x87();
  h[4] = take_hash();
  /* sse41() leaves the last table entry active, which rounds toward zero with DAZ and FTZ; the
     default goes back before library code runs. */
  _mm_setcsr(0x1F80);
  printf("TAMVU-FPHASH sse=%016llx sse2=%016llx sse3=%016llx sse41=%016llx x87=%016llx\n",
         (unsigned long long)h[0], (unsigned long long)h[1], (unsigned long long)h[2],
         (unsigned long long)h[3], (unsigned long long)h[4]);
  return 0;
}
