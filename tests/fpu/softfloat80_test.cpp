// The 80-bit operations and the partial remainder against the host's x87
// unit: the result, the six exception flags and C1 (or the condition
// codes), at precision control 32, 64 and 80 and every rounding mode,
// with unsupported encodings and pseudo-denormals among the operands.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fpu/fpu_trans.h"
#include "host_x87.h"
#include "operands.h"

namespace {

// The condition code bits at their positions in the x87 status word, so they can be compared with
// the host's sw() without shifting.
constexpr uint16_t C0 = 0x100, C1 = 0x200, C2 = 0x400, C3 = 0x4000;

// What an engine operation should leave in the registers and condition codes. With cc_mask zero,
// sweep() takes C1 from the engine's rounded-up flag instead; a nonzero cc_mask replaces that
// check altogether, so C1 is then compared only if the mask includes it.
struct expected {
  fx80_t st0;
  fx80_t st1;
  bool has_st1 = false;
  uint16_t cc = 0;       // condition bits the operation sets itself
  uint16_t cc_mask = 0;  // which of them to compare (C1 otherwise is "rounded up")
  bool compare_st0 = true;
};

expected one(fx80_t a) { return {a, {}, false, 0, 0, true}; }

expected two(fx80_t st0, fx80_t st1) {
  expected e = one(st0);
  e.st1 = st1;
  e.has_st1 = true;
  return e;
}

// An operand out of range: C2 set, the operand and the flags left alone.
expected out_of_range(fx80_t a) {
  // The nonzero mask narrows the condition code check to C2, so C1 is not compared for an operand
  // that was never reduced.
  expected e = one(a);
  e.cc = C2;
  e.cc_mask = C2;
  return e;
}

// The operation is a template argument, so each instantiation is a plain function that converts to
// engine_fn without a capturing lambda.
template <fx80_t (*op)(fx80_t, fx80_t, fp_status_t&)>
expected binary(fx80_t a, fx80_t b, fp_status_t& s) {
  return one(op(a, b, s));
}

// Drops the second operand so that one-operand instructions fit the same signature; the host side
// is still handed both.
template <fx80_t (*op)(fx80_t, fp_status_t&)>
expected unary(fx80_t a, fx80_t, fp_status_t& s) {
  return one(op(a, s));
}

using engine_fn = std::function<expected(fx80_t, fx80_t, fp_status_t&)>;
using host_fn = x87_image (*)(fx80_t, fx80_t, uint16_t);
using generator = std::function<std::pair<fx80_t, fx80_t>(operand_source&)>;

std::pair<fx80_t, fx80_t> any_pair(operand_source& src) {
  fx80_t a = src.fx80();
  return {a, src.chance(3) ? src.near(a) : src.fx80()};
}

// One or two register values, as the failure messages show them.
std::string registers(fx80_t st0, bool has_st1, fx80_t st1) {
  return has_st1 ? hex80(st0) + " " + hex80(st1) : hex80(st0);
}

// Precision control values in place in bits 8 and 9 of the control word: 24-, 53- and 64-bit
// significands. The remaining pattern, 0x100, is reserved.
constexpr uint16_t PRECISIONS[3] = {0x000, 0x200, 0x300};

// Runs every generated pair through the engine and the host under twelve control words, three
// precisions by four rounding modes. A set bit in masks masks that exception; a cleared one lets
// the unmasked response be compared. Both sides start from the same control word, so a difference
// comes from the operation itself.
void sweep(const char* name, host_fn host, engine_fn engine, int count,
           generator gen = any_pair, uint16_t masks = 0x3F) {
  uint64_t seed = sweep_seed();
  operand_source src(seed);
  int mismatches = 0;
  for (int i = 0; i < count; ++i) {
    auto [a, b] = gen(src);
    for (uint16_t pc : PRECISIONS) {
      for (uint16_t rc = 0; rc < 4; ++rc) {
        // The rounding mode goes in bits 10 and 11. With all exceptions masked, 80-bit precision
        // and rc 0 this is 0x40 | 0x3F | 0x300 = 0x37F, the x87 default.
        uint16_t cw = uint16_t(0x40 | masks | pc | (rc << 10));
        fp_status_t s = status_from_cw(cw);
        expected e = engine(a, b, s);
        x87_image h = host(a, b, cw);
        uint16_t cc = (s.exception_flags & FP_FLAG_ROUNDED_UP) ? C1 : 0;
        uint16_t cc_mask = C1;
        // The operation defines condition bits of its own, so they take the place of the rounding
        // direction in C1.
        if (e.cc_mask) {
          cc = e.cc;
          cc_mask = e.cc_mask;
        }
        bool ok = (h.sw() & 0x3F) == (s.exception_flags & 0x3F) && (h.sw() & cc_mask) == cc &&
                  (!e.compare_st0 || same(h.st(0), e.st0)) &&
                  (!e.has_st1 || same(h.st(1), e.st1));
        // Every mismatch is counted but only the first ten are printed, so a broken operation does
        // not flood the log; the final expectation still reports the total.
        if (!ok && ++mismatches <= 10)
          ADD_FAILURE() << name << " seed 0x" << std::hex << seed << " a=" << hex80(a)
                        << " b=" << hex80(b) << " cw=0x" << cw << ": engine " << registers(e.st0, e.has_st1, e.st1) << " flags 0x"
                        << (s.exception_flags & 0x3F) << " cc 0x" << cc << ", host "
                        << registers(h.st(0), e.has_st1, h.st(1)) << " sw 0x" << h.sw();
      }
    }
  }
  EXPECT_EQ(mismatches, 0) << name << " (seed 0x" << std::hex << seed << ")";
}

// The counterpart of sweep() for instructions that store to memory: the host writes its result
// through the T& and the engine returns its own. Single and double results use uint32_t and
// uint64_t bit patterns, so signed zeros and NaN payloads must agree as well, which a
// floating-point comparison would not check.
template <typename T>
void sweep_store(const char* name, x87_image (*host)(fx80_t, uint16_t, T&),
                 std::function<T(fx80_t, fp_status_t&)> engine, int count) {
  uint64_t seed = sweep_seed();
  operand_source src(seed);
  int mismatches = 0;
  for (int i = 0; i < count; ++i) {
    fx80_t a = src.fx80();
    // Half the operands get a biased exponent from 0x3FFF to 0x403E, which for normal values means
    // magnitudes from 1 to just under 2^64. That crosses the limits of the 16-, 32- and 64-bit
    // integers, which exponents from the whole range would seldom hit.
    if (src.chance(2)) a.exp = uint16_t((a.exp & 0x8000) | (0x3FFF + src.bits(6)));
    for (uint16_t pc : PRECISIONS) {
      for (uint16_t rc = 0; rc < 4; ++rc) {
        uint16_t cw = uint16_t(0x7F | pc | (rc << 10));
        fp_status_t s = status_from_cw(cw);
        T e = engine(a, s);
        T h{};
        x87_image image = host(a, cw, h);
        uint16_t c1 = (s.exception_flags & FP_FLAG_ROUNDED_UP) ? C1 : 0;
        if (e != h || (image.sw() & 0x3F) != (s.exception_flags & 0x3F) ||
            (image.sw() & C1) != c1) {
          if (++mismatches <= 10)
            ADD_FAILURE() << name << " seed 0x" << std::hex << seed << " a=" << hex80(a)
                          << " cw=0x" << cw << ": engine 0x" << uint64_t(e) << " flags 0x"
                          << s.exception_flags << ", host 0x" << uint64_t(h) << " sw 0x"
                          << image.sw();
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0) << name << " (seed 0x" << std::hex << seed << ")";
}

// Operands per sweep; at twelve control words each, 40000 of them make 480000 comparisons.
constexpr int COUNT = 40000;

// Maps a relation to the codes FCOM sets: less is C0, equal is C3, greater is none, and unordered
// is C0, C2 and C3 together, 0x4500. C1 is in the mask, so it must be clear. There is no register
// result, so st0 stays zero here and must be left out of the comparison.
expected relation(fp_relation r) {
  expected e{};
  e.compare_st0 = false;
  e.cc_mask = C0 | C1 | C2 | C3;
  e.cc = r == fp_less ? C0 : r == fp_equal ? C3 : r == fp_greater ? 0 : C0 | C2 | C3;
  return e;
}

}  // namespace

TEST(SoftFloat80, ArithmeticMatchesHost) {
  sweep("fadd", host_fadd, binary<fx80_add>, COUNT);
  sweep("fsub", host_fsub, binary<fx80_sub>, COUNT);
  sweep("fmul", host_fmul, binary<fx80_mul>, COUNT);
  sweep("fdiv", host_fdiv, binary<fx80_div>, COUNT);
  sweep("fsqrt", host_fsqrt, unary<fx80_sqrt>, COUNT);
}

// The common case that the handlers take first (two normal operands, a
// normal result, rounding to nearest), falling back to the full operation
// where it declines, against the host like the full operations; the pairs
// lean towards normal operands a few places apart, where it applies.
template <int op>
expected common_case(fx80_t a, fx80_t b, fp_status_t& s) {
  // The other rounding modes go straight to the full operation below.
  if (s.rounding_mode == ROUND_NEAREST_EVEN) {
    // The mask covers the significand bits below the chosen precision: none at 80, the low 11 at
    // 64 (64 - 53), and the low 40 at 32 (64 - 24).
    uint64_t mask = s.rounding_precision == 80   ? 0
                    : s.rounding_precision == 64 ? 0x7FF
                                                 : 0xFFFFFFFFFFull;
    fx80_result_t r =
        op == 2 ? fx80_mul_nearest(a, b, mask) : fx80_add_nearest(a, b, op == 1, mask);
    // A declined result is discarded before it touches s, so the full operation starts from a
    // clean record. Otherwise r.flags has to bring the rounded-up flag along with the exceptions,
    // because sweep() reads C1 from s.
    if (r.flags != FX80_DECLINED) {
      s.exception_flags |= r.flags;
      return one({r.fraction, uint16_t(r.exp)});
    }
  }
  return one(op == 2 ? fx80_mul(a, b, s) : op == 1 ? fx80_sub(a, b, s) : fx80_add(a, b, s));
}

std::pair<fx80_t, fx80_t> mostly_normal_pair(operand_source& src) {
  auto [a, b] = any_pair(src);
  // Three pairs in four are forced normal. The exponent of a then lies within -128 to +127 of
  // 0x3FFF and that of b within -64 to +63 of a's, so in additions the significands range from
  // fully overlapping to almost or wholly apart.
  if (!src.chance(4)) {
    a.fraction |= 0x8000000000000000ull;
    b.fraction |= 0x8000000000000000ull;
    a.exp = uint16_t((a.exp & 0x8000) | (0x3FFF + int(src.bits(8)) - 128));
    b.exp = uint16_t((b.exp & 0x8000) | ((a.exp & 0x7FFF) + int(src.bits(7)) - 64));
  }
  return {a, b};
}

TEST(SoftFloat80, CommonCaseMatchesHost) {
  sweep("fadd", host_fadd, common_case<0>, COUNT, mostly_normal_pair);
  sweep("fsub", host_fsub, common_case<1>, COUNT, mostly_normal_pair);
  sweep("fmul", host_fmul, common_case<2>, COUNT, mostly_normal_pair);
}

// Unmasked overflow and underflow leave the result in the register with
// its exponent re-biased by 0x6000, or zero or infinity when even that
// cannot bring it into range.
TEST(SoftFloat80, UnmaskedOverflowAndUnderflowRebias) {
  auto extreme = [](operand_source& src) {
    fx80_t a = src.fx80(), b = src.fx80();
    a.fraction |= 0x8000000000000000ull;
    b.fraction |= 0x8000000000000000ull;
    // For products, the big case puts a at exponents 0x6FF1 to 0x7FF0 and b at 0x4000 to 0x4FFF,
    // so results fall on both sides of the overflow limit. The other case pairs 1 to 0x1000 with
    // 0x3000 to 0x3FFF, which straddles the underflow limit.
    bool big = src.chance(2);
    a.exp = uint16_t((a.exp & 0x8000) | (big ? 0x7FF0 - src.bits(12) : 1 + src.bits(12)));
    b.exp = uint16_t((b.exp & 0x8000) | (big ? 0x4000 + src.bits(12) : 0x3FFF - src.bits(12)));
    return std::pair{a, b};
  };
  // Mask bits share the positions of the exception flags, so clearing these two unmasks overflow
  // and underflow and leaves the other four masked.
  uint16_t masks = 0x3F & ~(FP_EX_OVERFLOW | FP_EX_UNDERFLOW);
  sweep("fmul", host_fmul, binary<fx80_mul>, COUNT / 4, extreme, masks);
  sweep("fdiv", host_fdiv, binary<fx80_div>, COUNT / 4, extreme, masks);
  // Exponents from 0 to 63 with a close second operand: cancellation takes the sum or difference
  // below the normal range.
  auto tiny_pair = [](operand_source& src) {
    fx80_t a = src.fx80();
    a.exp = uint16_t((a.exp & 0x8000) | src.bits(6));
    return std::pair{a, src.near(a)};
  };
  sweep("fadd", host_fadd, binary<fx80_add>, COUNT / 4, tiny_pair, masks);
  sweep("fsub", host_fsub, binary<fx80_sub>, COUNT / 4, tiny_pair, masks);
  auto scale_extreme = [](operand_source& src) {
    fx80_t a = src.fx80();
    a.fraction |= 0x8000000000000000ull;
    a.exp = uint16_t((a.exp & 0x8000) | (src.chance(2) ? 0x7FF0 - src.bits(10) : 1 + src.bits(10)));
    // The usual scale is an integer from -2048 to 2047, enough to cross the near edge of the
    // exponent range. One in four is replaced by up to 24 bits of either sign, which can exceed
    // even the re-biased range and so reaches the zero and infinity results.
    fx80_t b = int32_to_fx80(int32_t(src.bits(12)) - 2048);
    if (src.chance(4)) b = int32_to_fx80(int32_t(src.bits(24)) * (src.chance(2) ? -1 : 1));
    return std::pair{a, b};
  };
  sweep("fscale", host_fscale, binary<fx80_scale>, COUNT / 4, scale_extreme, masks);

  // Results at the edges of what the re-bias can bring into range.
  for (int target : {-0x6000 - 64, -0x6000, -0x6000 + 1, 0x7FFE + 0x6000, 0x7FFE + 0x6001}) {
    for (uint64_t f : {0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull}) {
      for (uint16_t rc = 0; rc < 4; ++rc) {
        // The exponent of a is 0x3FFF, so scaling by target - 0x3FFF gives a result with biased
        // exponent target. A target of 0x7FFE + 0x6000 re-biases to 0x7FFE, the largest finite
        // exponent, and one more gives 0x7FFF, out of reach. At the low end, -0x6000 + 1 re-biases
        // to 1, the smallest normal exponent, and -0x6000 to 0.
        fx80_t a = pack_fx80(false, 0x3FFF, f), b = int32_to_fx80(target - 0x3FFF);
        uint16_t cw = uint16_t(0x40 | masks | 0x300 | (rc << 10));
        fp_status_t s = status_from_cw(cw);
        fx80_t e = fx80_scale(a, b, s);
        x87_image h = host_fscale(a, b, cw);
        // 0x23F takes in the six exception flags and bit 0x200, which is C1 in the host's status
        // word.
        EXPECT_TRUE(same(e, h.st(0)) && (h.sw() & 0x23F) == (s.exception_flags & 0x23F))
            << "exponent " << target << " rc " << rc << ": engine " << hex80(e) << " flags 0x"
            << std::hex << s.exception_flags << ", host " << hex80(h.st(0)) << " sw 0x" << h.sw();
      }
    }
  }
}

TEST(SoftFloat80, RoundScaleExtractMatchHost) {
  sweep("frndint", host_frndint, unary<fx80_round_to_int>, COUNT);
  sweep("fxtract", host_fxtract, [](fx80_t a, fx80_t, fp_status_t& s) {
    // The call replaces a with its significand and returns the exponent, so it has to run before a
    // is read for the result. FXTRACT leaves the significand in ST0 and the exponent in ST1.
    fx80_t exp = fx80_extract(a, s);
    return two(a, exp);
  }, COUNT);
  auto scale_pair = [](operand_source& src) {
    fx80_t a = src.fx80(), b = src.fx80();
    // Half the scales get exponents 0x3FFE to 0x400D, magnitudes from 0.5 to below 2^15 when
    // normal. These carry fraction bits, which FSCALE truncates: a scale of 0.5 counts as 0.
    if (src.chance(2)) b.exp = uint16_t((b.exp & 0x8000) | (0x3FFE + src.bits(4)));
    return std::pair{a, b};
  };
  sweep("fscale", host_fscale, binary<fx80_scale>, COUNT, scale_pair);
}

TEST(SoftFloat80, ComparesMatchHost) {
  sweep("fcom", host_fcom,
        [](fx80_t a, fx80_t b, fp_status_t& s) { return relation(fx80_compare(a, b, s)); }, COUNT);
  // FUCOM differs from FCOM in the flags: a quiet NaN gives the same unordered codes but raises no
  // invalid exception.
  sweep("fucom", host_fucom, [](fx80_t a, fx80_t b, fp_status_t& s) {
    return relation(fx80_compare_quiet(a, b, s));
  }, COUNT);
}

TEST(SoftFloat80, ConversionsMatchHost) {
  // T is spelled out because it cannot be deduced from a function pointer passed as a
  // std::function. The fist forms round by the control word, while the fisttp forms truncate in
  // every rounding mode.
  sweep_store<int16_t>("fist16", host_fist16, fx80_to_int16, COUNT);
  sweep_store<int32_t>("fist32", host_fist32, fx80_to_int32, COUNT);
  sweep_store<int64_t>("fist64", host_fist64, fx80_to_int64, COUNT);
  sweep_store<int16_t>("fisttp16", host_fisttp16, fx80_to_int16_round_to_zero, COUNT);
  sweep_store<int32_t>("fisttp32", host_fisttp32, fx80_to_int32_round_to_zero, COUNT);
  sweep_store<int64_t>("fisttp64", host_fisttp64, fx80_to_int64_round_to_zero, COUNT);
  sweep_store<uint32_t>("fst32", host_fst32, fx80_to_f32, COUNT);
  sweep_store<uint64_t>("fst64", host_fst64, fx80_to_f64, COUNT);

  uint64_t seed = sweep_seed();
  operand_source src(seed);
  for (int i = 0; i < COUNT; ++i) {
    // Widening to 80 bits is exact, so a single control word is enough for the loads. The engine's
    // flags are compared unmasked, so a stray rounded-up flag would fail the test too.
    fp_status_t s = status_from_cw(0x37F);
    f32_t a32 = src.f32();
    fx80_t e = f32_to_fx80(a32, s);
    x87_image h = host_fld32(a32, 0x37F);
    ASSERT_TRUE(same(e, h.st(0)) && (h.sw() & 0x3F) == s.exception_flags)
        << "fld32 0x" << std::hex << a32 << " seed 0x" << seed;
    s = status_from_cw(0x37F);
    f64_t a64 = src.f64();
    e = f64_to_fx80(a64, s);
    h = host_fld64(a64, 0x37F);
    ASSERT_TRUE(same(e, h.st(0)) && (h.sw() & 0x3F) == s.exception_flags)
        << "fld64 0x" << std::hex << a64 << " seed 0x" << seed;
    // Picking a width of 1 to 64 bits first spreads the magnitudes over all sizes; plain 64-bit
    // values would nearly all be huge.
    int64_t i64 = int64_t(src.bits(int(src.bits(6)) + 1)) * (src.chance(2) ? -1 : 1);
    ASSERT_TRUE(same(int64_to_fx80(i64), host_fild64(i64, 0x37F).st(0))) << i64;
    int32_t i32 = int32_t(i64);
    ASSERT_TRUE(same(int32_to_fx80(i32), host_fild32(i32, 0x37F).st(0))) << i32;
  }
}

// FPREM and FPREM1: remainder, flags, C2 and clear quotient bits for a
// partial reduction, the low quotient bits for a complete one.
TEST(SoftFloat80, PartialRemainderMatchesHost) {
  auto remainder_pair = [](operand_source& src) {
    fx80_t a = src.fx80(), b = src.fx80();
    if (src.chance(4) == false) {
      // In three pairs of four the exponent of a exceeds that of b by -20 to 235. That covers a
      // dividend already smaller than the divisor, reductions that finish in one step (a
      // difference below 64) and partial ones. The clamp keeps the exponent within its 15 bits, so
      // the sign bit is not disturbed.
      int diff = int(src.bits(8)) - 20;
      b.exp = uint16_t((b.exp & 0x8000) | std::clamp(int(a.exp & 0x7FFF) - diff, 0, 0x7FFF));
    }
    return std::pair{a, b};
  };
  // The selector is the rounding of the quotient: toward zero gives FPREM, to nearest even FPREM1.
  for (uint32_t selector : {uint32_t(ROUND_TO_ZERO), uint32_t(ROUND_NEAREST_EVEN)}) {
    engine_fn engine = [selector](fx80_t a, fx80_t b, fp_status_t& s) {
      uint64_t q;
      fx80_t r;
      int code = fx80_remainder(a, b, selector, q, r, s);
      expected e = one(r);
      // Code 1 is a partial reduction: C2 set and the quotient bits clear. Code 0 is a complete
      // one.
      if (code == 1) {
        e.cc = C2;
        e.cc_mask = C0 | C1 | C2 | C3;
      } else if (code == 0) {
        // The hardware puts quotient bit 0 in C1 and bit 1 in C3.
        e.cc = uint16_t(((q & 4) ? C0 : 0) | ((q & 2) ? C3 : 0) | ((q & 1) ? C1 : 0));
        // With q = 5, bits 2 and 0 are set and bit 1 is clear, so C0 and C1 are expected without
        // C3: 0x300.
        e.cc_mask = C0 | C1 | C2 | C3;
      } else {
        // No quotient to report: cc is still zero, so this only requires C2 to be clear.
        e.cc_mask = C2;
      }
      return e;
    };
    sweep(selector == ROUND_TO_ZERO ? "fprem" : "fprem1",
          selector == ROUND_TO_ZERO ? host_fprem : host_fprem1, engine, COUNT, remainder_pair);
  }
}

TEST(SoftFloat80, EdgeCases) {
  fp_status_t s = status_from_cw(0x037F);
  // Exponent 0x400E scales by 2^15, so the top 16 bits of the significand are the integer part,
  // 0x9C40 = 40000. That is above 32767, and the masked invalid response is INT16_MIN.
  EXPECT_EQ(fx80_to_int16(pack_fx80(false, 0x400E, 0x9C40800000000000ull), s), INT16_MIN);
  EXPECT_EQ(s.exception_flags, uint32_t(FP_EX_INVALID));  // 40000.5: no inexact
  s = status_from_cw(0x037F);
  s.exception_flags = FP_EX_DENORMAL;
  fx80_to_int16(pack_fx80(false, 0x400E, 0x9C40000000000000ull), s);
  EXPECT_EQ(s.exception_flags, uint32_t(FP_EX_INVALID));  // earlier flags dropped too
  s = status_from_cw(0x007F);                             // precision 32
  // Adding zero must still round to the precision in force: 1 + 2^-63 does not fit in 24 bits and
  // becomes 1, inexact.
  fx80_t r = fx80_add(pack_fx80(false, 0x3FFF, 0x8000000000000001ull), pack_fx80(false, 0, 0), s);
  EXPECT_TRUE(same(r, FX80_DEFAULT_NAN) == false && r.fraction == 0x8000000000000000ull);
  EXPECT_EQ(s.exception_flags, uint32_t(FP_EX_INEXACT));
  // An underflow raised earlier in the same record (by a 128-bit
  // intermediate, say) does not re-bias a result that is itself normal.
  s = status_from_cw(0x037F & ~FP_EX_UNDERFLOW);
  s.exception_flags = FP_EX_UNDERFLOW;
  r = round_pack_fx80(80, false, 0x3FFF, 0x8000000000000000ull, 0, s);
  EXPECT_TRUE(r.exp == 0x3FFF && r.fraction == 0x8000000000000000ull);
  // An exact tiny result with underflow unmasked: underflow, re-biased.
  s = status_from_cw(0x037F & ~FP_EX_UNDERFLOW);
  // The product's exponent is 1 + 0x3FFE - 0x3FFF = 0, one below the normal range, and the re-bias
  // makes it 0x6000. Unmasked underflow needs only a tiny result; masked, it would also have to be
  // inexact.
  r = fx80_mul(pack_fx80(false, 1, 0x8000000000000000ull), pack_fx80(false, 0x3FFE, 0x8000000000000000ull), s);
  EXPECT_TRUE(r.exp == 0x6000 && r.fraction == 0x8000000000000000ull) << std::hex << r.exp;
  EXPECT_EQ(s.exception_flags, uint32_t(FP_EX_UNDERFLOW));
  // An all-ones exponent with a nonzero fraction is a NaN even without the integer bit, and a zero
  // exponent is a denormal even with it.
  EXPECT_EQ(fx80_class(pack_fx80(false, 0x7FFF, 0x4000000000000000ull)), fp_nan);
  EXPECT_EQ(fx80_class(pack_fx80(true, 0, 0x8000000000000000ull)), fp_denormal);
  EXPECT_EQ(fx80_class(pack_fx80(true, 0x7FFF, 0x8000000000000000ull)), fp_negative_inf);
  // Two quiet NaNs with equal fractions: the positive one.
  s = status_from_cw(0x037F);
  fx80_t n1 = pack_fx80(true, 0x7FFF, 0xC000000000000001ull);
  fx80_t n2 = pack_fx80(false, 0x7FFF, 0xC000000000000001ull);
  // Both orders are tried, because the choice must not depend on which operand comes first.
  EXPECT_EQ(propagate_nan_fx80(n1, n2, s).exp, 0x7FFF);
  EXPECT_EQ(propagate_nan_fx80(n2, n1, s).exp, 0x7FFF);
}

// The transcendental instructions on special operands: where the result is
// a NaN, an infinity or a zero it must be the host's bit for bit, with the
// same flags; elsewhere the invalid, denormal and divide-by-zero flags must
// agree (the values themselves are checked against MPFR).
TEST(SoftFloat80, TranscendentalSpecialOperandsMatchHost) {
  // Each of the 15 values is used as either operand and with either sign: 15 x 15 x 4 = 900 pairs
  // per instruction.
  const fx80_t specials[] = {
      pack_fx80(false, 0, 0),
      pack_fx80(false, 0, 1),
      pack_fx80(false, 0, 0x0000123456789ABCull),
      pack_fx80(false, 0, 0x8000000000000000ull),  // pseudo-denormal
      FX80_ONE,
      pack_fx80(false, 0x4000, 0x8000000000000000ull),
      pack_fx80(false, 0x3FFE, 0x8000000000000000ull),
      pack_fx80(false, 0x3FFE, 0xC90FDAA22168C235ull),
      pack_fx80(false, 0x7FFF, 0x8000000000000000ull),
      pack_fx80(false, 0x7FFF, 0xC000000000000001ull),  // quiet NaN
      pack_fx80(false, 0x7FFF, 0x8000000000000001ull),  // signalling NaN
      pack_fx80(false, 0x3FFF, 0x4000000000000000ull),  // unnormal
      pack_fx80(false, 0x7FFF, 0),                      // pseudo-infinity
      pack_fx80(false, 0x403E, 0x8000000000000000ull),  // 2^63
      pack_fx80(false, 0x3F00, 0xA000000000000000ull),  // tiny
  };
  struct op {
    const char* name;
    host_fn host;
    engine_fn engine;
  };
  const op ops[] = {
      {"fpatan", host_fpatan, binary<fx80_atan>},
      {"fyl2x", host_fyl2x, binary<fx80_ylog2x>},
      {"fyl2xp1", host_fyl2xp1, binary<fx80_ylog2xp1>},
      {"f2xm1", host_f2xm1, unary<fx80_exp2_minus_1>},
      {"fsin", host_fsin, [](fx80_t a, fx80_t, fp_status_t& s) {
         fx80_t r = a;
         // A negative return means the operand is out of range, as 2^63 is. FSIN then leaves the
         // flags as they were, so the record from before the call is put back.
         fp_status_t before = s;
         if (fx80_sincos(a, &r, nullptr, s) < 0) {
           s = before;
           return out_of_range(a);
         }
         return one(r);
       }},
      {"fptan", host_fptan, [](fx80_t a, fx80_t, fp_status_t& s) {
         fx80_t t = a;
         fp_status_t before = s;
         if (fx80_tan(t, s) < 0) {
           s = before;
           return out_of_range(a);
         }
         // FPTAN pushes 1.0 above the tangent, so ST0 is normally 1 and ST1 the tangent. For a
         // NaN, unsupported or infinite operand the NaN is expected in both registers.
         if (fx80_is_nan(t) && (fx80_is_nan(a) || fx80_is_unsupported(a) ||
                                fx80_exp(a) == 0x7FFF))
           return two(t, t);
         return two(FX80_ONE, t);
       }},
  };
  int mismatches = 0;
  auto special = [](fx80_t a) {
    fp_class c = fx80_class(a);
    return c == fp_nan || c == fp_zero || c == fp_positive_inf || c == fp_negative_inf;
  };
  for (const op& o : ops) {
    for (fx80_t a0 : specials) {
      for (fx80_t b0 : specials) {
        for (int signs = 0; signs < 4; ++signs) {
          fx80_t a = a0, b = b0;
          if (signs & 1) a.exp ^= 0x8000;
          if (signs & 2) b.exp ^= 0x8000;
          uint16_t cw = 0x37F;
          fp_status_t s = status_from_cw(cw);
          expected e = o.engine(a, b, s);
          x87_image h = o.host(a, b, cw);
          // One special result on either side is enough to demand equality, so a NaN from the
          // engine against a finite host value is caught.
          bool exact = special(e.st0) || special(h.st(0));
          uint32_t flag_mask = exact ? 0x3F : FP_EX_INVALID | FP_EX_DENORMAL | FP_EX_DIVIDE_BY_ZERO;
          // Unlike sweep(), this compares condition codes only where the operation set a mask, so
          // the rounding direction in C1 is not checked.
          bool ok = (h.sw() & flag_mask) == (s.exception_flags & flag_mask) &&
                    (!e.cc_mask || (h.sw() & e.cc_mask) == e.cc) &&
                    (!exact || same(h.st(0), e.st0)) &&
                    (!exact || !e.has_st1 || same(h.st(1), e.st1));
          if (!ok && ++mismatches <= 20)
            ADD_FAILURE() << o.name << " a=" << hex80(a) << " b=" << hex80(b) << ": engine "
                          << registers(e.st0, e.has_st1, e.st1) << " flags 0x"
                          << std::hex << (s.exception_flags & 0x3F) << ", host "
                          << registers(h.st(0), e.has_st1, h.st(1)) << " sw 0x" << h.sw();
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Quotients y/x beyond the exponent range: the result is pi/2 or pi minus
// a vanishing amount, or the tiny quotient itself. Only the last
// underflows, and no operand is a denormal. Rounding to nearest and toward
// zero only: the result's sign is applied after rounding.
TEST(SoftFloat80, ArctangentOfExtremeRatiosMatchesHost) {
  // In the first two cases y/x is about 2^23333 (0x6DE4 - 0x12BF), giving pi/2 in magnitude; in
  // the third x is negative and y/x vanishes, giving pi in magnitude. The last two have a positive
  // x and return the quotient: about 2^-16430, a denormal, and about 2^-16450, below the smallest
  // denormal, 2^-16445.
  const struct {
    fx80_t x, y;
  } cases[] = {
      {pack_fx80(false, 0x12BF, 0xA544D6491EBCDA4Cull), pack_fx80(true, 0x6DE4, 0xBF6B73CF73D17688ull)},
      {pack_fx80(true, 0x12BF, 0xA544D6491EBCDA4Cull), pack_fx80(false, 0x6DE4, 0xBF6B73CF73D17688ull)},
      {pack_fx80(true, 0x7A10, 0x9739D6F81DC7499Cull), pack_fx80(true, 0x0305, 0xB4785238EAD542C8ull)},
      {pack_fx80(false, 0x5B66, 0xE8D4D57A5DCBE284ull), pack_fx80(false, 0x1B38, 0x8000000000000003ull)},
      {pack_fx80(false, 0x4408, 0xD94BEDE299849AECull), pack_fx80(true, 0x03C6, 0xEE855CCA582B4C11ull)},
  };
  for (const auto& c : cases) {
    for (uint16_t rc : {ROUND_NEAREST_EVEN, ROUND_TO_ZERO}) {
      uint16_t cw = uint16_t(0x37F | (rc << 10));
      fp_status_t s = status_from_cw(cw);
      fx80_t e = fx80_atan(c.x, c.y, s);
      x87_image h = host_fpatan(c.x, c.y, cw);
      bool c1 = (s.exception_flags & FP_FLAG_ROUNDED_UP) != 0;
      EXPECT_TRUE(same(e, h.st(0)) && (s.exception_flags & 0x3F) == (h.sw() & 0x3F) &&
                  c1 == ((h.sw() & C1) != 0))
          << "x=" << hex80(c.x) << " y=" << hex80(c.y) << " cw=0x" << std::hex << cw
          << ": engine " << hex80(e) << " flags 0x" << (s.exception_flags & 0x3F) << ", host "
          << hex80(h.st(0)) << " sw 0x" << h.sw();
    }
  }
}
