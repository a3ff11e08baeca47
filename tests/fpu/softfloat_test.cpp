// The 32- and 64-bit operations against the host's SSE instructions, bit
// for bit in the result and the six MXCSR flags, in every rounding mode,
// with and without flush-to-zero, all exceptions masked.
//
// Skipped, because the engine deliberately differs from the hardware:
// with flush-to-zero, a tiny result that is exact (and so raises no
// underflow) stays a denormal in the engine, while the host flushes it and
// raises underflow and inexact.
#include <gtest/gtest.h>

#include <cctype>
#include <cinttypes>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "fpu/softfloat.h"
#include "operands.h"
#include "support/test_env.h"

namespace {

// ---- host oracle -------------------------------------------------------------

struct host_result {
  // For the COMI forms this holds the whole pushed RFLAGS, which sweep cuts down to ZF, PF and CF;
  // 32-bit results arrive zero-extended.
  uint64_t value;
  uint32_t flags;  // MXCSR exception bits, or EFLAGS ZF/PF/CF for the COMI forms
};

// Defines one host function around a single SSE instruction. The caller's MXCSR is saved first and
// put back last, so the test's rounding mode and flush bit do not leak into the rest of the
// process. MXCSR flags are sticky, so the low six bits of mxcsr must come in clear for the
// returned flags to belong to this instruction alone, and its exceptions must be masked or the
// process would take a signal. The store string runs straight after the instruction, which lets
// the COMI forms push EFLAGS at once.
#define SSE_OP(name, load, insn, store, type, rtype)                                       \
  host_result name(type a, type b, uint32_t mxcsr) {                                       \
    uint32_t saved, after;                                                                 \
    rtype r;                                                                               \
    asm volatile("stmxcsr %[saved]\n\t"                                                    \
                 "ldmxcsr %[mx]\n\t" load " %[a], %%xmm0\n\t" load " %[b], %%xmm1\n\t" insn \
                 "\n\t" store "\n\t"                                                       \
                 "stmxcsr %[after]\n\t"                                                    \
                 "ldmxcsr %[saved]"                                                        \
                 : [saved] "=m"(saved), [after] "=m"(after), [r] "=r"(r)                   \
                 : [mx] "m"(mxcsr), [a] "r"(a), [b] "r"(b)                                 \
                 : "xmm0", "xmm1", "cc");                                                  \
    (void)b;                                                                               \
    return {uint64_t(r), after & 0x3F};                                                    \
  }

// In AT&T order the destination comes last, so these compute a op b in xmm0, and cmpltss asks
// whether a < b. Immediate 4 of roundss and roundsd takes the rounding mode from MXCSR and leaves
// inexact reported. The k and q modifiers name the 32- or 64-bit form of the result register where
// its width differs from the operand's.
SSE_OP(host_addss, "movd", "addss %%xmm1, %%xmm0", "movd %%xmm0, %[r]", uint32_t, uint32_t)
SSE_OP(host_subss, "movd", "subss %%xmm1, %%xmm0", "movd %%xmm0, %[r]", uint32_t, uint32_t)
SSE_OP(host_mulss, "movd", "mulss %%xmm1, %%xmm0", "movd %%xmm0, %[r]", uint32_t, uint32_t)
SSE_OP(host_divss, "movd", "divss %%xmm1, %%xmm0", "movd %%xmm0, %[r]", uint32_t, uint32_t)
SSE_OP(host_sqrtss, "movd", "sqrtss %%xmm0, %%xmm0", "movd %%xmm0, %[r]", uint32_t, uint32_t)
SSE_OP(host_roundss, "movd", "roundss $4, %%xmm0, %%xmm0", "movd %%xmm0, %[r]", uint32_t, uint32_t)
SSE_OP(host_cvtss2si, "movd", "cvtss2si %%xmm0, %k[r]", "", uint32_t, uint32_t)
SSE_OP(host_cvttss2si, "movd", "cvttss2si %%xmm0, %k[r]", "", uint32_t, uint32_t)
SSE_OP(host_cvtss2sd, "movd", "cvtss2sd %%xmm0, %%xmm0", "movq %%xmm0, %q[r]", uint32_t, uint64_t)
SSE_OP(host_cmpeqss, "movd", "cmpeqss %%xmm1, %%xmm0", "movd %%xmm0, %[r]", uint32_t, uint32_t)
SSE_OP(host_cmpltss, "movd", "cmpltss %%xmm1, %%xmm0", "movd %%xmm0, %[r]", uint32_t, uint32_t)
SSE_OP(host_cmpless, "movd", "cmpless %%xmm1, %%xmm0", "movd %%xmm0, %[r]", uint32_t, uint32_t)
SSE_OP(host_cmpunordss, "movd", "cmpunordss %%xmm1, %%xmm0", "movd %%xmm0, %[r]", uint32_t,
       uint32_t)
SSE_OP(host_comiss, "movd", "comiss %%xmm1, %%xmm0", "pushfq\n\tpopq %q[r]", uint32_t, uint64_t)
SSE_OP(host_ucomiss, "movd", "ucomiss %%xmm1, %%xmm0", "pushfq\n\tpopq %q[r]", uint32_t, uint64_t)

SSE_OP(host_addsd, "movq", "addsd %%xmm1, %%xmm0", "movq %%xmm0, %[r]", uint64_t, uint64_t)
SSE_OP(host_subsd, "movq", "subsd %%xmm1, %%xmm0", "movq %%xmm0, %[r]", uint64_t, uint64_t)
SSE_OP(host_mulsd, "movq", "mulsd %%xmm1, %%xmm0", "movq %%xmm0, %[r]", uint64_t, uint64_t)
SSE_OP(host_divsd, "movq", "divsd %%xmm1, %%xmm0", "movq %%xmm0, %[r]", uint64_t, uint64_t)
SSE_OP(host_sqrtsd, "movq", "sqrtsd %%xmm0, %%xmm0", "movq %%xmm0, %[r]", uint64_t, uint64_t)
SSE_OP(host_roundsd, "movq", "roundsd $4, %%xmm0, %%xmm0", "movq %%xmm0, %[r]", uint64_t, uint64_t)
SSE_OP(host_cvtsd2si, "movq", "cvtsd2si %%xmm0, %k[r]", "", uint64_t, uint32_t)
SSE_OP(host_cvttsd2si, "movq", "cvttsd2si %%xmm0, %k[r]", "", uint64_t, uint32_t)
SSE_OP(host_cvtsd2ss, "movq", "cvtsd2ss %%xmm0, %%xmm0", "movd %%xmm0, %k[r]", uint64_t, uint32_t)
SSE_OP(host_cmpeqsd, "movq", "cmpeqsd %%xmm1, %%xmm0", "movq %%xmm0, %[r]", uint64_t, uint64_t)
SSE_OP(host_cmpltsd, "movq", "cmpltsd %%xmm1, %%xmm0", "movq %%xmm0, %[r]", uint64_t, uint64_t)
SSE_OP(host_cmplesd, "movq", "cmplesd %%xmm1, %%xmm0", "movq %%xmm0, %[r]", uint64_t, uint64_t)
SSE_OP(host_cmpunordsd, "movq", "cmpunordsd %%xmm1, %%xmm0", "movq %%xmm0, %[r]", uint64_t,
       uint64_t)
SSE_OP(host_comisd, "movq", "comisd %%xmm1, %%xmm0", "pushfq\n\tpopq %q[r]", uint64_t, uint64_t)
SSE_OP(host_ucomisd, "movq", "ucomisd %%xmm1, %%xmm0", "pushfq\n\tpopq %q[r]", uint64_t, uint64_t)

host_result host_cvtsi2sd(uint32_t a, uint32_t, uint32_t mxcsr) {
  // Written out by hand because the source is a general register, whereas SSE_OP first moves its
  // operands into xmm registers. The unnamed second operand keeps the signature that sweep
  // expects.
  uint32_t saved, after;
  uint64_t r;
  asm volatile(
      "stmxcsr %[saved]\n\tldmxcsr %[mx]\n\t"
      "cvtsi2sdl %k[a], %%xmm0\n\tmovq %%xmm0, %[r]\n\t"
      "stmxcsr %[after]\n\tldmxcsr %[saved]"
      : [saved] "=m"(saved), [after] "=m"(after), [r] "=r"(r)
      : [mx] "m"(mxcsr), [a] "r"(a)
      : "xmm0");
  return {r, after & 0x3F};
}

// ---- the engine side ------------------------------------------------------------

fp_status_t status_from_mxcsr(uint32_t mxcsr) {
  // Value-initialised, so the exception flags start at zero and whatever is set afterwards came
  // from the operation under test.
  fp_status_t s{};
  s.rounding_precision = 80;
  // RC is bits 13 and 14, and its encoding is used unchanged: 0x5F80 gives 2, round up, and 0x7F80
  // gives 3, round to zero.
  s.rounding_mode = (mxcsr >> 13) & 3;
  // All six exceptions are masked whatever the mask bits of mxcsr say; a test that wants one
  // unmasked changes this field afterwards.
  s.exception_masks = 0x3F;
  // SSE returns the first operand's NaN when both operands are NaNs, and the comparison is bit for
  // bit, payload included.
  s.nan_mode = NAN_MODE_FIRST_OPERAND;
  s.flush_to_zero = (mxcsr & 0x8000) != 0;
  return s;
}

// Turns a signed addition into an operation on magnitudes: equal signs add, different signs
// subtract, and a's sign is handed on. For a - b the caller passes the two functions swapped. For
// example 3 - (-2) has different signs, so it calls the sub parameter, which is then the adding
// function, and gives +5.
template <typename T>
T add_by_signs(T a, T b, int sign_bit, T (*add)(T, T, bool, fp_status_t&),
               T (*sub)(T, T, bool, fp_status_t&), fp_status_t& s) {
  bool sa = (a >> sign_bit) & 1, sb = (b >> sign_bit) & 1;
  return sa == sb ? add(a, b, sa, s) : sub(a, b, sa, s);
}

// The EFLAGS image that COMI and UCOMI leave: CF for less, ZF for equal, nothing for greater. The
// default case is unordered, which sets ZF, PF and CF together, 0x45.
uint64_t eflags_of(fp_relation r) {
  switch (r) {
    case fp_less: return 0x01;
    case fp_equal: return 0x40;
    case fp_greater: return 0;
    default: return 0x45;
  }
}

struct engine_result {
  uint64_t value;
  uint32_t flags;
  // Tells sweep that value is an EFLAGS image, so that the host's side is masked before the
  // comparison.
  bool is_comi = false;
};

using engine_op32 = std::function<engine_result(uint32_t, uint32_t, fp_status_t&)>;
using engine_op64 = std::function<engine_result(uint64_t, uint64_t, fp_status_t&)>;

engine_result value(uint64_t v) { return {v, 0}; }
engine_result comi(fp_relation r) { return {eflags_of(r), 0, true}; }

// True for a denormal of either sign: exponent field zero, fraction not zero. 0x80000001
// qualifies, while 0x80000000, minus zero, does not. Every width other than 32 is read as the
// 64-bit format.
bool is_tiny_nonzero(uint64_t value, int width) {
  if (width == 32) return (value & 0x7F800000u) == 0 && (value & 0x007FFFFFu);
  return (value & 0x7FF0000000000000ull) == 0 && (value & 0x000FFFFFFFFFFFFFull);
}

// Runs one operation over the seeded operands in every rounding mode, with
// and without flush-to-zero; result_width is that of the result's format
// (0 for integers and masks, which are never flushed).
template <typename T>
void sweep(const char* name, host_result (*host)(T, T, uint32_t),
           std::function<engine_result(T, T, fp_status_t&)> engine, int result_width,
           T (*generate)(operand_source&), int count) {
  // The seed is printed with every reported mismatch, because the operand sequence is drawn from
  // it.
  uint64_t seed = sweep_seed();
  operand_source src(seed);
  int mismatches = 0;
  long skipped = 0;
  for (int i = 0; i < count; ++i) {
    T a = generate(src);
    // Some second operands are derived from the first: two independent bit patterns would hardly
    // ever be equal or cancel in a subtraction.
    T b = src.chance(3) ? src.near(a) : generate(src);
    for (uint32_t rc = 0; rc < 4; ++rc) {
      for (uint32_t fz = 0; fz < 2; ++fz) {
        // 0x1F80 sets the six mask bits and leaves the flags and denormals-are-zero clear, so
        // denormal operands are used as they are. With rc 3 and fz 1 the value is 0xFF80.
        uint32_t mxcsr = 0x1F80 | (rc << 13) | (fz << 15);
        // A fresh status for each mode, since the flags accumulate in it.
        fp_status_t s = status_from_mxcsr(mxcsr);
        engine_result e = engine(a, b, s);
        host_result h = host(a, b, mxcsr);
        uint64_t host_value = h.value;
        // The pushed RFLAGS also has bits the comparison does not decide, such as the interrupt
        // flag and the fixed bit 1. An equal pair may read 0x242, which becomes 0x40.
        if (e.is_comi) host_value &= 0x45;
        if (fz && result_width) {
          // The operation is run again without flush-to-zero to see the result before any
          // flushing. Masked underflow needs a result both tiny and inexact, so a denormal without
          // the underflow flag is exact, and this mode is left out of the comparison. For example
          // 0x00200000 + 0x00200000 gives 0x00400000 exactly and is skipped.
          fp_status_t plain = status_from_mxcsr(mxcsr & ~0x8000u);
          engine_result unflushed = engine(a, b, plain);
          if (is_tiny_nonzero(unflushed.value, result_width) &&
              !(plain.exception_flags & FP_EX_UNDERFLOW)) {
            // Counts modes, not operand pairs: one pair can add up to four, one for each rounding
            // mode.
            ++skipped;
            continue;
          }
        }
        // Keeps the six flags that MXCSR also has; FP_FLAG_ROUNDED_UP is the engine's own and has
        // no host counterpart.
        uint32_t engine_flags = s.exception_flags & 0x3F;
        if (e.value != host_value || engine_flags != h.flags) {
          // Details stop after ten mismatches, but counting goes on, so the check after the loops
          // reports the full number.
          if (++mismatches <= 10)
            ADD_FAILURE() << name << " seed 0x" << std::hex << seed << " a=0x" << uint64_t(a)
                          << " b=0x" << uint64_t(b) << " mxcsr=0x" << mxcsr << ": engine 0x"
                          << e.value << " flags 0x" << engine_flags << ", host 0x" << host_value
                          << " flags 0x" << h.flags;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0) << name << " (seed 0x" << std::hex << seed << ")";
  // Recorded so that a growing number of skipped comparisons shows in the test report. The
  // operation's name is part of the key because a repeated key within one test replaces the
  // earlier value.
  testing::Test::RecordProperty(std::string(name) + "_skipped_flush_exact", std::to_string(skipped));
}

// Plain functions, because sweep takes a function pointer and a member function of operand_source
// would not fit.
uint32_t gen32(operand_source& s) { return s.f32(); }
uint64_t gen64(operand_source& s) { return s.f64(); }
uint32_t gen_int32(operand_source& s) {
  // The narrower draws use a width of 1 to 32 bits, so small magnitudes turn up far more often
  // than in uniform 32-bit values. The XOR complements part of the draws, which turns 5 into
  // 0xFFFFFFFA, or -6.
  return uint32_t(s.chance(2) ? s.bits(32) : s.bits(int(s.bits(5)) + 1)) ^
         (s.chance(2) ? 0xFFFFFFFFu : 0);
}

// Operand pairs for one operation. Each pair runs in four rounding modes with flush-to-zero on and
// off, so a full sweep visits 1,200,000 combinations.
constexpr int COUNT = 150000;

}  // namespace

TEST(SoftFloat32, ArithmeticMatchesHost) {
  // The template argument is spelled out because T cannot be deduced from a lambda passed as a
  // std::function.
  sweep<uint32_t>("addss", host_addss, [](uint32_t a, uint32_t b, fp_status_t& s) {
    return value(add_by_signs<f32_t>(a, b, 31, f32_add_magnitudes, f32_sub_magnitudes, s));
  }, 32, gen32, COUNT);
  // The adding and subtracting functions trade places here, which makes add_by_signs compute a -
  // b.
  sweep<uint32_t>("subss", host_subss, [](uint32_t a, uint32_t b, fp_status_t& s) {
    return value(add_by_signs<f32_t>(a, b, 31, f32_sub_magnitudes, f32_add_magnitudes, s));
  }, 32, gen32, COUNT);
  sweep<uint32_t>("mulss", host_mulss, [](uint32_t a, uint32_t b, fp_status_t& s) {
    return value(f32_mul(a, b, s));
  }, 32, gen32, COUNT);
  sweep<uint32_t>("divss", host_divss, [](uint32_t a, uint32_t b, fp_status_t& s) {
    return value(f32_div(a, b, s));
  }, 32, gen32, COUNT);
  // The one-operand operations still go through the two-operand interface; b is drawn and ignored
  // on both sides.
  sweep<uint32_t>("sqrtss", host_sqrtss, [](uint32_t a, uint32_t, fp_status_t& s) {
    return value(f32_sqrt(a, s));
  }, 32, gen32, COUNT);
}

TEST(SoftFloat32, RoundingAndConversionsMatchHost) {
  sweep<uint32_t>("roundss", host_roundss, [](uint32_t a, uint32_t, fp_status_t& s) {
    return value(f32_round_to_int(a, s));
  }, 32, gen32, COUNT);
  sweep<uint32_t>("cvtss2si", host_cvtss2si, [](uint32_t a, uint32_t, fp_status_t& s) {
    // The cast to uint32_t prevents sign extension into the 64-bit value: -1 has to compare as
    // 0xFFFFFFFF, which is what the host function returns.
    return value(uint32_t(f32_to_int32(a, s)));
  }, 0, gen32, COUNT);
  sweep<uint32_t>("cvttss2si", host_cvttss2si, [](uint32_t a, uint32_t, fp_status_t& s) {
    return value(uint32_t(f32_to_int32_round_to_zero(a, s)));
  }, 0, gen32, COUNT);
  // The width is that of the double result. Every nonzero float, denormals included, converts to a
  // normal double, so the flush-to-zero skip does not come into play.
  sweep<uint32_t>("cvtss2sd", host_cvtss2sd, [](uint32_t a, uint32_t, fp_status_t& s) {
    return value(f32_to_f64(a, s));
  }, 64, gen32, COUNT);
  // Every 32-bit integer fits a double's 53-bit significand, so the conversion needs no status.
  // The flags then stay zero, and the sweep requires the host to raise none in any rounding mode.
  sweep<uint32_t>("cvtsi2sd", host_cvtsi2sd, [](uint32_t a, uint32_t, fp_status_t&) {
    return value(int32_to_f64(int32_t(a)));
  }, 0, gen_int32, COUNT);
}

TEST(SoftFloat32, ComparesMatchHost) {
  // The order must match the indices of F32_COMPARE_PREDICATES: equal, less, less or equal,
  // unordered.
  static const struct {
    const char* name;
    host_result (*host)(uint32_t, uint32_t, uint32_t);
  } predicates[4] = {{"cmpeqss", host_cmpeqss},
                     {"cmpltss", host_cmpltss},
                     {"cmpless", host_cmpless},
                     {"cmpunordss", host_cmpunordss}};
  for (int p = 0; p < 4; ++p) {
    sweep<uint32_t>(predicates[p].name, predicates[p].host,
                    [p](uint32_t a, uint32_t b, fp_status_t& s) {
                      return value(F32_COMPARE_PREDICATES[p](a, b, s) ? 0xFFFFFFFFu : 0);
                    },
                    0, gen32, COUNT);
  }
  // COMISS raises invalid for any NaN, UCOMISS just for a signaling one. The relation is the same,
  // so the two sweeps differ in the flags they expect.
  sweep<uint32_t>("comiss", host_comiss, [](uint32_t a, uint32_t b, fp_status_t& s) {
    return comi(f32_compare(a, b, s));
  }, 0, gen32, COUNT);
  sweep<uint32_t>("ucomiss", host_ucomiss, [](uint32_t a, uint32_t b, fp_status_t& s) {
    return comi(f32_compare_quiet(a, b, s));
  }, 0, gen32, COUNT);
}

TEST(SoftFloat64, ArithmeticMatchesHost) {
  sweep<uint64_t>("addsd", host_addsd, [](uint64_t a, uint64_t b, fp_status_t& s) {
    return value(add_by_signs<f64_t>(a, b, 63, f64_add_magnitudes, f64_sub_magnitudes, s));
  }, 64, gen64, COUNT);
  sweep<uint64_t>("subsd", host_subsd, [](uint64_t a, uint64_t b, fp_status_t& s) {
    return value(add_by_signs<f64_t>(a, b, 63, f64_sub_magnitudes, f64_add_magnitudes, s));
  }, 64, gen64, COUNT);
  sweep<uint64_t>("mulsd", host_mulsd, [](uint64_t a, uint64_t b, fp_status_t& s) {
    return value(f64_mul(a, b, s));
  }, 64, gen64, COUNT);
  sweep<uint64_t>("divsd", host_divsd, [](uint64_t a, uint64_t b, fp_status_t& s) {
    return value(f64_div(a, b, s));
  }, 64, gen64, COUNT);
  sweep<uint64_t>("sqrtsd", host_sqrtsd, [](uint64_t a, uint64_t, fp_status_t& s) {
    return value(f64_sqrt(a, s));
  }, 64, gen64, COUNT);
}

TEST(SoftFloat64, RoundingAndConversionsMatchHost) {
  sweep<uint64_t>("roundsd", host_roundsd, [](uint64_t a, uint64_t, fp_status_t& s) {
    return value(f64_round_to_int(a, s));
  }, 64, gen64, COUNT);
  sweep<uint64_t>("cvtsd2si", host_cvtsd2si, [](uint64_t a, uint64_t, fp_status_t& s) {
    return value(uint32_t(f64_to_int32(a, s)));
  }, 0, gen64, COUNT);
  sweep<uint64_t>("cvttsd2si", host_cvttsd2si, [](uint64_t a, uint64_t, fp_status_t& s) {
    return value(uint32_t(f64_to_int32_round_to_zero(a, s)));
  }, 0, gen64, COUNT);
  // Operands are 64 bits wide but the result is a float, so tininess is judged in the 32-bit
  // format.
  sweep<uint64_t>("cvtsd2ss", host_cvtsd2ss, [](uint64_t a, uint64_t, fp_status_t& s) {
    return value(f64_to_f32(a, s));
  }, 32, gen64, COUNT);
}

TEST(SoftFloat64, ComparesMatchHost) {
  // The same index order as in the 32-bit test, here for F64_COMPARE_PREDICATES.
  static const struct {
    const char* name;
    host_result (*host)(uint64_t, uint64_t, uint32_t);
  } predicates[4] = {{"cmpeqsd", host_cmpeqsd},
                     {"cmpltsd", host_cmpltsd},
                     {"cmplesd", host_cmplesd},
                     {"cmpunordsd", host_cmpunordsd}};
  for (int p = 0; p < 4; ++p) {
    sweep<uint64_t>(predicates[p].name, predicates[p].host,
                    [p](uint64_t a, uint64_t b, fp_status_t& s) {
                      // The mask fills all 64 bits; the 32-bit constant of the float test would
                      // leave the upper half zero.
                      return value(F64_COMPARE_PREDICATES[p](a, b, s) ? ~uint64_t(0) : 0);
                    },
                    0, gen64, COUNT);
  }
  sweep<uint64_t>("comisd", host_comisd, [](uint64_t a, uint64_t b, fp_status_t& s) {
    return comi(f64_compare(a, b, s));
  }, 0, gen64, COUNT);
  sweep<uint64_t>("ucomisd", host_ucomisd, [](uint64_t a, uint64_t b, fp_status_t& s) {
    return comi(f64_compare_quiet(a, b, s));
  }, 0, gen64, COUNT);
}

// An exact tiny result under flush-to-zero (flushed, as the host does,
// with underflow and inexact), and the rounded-up flag.
TEST(SoftFloat32, EdgeCases) {
  fp_status_t s = status_from_mxcsr(0x9F80);  // FZ, all masked
  // Two operands of 2^-127 add up to 2^-126, the smallest normal number. The result is not tiny,
  // so nothing is flushed and only the denormal operands are reported.
  EXPECT_EQ(f32_add_magnitudes(0x00400000, 0x00400000, false, s), 0x00800000u);
  EXPECT_EQ(s.exception_flags, uint32_t(FP_EX_DENORMAL));
  s = status_from_mxcsr(0x9F80);
  EXPECT_EQ(f32_mul(0x20000000, 0x1F800000, s), 0u);  // 2^-63 * 2^-64, exact but tiny
  EXPECT_EQ(s.exception_flags, uint32_t(FP_EX_UNDERFLOW | FP_EX_INEXACT));
  s = status_from_mxcsr(0x1F80);
  // With underflow unmasked, tininess alone raises it. The same product, 2^-127, is now delivered
  // as an exact denormal with underflow but without inexact.
  s.exception_masks &= ~uint32_t(FP_EX_UNDERFLOW);
  EXPECT_EQ(f32_mul(0x20000000, 0x1F800000, s), 0x00400000u);
  EXPECT_EQ(s.exception_flags, uint32_t(FP_EX_UNDERFLOW));
  s = status_from_mxcsr(0x1F80);
  // A tie goes to the even neighbour: 3.5 rounds up to 4 and sets the rounded-up flag, while 2.5
  // below goes down to 2 and does not.
  EXPECT_EQ(f32_to_int32(0x40600000, s), 4);  // 3.5
  EXPECT_EQ(s.exception_flags, uint32_t(FP_EX_INEXACT | FP_FLAG_ROUNDED_UP));
  s = status_from_mxcsr(0x1F80);
  EXPECT_EQ(f32_to_int32(0x40200000, s), 2);  // 2.5
  EXPECT_EQ(s.exception_flags, uint32_t(FP_EX_INEXACT));
  s = status_from_mxcsr(0x7F80);  // round to zero
  // Twice the largest finite float overflows, and rounding toward zero delivers that largest float
  // instead of infinity.
  EXPECT_EQ(f32_mul(0x7F7FFFFF, 0x40000000, s), 0x7F7FFFFFu);
  EXPECT_EQ(s.exception_flags, uint32_t(FP_EX_OVERFLOW | FP_EX_INEXACT));
  s = status_from_mxcsr(0x5F80);  // round up
  // The operand is the bit pattern 1, the double 2^-1074. Rounding up lifts it to the smallest
  // float denormal, 2^-149, whose pattern is also 1.
  EXPECT_EQ(f64_to_f32(1, s), 1u);
  EXPECT_EQ(s.exception_flags,
            uint32_t(FP_EX_DENORMAL | FP_EX_UNDERFLOW | FP_EX_INEXACT | FP_FLAG_ROUNDED_UP));
}

// With overflow or underflow unmasked, inexact is that of the result with
// an unbounded exponent: set for a significand that had to be rounded, not
// for one that only the denormal range cuts short. The tiny result is
// still the rounded denormal.
TEST(SoftFloat32, UnmaskedOverflowAndUnderflow) {
  // Operands are 64 bits wide so that the multiplication and the narrowing share one function
  // pointer type; the lambdas below capture nothing and therefore convert to it.
  struct row {
    const char* what;
    uint32_t mxcsr;
    f32_t (*op)(uint64_t, uint64_t, fp_status_t&);
    uint64_t a, b;
    f32_t result;
    uint32_t flags;
  };
  auto mul = [](uint64_t a, uint64_t b, fp_status_t& s) { return f32_mul(f32_t(a), f32_t(b), s); };
  auto narrow = [](uint64_t a, uint64_t, fp_status_t& s) { return f64_to_f32(a, s); };
  // 0x1B80 unmasks overflow and 0x1780 unmasks underflow. 2^127 * 2 is exact with an unbounded
  // exponent, while (1 + 2^-23) * 3 needs a 25th significand bit and is inexact. Halving
  // 0x00800001 loses its last bit only to the denormal range, and the tie goes to the even
  // 0x00400000. In the last two rows 0x800001 has 24 significant bits and fits a float, whereas
  // 0x1000001 has 25 and does not.
  const row rows[] = {
      {"2^127 * 2", 0x1B80, mul, 0x7F000000, 0x40000000, 0x7F800000, FP_EX_OVERFLOW},
      {"2^127 (1 + 2^-23) * 3", 0x1B80, mul, 0x7F000001, 0x40400000, 0x7F800000, FP_EX_OVERFLOW | FP_EX_INEXACT},
      {"2^127 * 2, masked", 0x1F80, mul, 0x7F000000, 0x40000000, 0x7F800000, FP_EX_OVERFLOW | FP_EX_INEXACT},
      {"2^-126 (1 + 2^-23) / 2", 0x1780, mul, 0x00800001, 0x3F000000, 0x00400000, FP_EX_UNDERFLOW},
      {"2^-126 (1 + 2^-23) / 3", 0x1780, mul, 0x00800001, 0x3EAAAAAB, 0x002AAAAB,
       FP_EX_UNDERFLOW | FP_EX_INEXACT},
      {"2^-126 (1 + 2^-23) / 2, masked", 0x1F80, mul, 0x00800001, 0x3F000000, 0x00400000,
       FP_EX_UNDERFLOW | FP_EX_INEXACT},
      {"a denormal double of 24 bits", 0x1780, narrow, 0x0000000000800001, 0, 0, FP_EX_DENORMAL | FP_EX_UNDERFLOW},
      {"a denormal double of 25 bits", 0x1780, narrow, 0x0000000001000001, 0, 0,
       FP_EX_DENORMAL | FP_EX_UNDERFLOW | FP_EX_INEXACT},
  };
  for (const row& r : rows) {
    fp_status_t s = status_from_mxcsr(r.mxcsr);
    // Bits 7 to 12 of MXCSR are the masks, in the same order as the flags. This replaces the
    // all-masked setting made by status_from_mxcsr.
    s.exception_masks = (r.mxcsr >> 7) & 0x3F;
    EXPECT_EQ(r.op(r.a, r.b, s), r.result) << r.what;
    EXPECT_EQ(s.exception_flags & 0x3F, r.flags) << r.what;
  }
}

// Host floating point would bring the host's precision, rounding and flush
// modes into guest results: the engine is integer code.
TEST(SoftFloatEngine, UsesNoHostFloatingPoint) {
  std::filesystem::path dir = std::filesystem::path(TAMVU_SOURCE_DIR) / "src" / "fpu";
  // The path is fixed when the test is built, so a binary run where the tree is absent skips
  // instead of failing.
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no source tree at " << dir;
  // The cast matters because isalnum is undefined for a negative char, which a byte above 0x7F can
  // be.
  auto identifier = [](char c) { return std::isalnum((unsigned char)c) || c == '_'; };
  int files = 0;
  // Looks at the directory's direct entries whatever their extension, and at the whole text, so
  // either word in a comment or a string fails the test too.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string text = read_file(entry.path().string());
    ++files;
    for (const char* word : {"float", "double"}) {
      size_t n = std::strlen(word);
      for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        // Only whole words count: the name softfloat contains float but has a letter before it, so
        // it passes.
        bool whole = (at == 0 || !identifier(text[at - 1])) &&
                     (at + n == text.size() || !identifier(text[at + n]));
        EXPECT_FALSE(whole) << word << " in " << entry.path();
      }
    }
  }
  // An empty directory would otherwise pass without anything having been searched.
  EXPECT_GT(files, 0);
}

// The common case of the SIMD lanes (two normal operands, a normal result,
// rounding to nearest), falling back to the full operations where it
// declines, against the host like the full operations.
template <typename T>
engine_result common_case(T a, T b, int op, fp_status_t& s) {
  T z;
  uint32_t flags = 0;
  // op is 0 for add, 1 for subtract, 2 for multiply and 3 for divide. The fast functions return
  // false to decline, and z and flags are used only after they accept; in the other three rounding
  // modes they are not called at all.
  if (s.rounding_mode == ROUND_NEAREST_EVEN &&
      (op == 3   ? fp_div_nearest(a, b, z, flags)
       : op == 2 ? fp_mul_nearest(a, b, z, flags)
                 : fp_add_nearest(a, b, op == 1, z, flags))) {
    s.exception_flags |= flags;
    return value(z);
  }
  if (op == 3) {
    // Chosen at compile time, because the two divisions have separate names and operand types.
    if constexpr (sizeof(T) == 4)
      return value(f32_div(a, b, s));
    else
      return value(f64_div(a, b, s));
  }
  if (op == 2) return value(fp_multiply(a, b, s));
  // Subtraction is addition with b's sign inverted. For 3 - (-2) the inverted sign is positive
  // like a's, so the magnitudes are added.
  bool sa = fp_sign(a), sb = fp_sign(b) != (op == 1);
  return value(sa == sb ? fp_add_magnitudes(a, b, sa, s) : fp_sub_magnitudes(a, b, sa, s));
}

TEST(SoftFloat, CommonCaseMatchesHost) {
  // The positions in these four arrays are the op numbers that common_case decodes, so their order
  // must stay in step with it.
  const char* names32[] = {"addss", "subss", "mulss", "divss"};
  const char* names64[] = {"addsd", "subsd", "mulsd", "divsd"};
  host_result (*hosts32[])(uint32_t, uint32_t, uint32_t) = {host_addss, host_subss, host_mulss,
                                                            host_divss};
  host_result (*hosts64[])(uint64_t, uint64_t, uint32_t) = {host_addsd, host_subsd, host_mulsd,
                                                            host_divsd};
  for (int op = 0; op < 4; ++op) {
    // A third of the usual count, 50,000 pairs. The same host functions serve as the reference, so
    // an operand pair the fast path wrongly accepts shows up as a mismatch.
    sweep<uint32_t>(
        names32[op], hosts32[op],
        [op](uint32_t a, uint32_t b, fp_status_t& s) { return common_case<f32_t>(a, b, op, s); },
        32, gen32, COUNT / 3);
    sweep<uint64_t>(
        names64[op], hosts64[op],
        [op](uint64_t a, uint64_t b, fp_status_t& s) { return common_case<f64_t>(a, b, op, s); },
        64, gen64, COUNT / 3);
  }
}
