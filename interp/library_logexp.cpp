#include "interp/library_logexp.h"

#include <cmath>
#include <cstdint>

#if defined(__x86_64__) && !defined(AOD_PLAIN_CLONES)
#define AOD_LOGEXP_VECTOR 1
#include <immintrin.h>
#else
#define AOD_LOGEXP_VECTOR 0
#endif

namespace aod {

#if AOD_LOGEXP_VECTOR
namespace {

// The constants of the C library's logf and expf (this machine's libm.so.6,
// read from its FMA variants' tables): both compute in double and round
// once to float, so the vector sequence below is written in double too.

// logf: x = 2^k z, z in [kLogOff, 2 kLogOff) split into 16 subintervals;
// log x = log1p(z/c - 1) + log c + k ln 2 with 1/c and log c tabulated per
// subinterval and log1p(r) ~ r + A2 r^2 + A1 r^3 + A0 r^4.
constexpr std::uint32_t kLogOff = 0x3f330000;
constexpr double kLogInvC[16] = {
    0x1.661ec79f8f3bep+0, 0x1.571ed4aaf883dp+0, 0x1.49539f0f010b0p+0, 0x1.3c995b0b80385p+0,
    0x1.30d190c8864a5p+0, 0x1.25e227b0b8ea0p+0, 0x1.1bb4a4a1a343fp+0, 0x1.12358f08ae5bap+0,
    0x1.0953f419900a7p+0, 0x1.0000000000000p+0, 0x1.e608cfd9a47acp-1, 0x1.ca4b31f026aa0p-1,
    0x1.b2036576afce6p-1, 0x1.9c2d163a1aa2dp-1, 0x1.886e6037841edp-1, 0x1.767dcf5534862p-1,
};
constexpr double kLogLogC[16] = {
    -0x1.57bf7808caadep-2, -0x1.2bef0a7c06ddbp-2,
    -0x1.01eae7f513a67p-2, -0x1.b31d8a68224e9p-3,
    -0x1.6574f0ac07758p-3, -0x1.1aa2bc79c8100p-3,
    -0x1.a4e76ce8c0e5ep-4, -0x1.1973c5a611cccp-4,
    -0x1.252f438e10c1ep-5, 0x0.0p+0,
    0x1.aa5aa5df25984p-5,  0x1.c5e53aa362eb4p-4,
    0x1.526e57720db08p-3,  0x1.bc2860d224770p-3,
    0x1.1058bc8a07ee1p-2,  0x1.4043057b6ee09p-2,
};
constexpr double kLn2 = 0x1.62e42fefa39efp-1;
constexpr double kLogA0 = -0x1.00ea348b88334p-2;
constexpr double kLogA1 = 0x1.5575b0be00b6ap-2;
constexpr double kLogA2 = -0x1.ffffef20a4123p-2;

// expf: x 32/ln 2 = k + r, exp x = 2^(k/32) 2^(r/32) with 2^(i/32) tabulated
// (the bits of the double, less i << 47) and 2^(r/32) ~ 1 + C2 r + C1 r^2 +
// C0 r^3; k is rounded by adding and taking away kExpShift.
constexpr double kInvLn2N = 0x1.71547652b82fep+5;
constexpr double kExpShift = 0x1.8p+52;
constexpr double kExpC0 = 0x1.c6af84b912394p-20;
constexpr double kExpC1 = 0x1.ebfce50fac4f3p-13;
constexpr double kExpC2 = 0x1.62e42ff0c52d6p-6;
constexpr long long kExpTable[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};

#define AOD_AVX2_FMA [[gnu::target("avx2,fma")]]
// The per-vector steps, inlined into the loops of run_vector.
#define AOD_AVX2_FMA_INLINE [[gnu::target("avx2,fma"), gnu::always_inline]] inline

AOD_AVX2_FMA_INLINE __m256i splat(std::uint32_t bits) {
  return _mm256_set1_epi32(static_cast<int>(bits));
}

// Four lanes of logf's main path: table index i, exponent k, and z.
AOD_AVX2_FMA_INLINE __m128 log4(__m128i i, __m128i k, __m128 zf) {
  // (The masked gathers: GCC's plain ones read an unset register.)
  const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  const __m256d invc = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), kLogInvC, i, all, 8);
  const __m256d logc = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), kLogLogC, i, all, 8);
  const __m256d z = _mm256_cvtps_pd(zf);
  const __m256d y0 = _mm256_fmadd_pd(_mm256_cvtepi32_pd(k), _mm256_set1_pd(kLn2), logc);
  const __m256d r = _mm256_fmadd_pd(z, invc, _mm256_set1_pd(-1.0));
  __m256d y = _mm256_fmadd_pd(r, _mm256_set1_pd(kLogA1), _mm256_set1_pd(kLogA2));
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d s = _mm256_add_pd(r, y0);
  y = _mm256_fmadd_pd(r2, _mm256_set1_pd(kLogA0), y);
  y = _mm256_fmadd_pd(r2, y, s);
  return _mm256_cvtpd_ps(y);
}

// logf of eight lanes; `to_library` gets a bit per lane the library must
// take (x below the smallest normal, negative, infinite or NaN).
AOD_AVX2_FMA_INLINE __m256 log8(__m256 x, int& to_library) {
  const __m256i ix = _mm256_castps_si256(x);
  const __m256i u = _mm256_sub_epi32(ix, splat(0x00800000));
  const __m256i outside = _mm256_cmpeq_epi32(_mm256_max_epu32(u, splat(0x7f000000)), u);
  to_library = _mm256_movemask_ps(_mm256_castsi256_ps(outside));
  const __m256i tmp = _mm256_sub_epi32(ix, splat(kLogOff));
  const __m256i i = _mm256_and_si256(_mm256_srli_epi32(tmp, 19), splat(15));
  const __m256i k = _mm256_srai_epi32(tmp, 23);
  const __m256 z =
      _mm256_castsi256_ps(_mm256_sub_epi32(ix, _mm256_and_si256(tmp, splat(0xff800000))));
  const __m128 lo =
      log4(_mm256_castsi256_si128(i), _mm256_castsi256_si128(k), _mm256_castps256_ps128(z));
  const __m128 hi = log4(_mm256_extracti128_si256(i, 1), _mm256_extracti128_si256(k, 1),
                         _mm256_extractf128_ps(z, 1));
  const __m256 y = _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
  // logf(1) is +0 in every rounding mode.
  const __m256i one = _mm256_cmpeq_epi32(ix, splat(0x3f800000));
  return _mm256_andnot_ps(_mm256_castsi256_ps(one), y);
}

AOD_AVX2_FMA_INLINE __m128 exp4(__m128 xf) {
  const __m256d xd = _mm256_cvtps_pd(xf);
  const __m256d inv = _mm256_set1_pd(kInvLn2N);
  const __m256d shift = _mm256_set1_pd(kExpShift);
  __m256d kd = _mm256_fmadd_pd(inv, xd, shift);
  const __m256i ki = _mm256_castpd_si256(kd);
  kd = _mm256_sub_pd(kd, shift);
  const __m256d r = _mm256_fmsub_pd(inv, xd, kd);
  __m256i t = _mm256_mask_i64gather_epi64(_mm256_setzero_si256(), kExpTable,
                                          _mm256_and_si256(ki, _mm256_set1_epi64x(31)),
                                          _mm256_set1_epi64x(-1), 8);
  t = _mm256_add_epi64(t, _mm256_slli_epi64(ki, 47));
  const __m256d s = _mm256_castsi256_pd(t);
  const __m256d z = _mm256_fmadd_pd(r, _mm256_set1_pd(kExpC0), _mm256_set1_pd(kExpC1));
  const __m256d r2 = _mm256_mul_pd(r, r);
  __m256d y = _mm256_fmadd_pd(r, _mm256_set1_pd(kExpC2), _mm256_set1_pd(1.0));
  y = _mm256_fmadd_pd(z, r2, y);
  y = _mm256_mul_pd(y, s);
  return _mm256_cvtpd_ps(y);
}

// expf of eight lanes; `to_library` gets a bit per lane the library must take
// (|x| >= 88, infinite or NaN: overflow, underflow and their errno).
AOD_AVX2_FMA_INLINE __m256 exp8(__m256 x, int& to_library) {
  const __m256i abstop =
      _mm256_and_si256(_mm256_srli_epi32(_mm256_castps_si256(x), 20), splat(0x7ff));
  to_library = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(abstop, splat(0x42a))));
  const __m128 lo = exp4(_mm256_castps256_ps128(x));
  const __m128 hi = exp4(_mm256_extractf128_ps(x, 1));
  return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

// The lanes of `to_library` from the library, the others as evaluated.
AOD_AVX2_FMA __m256 library_lanes(__m256 x, __m256 y, int to_library, float (*f)(float)) {
  alignas(32) float in[8];
  alignas(32) float res[8];
  _mm256_store_ps(in, x);
  _mm256_store_ps(res, y);
  for (int j = 0; j < 8; ++j) {
    if ((to_library >> j) & 1) res[j] = f(in[j]);
  }
  return _mm256_load_ps(res);
}

float library_logf(float x) { return logf(x); }
float library_expf(float x) { return expf(x); }

template <__m256 (*kEval)(__m256, int&), float (*kLibrary)(float)>
AOD_AVX2_FMA void run_vector(const float* x, float* out, int n) {
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 v = _mm256_loadu_ps(x + k);
    int to_library = 0;
    __m256 y = kEval(v, to_library);
    if (to_library != 0) y = library_lanes(v, y, to_library, kLibrary);
    _mm256_storeu_ps(out + k, y);
  }
  if (k < n) {
    // The last 1 to 7 values: the lanes past them are neither read nor
    // written.
    const int m = n - k;
    const __m256i mask =
        _mm256_cmpgt_epi32(_mm256_set1_epi32(m), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256 v = _mm256_maskload_ps(x + k, mask);
    int to_library = 0;
    __m256 y = kEval(v, to_library);
    to_library &= (1 << m) - 1;
    if (to_library != 0) y = library_lanes(v, y, to_library, kLibrary);
    _mm256_maskstore_ps(out + k, mask, y);
  }
}

}  // namespace
#endif

bool library_logexp_vectorised() {
#if AOD_LOGEXP_VECTOR
  // The C library runs its FMA variants exactly where both are usable.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

void logf_run(const float* x, float* out, int n) {
#if AOD_LOGEXP_VECTOR
  if (library_logexp_vectorised()) {
    run_vector<log8, library_logf>(x, out, n);
    return;
  }
#endif
  for (int k = 0; k < n; ++k) out[k] = logf(x[k]);
}

void expf_run(const float* x, float* out, int n) {
#if AOD_LOGEXP_VECTOR
  if (library_logexp_vectorised()) {
    run_vector<exp8, library_expf>(x, out, n);
    return;
  }
#endif
  for (int k = 0; k < n; ++k) out[k] = expf(x[k]);
}

}  // namespace aod
