// Throughput of the floating-point engine's common paths: normal operands,
// round to nearest, as the x87 and SSE handlers call it.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "fpu/fpu_trans.h"

namespace {

// Times one engine operation per iteration on operands computed beforehand. Each benchmark fills
// two vectors from a seeded generator, and run_binary walks them in step, handing each pair and a
// fresh status to the operation. BENCH_BINARY ties a type, a generator and an expression into a
// registered benchmark. N must stay a power of two, because the index wraps with a mask: (1023 +
// 1) & 1023 is 0.
constexpr size_t N = 1024;

fp_status_t status() {
  fp_status_t s{};
  s.rounding_precision = 80;
  s.exception_masks = 0x3F;
  s.nan_mode = NAN_MODE_FIRST_OPERAND;
  return s;
}

// The seed is the same on each call, so runs are repeatable and two calls with the same make
// return equal vectors.
template <typename T>
std::vector<T> operands(T (*make)(std::mt19937_64&)) {
  std::mt19937_64 rng(42);
  std::vector<T> v(N);
  for (T& x : v) x = make(rng);
  return v;
}

// Adding less than 2^24 to 0x3F000000 (0.5) ends at 0x3FFFFFFF, so magnitudes lie in [0.5, 2).
f32_t normal32(std::mt19937_64& r) { return uint32_t(0x3F000000 + (r() % 0x01000000)) ^ (uint32_t(r() & 1) << 31); }
f64_t normal64(std::mt19937_64& r) { return (0x3FE0000000000000ull + (r() % (1ull << 53))) ^ ((r() & 1) << 63); }
// Exponents 0x3FFE to 0x4000 give magnitudes in [0.5, 4). The OR sets the explicit integer bit,
// without which these would not be normal numbers.
fx80_t normal80(std::mt19937_64& r) {
  return pack_fx80(r() & 1, 0x3FFE + int(r() % 3), r() | 0x8000000000000000ull);
}
// For square root and logarithm, where a negative operand would be an invalid operation.
fx80_t positive80(std::mt19937_64& r) { return pack_fx80(false, 0x3FFE + int(r() % 3), r() | 0x8000000000000000ull); }
// Exponents 0x3FF0 to 0x3FFD keep magnitudes below 0.5, inside F2XM1's domain of -1 to 1.
fx80_t fraction80(std::mt19937_64& r) { return pack_fx80(r() & 1, 0x3FF0 + int(r() % 14), r() | 0x8000000000000000ull); }
// The high word holds 48 fraction bits, so 3 << 48 spans three exponents: values in [0.5, 4), all
// positive.
f128_t normal128(std::mt19937_64& r) { return {r(), 0x3FFE000000000000ull + (r() % (3ull << 48))}; }

template <typename T, typename F>
void run_binary(benchmark::State& state, std::vector<T> a, std::vector<T> b, F op) {
  size_t i = 0;
  for (auto _ : state) {
    // Made anew so that flags raised by one operation do not reach the next.
    fp_status_t s = status();
    benchmark::DoNotOptimize(op(a[i], b[i], s));
    i = (i + 1) & (N - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

// Commas in expr must sit inside parentheses, or the preprocessor splits it. Discarding 7 draws
// per element makes the second vector differ from the first despite the equal seeds.
#define BENCH_BINARY(name, T, make, expr)                                                \
  void name(benchmark::State& state) {                                                   \
    run_binary(state, operands<T>(make), operands<T>([](std::mt19937_64& r) {            \
                 r.discard(7);                                                            \
                 return make(r);                                                          \
               }),                                                                        \
               [](T a, T b, fp_status_t& s) { return expr; });                            \
  }                                                                                       \
  BENCHMARK(name);

// Opposite signs make the sum a subtraction of magnitudes: 1.5 + -0.5 goes to f32_sub_magnitudes
// with sa false.
f32_t add32(f32_t a, f32_t b, fp_status_t& s) {
  bool sa = a >> 31;
  return sa == (b >> 31) ? f32_add_magnitudes(a, b, sa, s) : f32_sub_magnitudes(a, b, sa, s);
}
f64_t add64(f64_t a, f64_t b, fp_status_t& s) {
  bool sa = a >> 63;
  return sa == (b >> 63) ? f64_add_magnitudes(a, b, sa, s) : f64_sub_magnitudes(a, b, sa, s);
}

BENCH_BINARY(BM_f32_add, f32_t, normal32, add32(a, b, s))
BENCH_BINARY(BM_f32_mul, f32_t, normal32, f32_mul(a, b, s))
BENCH_BINARY(BM_f32_div, f32_t, normal32, f32_div(a, b, s))
BENCH_BINARY(BM_f32_sqrt, f32_t, normal32, f32_sqrt(a & 0x7FFFFFFF, s) + 0 * b)
BENCH_BINARY(BM_f32_compare, f32_t, normal32, f32_compare(a, b, s))
BENCH_BINARY(BM_f32_to_int32, f32_t, normal32, f32_to_int32(a, s) + 0 * b)
BENCH_BINARY(BM_f64_add, f64_t, normal64, add64(a, b, s))
BENCH_BINARY(BM_f64_mul, f64_t, normal64, f64_mul(a, b, s))
BENCH_BINARY(BM_f64_div, f64_t, normal64, f64_div(a, b, s))
BENCH_BINARY(BM_f64_sqrt, f64_t, normal64, f64_sqrt(a & 0x7FFFFFFFFFFFFFFFull, s) + 0 * b)
BENCH_BINARY(BM_fx80_add, fx80_t, normal80, fx80_add(a, b, s))
BENCH_BINARY(BM_fx80_mul, fx80_t, normal80, fx80_mul(a, b, s))
BENCH_BINARY(BM_fx80_div, fx80_t, normal80, fx80_div(a, b, s))
BENCH_BINARY(BM_fx80_sqrt, fx80_t, positive80, (void(b), fx80_sqrt(a, s)))
BENCH_BINARY(BM_fx80_compare, fx80_t, normal80, fx80_compare(a, b, s))
BENCH_BINARY(BM_fx80_to_int64, fx80_t, normal80, (void(b), fx80_to_int64(a, s)))
BENCH_BINARY(BM_f128_add, f128_t, normal128, f128_add(a, b, s))
BENCH_BINARY(BM_f128_mul, f128_t, normal128, f128_mul(a, b, s))
BENCH_BINARY(BM_f128_div, f128_t, normal128, f128_div(a, b, s))
BENCH_BINARY(BM_fx80_fprem, fx80_t, normal80, ([&] {
               uint64_t q;
               fx80_t r;
               // With both magnitudes in [0.5, 4), the truncated quotient is at most 7.
               fx80_remainder_truncate(a, b, q, r, s);
               return r;
             }()))
BENCH_BINARY(BM_fx80_fsin, fx80_t, normal80, ([&] {
               fx80_t r;
               (void)b;
               fx80_sincos(a, &r, nullptr, s);
               return r;
             }()))
BENCH_BINARY(BM_fx80_fptan, fx80_t, normal80, ([&] {
               (void)b;
               fx80_tan(a, s);
               // This a is the operation's by-value copy, so the operand vector stays unchanged.
               return a;
             }()))
BENCH_BINARY(BM_fx80_fpatan, fx80_t, normal80, fx80_atan(a, b, s))
BENCH_BINARY(BM_fx80_f2xm1, fx80_t, fraction80, (void(b), fx80_exp2_minus_1(a, s)))
BENCH_BINARY(BM_fx80_fyl2x, fx80_t, positive80, fx80_ylog2x(a, b, s))

}  // namespace
