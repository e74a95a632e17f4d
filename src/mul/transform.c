/* Kept transforms over FLINT's small-prime FFT (see transform.h).

   The residues are doubles holding integers, as FLINT's transforms take
   them.  A product modulo a prime p < 2^50 is taken exactly in doubles:
   h = a b rounded, l = the rounding's error by a fused multiply-add, and
   h - q p + l with q = h / p rounded; the result lies within a few p of 0
   and is brought to [-p/2, p/2] by one more rounded quotient.  The loops
   (transform_lanes.h) have no branches and take four doubles at a time,
   or eight where the processor has AVX-512. */
#include "mul/transform.h"

#include <math.h>
#include <pthread.h>
#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include <flint/fft_small.h>

/* The three largest primes of the thread's FLINT context, their index
   there, and the constants of the Chinese remainder theorem. */
static struct {
  int index[tr_primes];
  double p[tr_primes], pinv[tr_primes];
  mp_limb_t prime[tr_primes];
  double c32[tr_primes];  /* 2^32 mod p */
  double c01, c012, c12;  /* p0^-1 mod p1, (p0 p1)^-1 and p1^-1 mod p2 */
  /* The inverse's scale 2^-depth joined to Garner's first constants:
     2^-depth mod p0, 2^-depth p0^-1 mod p1, 2^-depth (p0 p1)^-1 mod p2. */
  double scale[tr_primes][tr_max_depth + 1];
  size_t max_coefs[65];  /* tr_max_short's count in coefficients, by their bits */
  int lanes;  /* the vector loops' width: 4 or 8 doubles */
  int split;  /* whether the inverse's coefficients are split eight at a time (tr8_split) */
  mp_limb_t p01_52[2];  /* p0 p1 in digits of 52 bits, the low one first */
} tr;

static pthread_once_t tr_once = PTHREAD_ONCE_INIT;

static int tr_widest(void);
static int tr_can_split(void);

static mp_limb_t tr_powmod(mp_limb_t a, mp_limb_t e, mp_limb_t p) {
  mp_limb_t r = 1;
  for (; e; e >>= 1) {
    if (e & 1) r = (mp_limb_t)((unsigned __int128)r * a % p);
    a = (mp_limb_t)((unsigned __int128)a * a % p);
  }
  return r;
}

static mp_limb_t tr_inv(mp_limb_t a, mp_limb_t p) { return tr_powmod(a % p, p - 2, p); }

static void tr_setup(void) {
  mpn_ctx_struct *R = get_default_mpn_ctx();
  int used[MPN_CTX_NCRTS] = {0};
  for (int k = 0; k < tr_primes; k++) {
    int best = -1;
    for (int i = 0; i < MPN_CTX_NCRTS; i++)
      if (!used[i] && (best < 0 || R->ffts[i].p > R->ffts[best].p)) best = i;
    used[best] = 1;
    tr.index[k] = best;
    tr.prime[k] = (mp_limb_t)R->ffts[best].p;
    tr.p[k] = R->ffts[best].p;
    tr.pinv[k] = R->ffts[best].pinv;
    tr.c32[k] = (double)(((mp_limb_t)1 << 32) % tr.prime[k]);
  }
  mp_limb_t p0 = tr.prime[0], p1 = tr.prime[1], p2 = tr.prime[2];
  tr.c01 = (double)tr_inv(p0, p1);
  tr.c12 = (double)tr_inv(p1, p2);
  tr.c012 = (double)tr_inv((mp_limb_t)((unsigned __int128)p0 * p1 % p2), p2);
  mp_limb_t first[tr_primes] = {1, (mp_limb_t)tr.c01, (mp_limb_t)tr.c012};
  for (int k = 0; k < tr_primes; k++) {
    mp_limb_t p = tr.prime[k], half_p = (p + 1) / 2, x = first[k];  /* 1/2 = (p + 1)/2 */
    for (unsigned depth = 0; depth <= tr_max_depth; depth++) {
      tr.scale[k][depth] = (double)x;
      x = (mp_limb_t)((unsigned __int128)x * half_p % p);
    }
  }
  unsigned __int128 product01 = (unsigned __int128)p0 * p1;
  tr.p01_52[0] = (mp_limb_t)product01 & (((mp_limb_t)1 << 52) - 1);
  tr.p01_52[1] = (mp_limb_t)(product01 >> 52);
  mp_limb_t p01[2] = {(mp_limb_t)product01, (mp_limb_t)(product01 >> 64)};
  /* Garner's digits stand for the residues from -(p0 p1 p2 - p0 p1)/2 up:
     the longest m with 2 m (2^64 - 1)^2 below that. */
  mp_limb_t half[3];
  half[2] = mpn_mul_1(half, p01, 2, p2);
  mpn_sub(half, half, 3, p01, 2);
  mpn_rshift(half, half, 3, 1);
  for (unsigned bits = tr_min_bits; bits <= 64; bits++) {
    mp_limb_t top = bits == 64 ? ~(mp_limb_t)0 : ((mp_limb_t)1 << bits) - 1;
    unsigned __int128 top_squared = (unsigned __int128)top * top;
    mp_limb_t twice[3] = {(mp_limb_t)top_squared, (mp_limb_t)(top_squared >> 64), 0}; /* 2 (2^bits - 1)^2 */
    mpn_lshift(twice, twice, 3, 1);
    mp_size_t tn = twice[2] ? 3 : 2;
    mp_limb_t q[2] = {0, 0}, r[3];
    mpn_tdiv_qr(q, r, 0, half, 3, twice, tn);
    /* Far beyond any transform's points where the quotient is long. */
    tr.max_coefs[bits] = q[1] || q[0] > ((mp_limb_t)1 << 60) ? (size_t)1 << 60 : (size_t)q[0];
  }
  tr.lanes = tr_widest();
  tr.split = tr_can_split();
}

static void tr_ready(void) { pthread_once(&tr_once, tr_setup); }

size_t tr_max_short(void) {
  tr_ready();
  return tr.max_coefs[64];
}

size_t tr_coefs(size_t n, unsigned bits) { return bits == 64 ? n : (n * 64 + bits - 1) / bits; }

unsigned tr_bits(size_t short_limbs, int products) {
  tr_ready();
  for (unsigned bits = 64; bits >= tr_min_bits; bits--) {
    size_t most = products == 1 ? 2 * tr.max_coefs[bits] : tr.max_coefs[bits];
    if (tr_coefs(short_limbs, bits) <= most) return bits;
  }
  return 0;
}

size_t tr_wrap_limbs(unsigned depth, unsigned bits) { return ((size_t)bits << depth) / 64; }

unsigned tr_depth(size_t n) {
  unsigned depth = LG_BLK_SZ;
  while (((size_t)1 << depth) < n) depth++;
  return depth;
}

size_t tr_doubles(unsigned depth) { return (size_t)tr_primes << depth; }

/* The vector loops (transform_lanes.h) at four doubles a time on FLINT's
   helpers (machine_vectors.h): a product modulo n exact for |a b| < 4 n^2
   and within (-3/2 n, 3/2 n) after it, and the reductions to [-n, n],
   [-n/2, n/2] and [0, n). */
#define VEC vec4d
#define VN(op) vec4d_##op
#define LN(name) tr4_##name
#define LANES 4
#define LANES_TARGET
#include "mul/transform_lanes.h"
#undef VEC
#undef VN
#undef LN
#undef LANES
#undef LANES_TARGET

#if defined(__x86_64__) && defined(__GNUC__)
/* And at eight, where the processor has AVX-512: the same helpers on its
   512-bit vectors, compiled for it alone and taken only where it runs. */
#include <immintrin.h>
#define TR_EIGHT_LANES 1
#define TR_AVX512 __attribute__((target("avx512f")))
typedef __m512d vec8w;
static inline TR_AVX512 vec8w vec8w_set_d(double x) { return _mm512_set1_pd(x); }
static inline TR_AVX512 vec8w vec8w_load_aligned(const double *x) { return _mm512_load_pd(x); }
static inline TR_AVX512 void vec8w_store_aligned(double *x, vec8w v) { _mm512_store_pd(x, v); }
static inline TR_AVX512 vec8w vec8w_add(vec8w a, vec8w b) { return _mm512_add_pd(a, b); }
static inline TR_AVX512 vec8w vec8w_sub(vec8w a, vec8w b) { return _mm512_sub_pd(a, b); }
static inline TR_AVX512 vec8w vec8w_mul(vec8w a, vec8w b) { return _mm512_mul_pd(a, b); }
static inline TR_AVX512 vec8w vec8w_round(vec8w a) {
  return _mm512_roundscale_pd(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}
/* a b modulo n: h = a b rounded, h - round(h / n) n exactly, and the
   rounding's error a b - h, exact by a fused multiply-add. */
static inline TR_AVX512 vec8w vec8w_mulmod(vec8w a, vec8w b, vec8w n, vec8w ninv) {
  vec8w h = _mm512_mul_pd(a, b);
  vec8w q = vec8w_round(_mm512_mul_pd(h, ninv));
  return _mm512_add_pd(_mm512_fnmadd_pd(q, n, h), _mm512_fmsub_pd(a, b, h));
}
static inline TR_AVX512 vec8w vec8w_reduce_to_pm1n(vec8w a, vec8w n, vec8w ninv) {
  return _mm512_fnmadd_pd(vec8w_round(_mm512_mul_pd(a, ninv)), n, a);
}
static inline TR_AVX512 vec8w vec8w_reduce_to_0n(vec8w a, vec8w n, vec8w ninv) {
  a = vec8w_reduce_to_pm1n(a, n, ninv);
  return _mm512_mask_add_pd(a, _mm512_cmp_pd_mask(a, _mm512_setzero_pd(), _CMP_LT_OQ), a, n);
}
static inline TR_AVX512 vec8w vec8w_reduce_pm1n_to_pmhn(vec8w a, vec8w n) {
  vec8w half = _mm512_mul_pd(n, _mm512_set1_pd(0.5));
  __mmask8 above = _mm512_cmp_pd_mask(a, half, _CMP_GT_OQ);
  __mmask8 below = _mm512_cmp_pd_mask(a, _mm512_sub_pd(_mm512_setzero_pd(), half), _CMP_LT_OQ);
  a = _mm512_mask_sub_pd(a, above, a, n);
  return _mm512_mask_add_pd(a, below, a, n);
}
#define VEC vec8w
#define VN(op) vec8w_##op
#define LN(name) tr8_##name
#define LANES 8
#define LANES_TARGET TR_AVX512
#include "mul/transform_lanes.h"
#undef VEC
#undef VN
#undef LN
#undef LANES
#undef LANES_TARGET

/* The coefficients of a block from its Garner digits (tr_garner's, at d0,
   d1, d2), each as lo + 2^64 mid + 2^128 top with lo and mid unsigned and
   top signed: eight at a time in 64-bit lanes, the products by the 52-bit
   multiply-adds of AVX-512 IFMA.  In digits of 52 bits, u = a0 + p0 a1 is
   (u0, u1) and v = p0 p1 |a2| is (v0, v1, v2); the coefficient u + v or
   u - v (as a2's sign) is brought to digits e0, e1 in [0, 2^52) and a
   signed e2, whose bits are then those of lo, mid and top. */
#define TR_IFMA __attribute__((target("avx512f,avx512dq,avx512ifma")))
static TR_IFMA void tr8_split(const double *d0, const double *d1, const double *d2, mp_limb_t *lo, mp_limb_t *mid,
                              mp_limb_signed_t *top) {
  const __m512i digit = _mm512_set1_epi64((long long)(((mp_limb_t)1 << 52) - 1)), zero = _mm512_setzero_si512();
  const __m512i p0 = _mm512_set1_epi64((long long)tr.prime[0]);
  const __m512i q0 = _mm512_set1_epi64((long long)tr.p01_52[0]), q1 = _mm512_set1_epi64((long long)tr.p01_52[1]);
  for (size_t i = 0; i < BLK_SZ; i += 8) {
    __m512i a0 = _mm512_cvttpd_epi64(_mm512_load_pd(d0 + i)), a1 = _mm512_cvttpd_epi64(_mm512_load_pd(d1 + i));
    __m512d a2d = _mm512_load_pd(d2 + i);
    __mmask8 negative = _mm512_cmp_pd_mask(a2d, _mm512_setzero_pd(), _CMP_LT_OQ);
    __m512i a2 = _mm512_cvttpd_epi64(_mm512_abs_pd(a2d));
    __m512i u0 = _mm512_madd52lo_epu64(a0, p0, a1), u1 = _mm512_madd52hi_epu64(zero, p0, a1);
    __m512i v0 = _mm512_madd52lo_epu64(zero, q0, a2);
    __m512i v1 = _mm512_madd52hi_epu64(_mm512_madd52lo_epu64(zero, q1, a2), q0, a2);
    __m512i v2 = _mm512_madd52hi_epu64(zero, q1, a2);
    __m512i e0 = _mm512_mask_sub_epi64(_mm512_add_epi64(u0, v0), negative, u0, v0);
    __m512i e1 = _mm512_mask_sub_epi64(_mm512_add_epi64(u1, v1), negative, u1, v1);
    __m512i e2 = _mm512_mask_sub_epi64(v2, negative, zero, v2);
    e1 = _mm512_add_epi64(e1, _mm512_srai_epi64(e0, 52));
    e0 = _mm512_and_si512(e0, digit);
    e2 = _mm512_add_epi64(e2, _mm512_srai_epi64(e1, 52));
    e1 = _mm512_and_si512(e1, digit);
    _mm512_store_si512(lo + i, _mm512_or_si512(e0, _mm512_slli_epi64(e1, 52)));
    _mm512_store_si512(mid + i, _mm512_or_si512(_mm512_srli_epi64(e1, 12), _mm512_slli_epi64(e2, 40)));
    _mm512_store_si512(top + i, _mm512_srai_epi64(e2, 24));
  }
}
#endif

#if defined(__AVX2__) && defined(__FMA__)
/* The same split four at a time in doubles, for processors without IFMA:
   each product of two digits below 2^50 is h + l, h rounded and l its
   error by a fused multiply-add, and h is cut at 2^52 by a rounded-down
   quotient, all exactly; the coefficient's digits of 52 bits, e0, e1 in
   [0, 2^52) and a signed e2, are brought there by rounded-down quotients
   too, and become integers by their bits beside 2^52's exponent. */
#define TR_SPLIT4 1
static inline __m256d tr4_floor(__m256d x) { return _mm256_round_pd(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
/* x = x - c 2^52 for c = floor(x 2^-52); returns c. */
static inline __m256d tr4_cut(__m256d *x, __m256d two52, __m256d inv52) {
  __m256d c = tr4_floor(_mm256_mul_pd(*x, inv52));
  *x = _mm256_fnmadd_pd(c, two52, *x);
  return c;
}
static void tr4_split(const double *d0, const double *d1, const double *d2, mp_limb_t *lo, mp_limb_t *mid,
                      mp_limb_signed_t *top) {
  const __m256d two52 = _mm256_set1_pd(4503599627370496.0), inv52 = _mm256_set1_pd(1.0 / 4503599627370496.0);
  const __m256d inv24 = _mm256_set1_pd(1.0 / 16777216.0), magic = _mm256_set1_pd(6755399441055744.0); /* 3 2^51 */
  const __m256d p0 = _mm256_set1_pd(tr.p[0]);
  const __m256d q0 = _mm256_set1_pd((double)tr.p01_52[0]), q1 = _mm256_set1_pd((double)tr.p01_52[1]);
  const __m256i low52 = _mm256_set1_epi64x((long long)(((mp_limb_t)1 << 52) - 1)), magic_bits = _mm256_castpd_si256(magic);
  const __m256d sign = _mm256_set1_pd(-0.0);
  for (size_t i = 0; i < BLK_SZ; i += 4) {
    __m256d a0 = _mm256_load_pd(d0 + i), a1 = _mm256_load_pd(d1 + i), a2 = _mm256_load_pd(d2 + i);
    /* u = a0 + p0 a1 = u0 + 2^52 u1 */
    __m256d h = _mm256_mul_pd(a1, p0), l = _mm256_fmsub_pd(a1, p0, h);
    __m256d u1 = tr4_cut(&h, two52, inv52);
    __m256d u0 = _mm256_add_pd(_mm256_add_pd(h, a0), l);
    u1 = _mm256_add_pd(u1, tr4_cut(&u0, two52, inv52));
    /* v = |a2| p0 p1 = v0 + 2^52 v1 + 2^104 v2 */
    __m256d x = _mm256_andnot_pd(sign, a2), negative = _mm256_and_pd(sign, a2);
    __m256d h0 = _mm256_mul_pd(x, q0), l0 = _mm256_fmsub_pd(x, q0, h0);
    __m256d h1 = _mm256_mul_pd(x, q1), l1 = _mm256_fmsub_pd(x, q1, h1);
    __m256d c0 = tr4_cut(&h0, two52, inv52), v2 = tr4_cut(&h1, two52, inv52);
    __m256d v0 = _mm256_add_pd(h0, l0);
    __m256d carry = tr4_cut(&v0, two52, inv52);
    __m256d v1 = _mm256_add_pd(_mm256_add_pd(c0, h1), _mm256_add_pd(l1, carry));
    v2 = _mm256_add_pd(v2, tr4_cut(&v1, two52, inv52));
    /* e = u + v, or u - v where a2 < 0: v's digits take a2's sign */
    v0 = _mm256_xor_pd(v0, negative), v1 = _mm256_xor_pd(v1, negative), v2 = _mm256_xor_pd(v2, negative);
    __m256d e0 = _mm256_add_pd(u0, v0);
    __m256d e1 = _mm256_add_pd(_mm256_add_pd(u1, v1), tr4_cut(&e0, two52, inv52));
    __m256d e2 = _mm256_add_pd(v2, tr4_cut(&e1, two52, inv52));
    __m256d t = tr4_floor(_mm256_mul_pd(e2, inv24));
    /* Integers: a digit in [0, 2^52) is the low bits of 2^52 + digit; a
       signed one below 2^51, 3 2^51 + digit less 3 2^51's bits. */
    __m256i i0 = _mm256_and_si256(_mm256_castpd_si256(_mm256_add_pd(e0, two52)), low52);
    __m256i i1 = _mm256_and_si256(_mm256_castpd_si256(_mm256_add_pd(e1, two52)), low52);
    __m256i i2 = _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(e2, magic)), magic_bits);
    __m256i it = _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(t, magic)), magic_bits);
    _mm256_store_si256((__m256i *)(lo + i), _mm256_or_si256(i0, _mm256_slli_epi64(i1, 52)));
    _mm256_store_si256((__m256i *)(mid + i), _mm256_or_si256(_mm256_srli_epi64(i1, 12), _mm256_slli_epi64(i2, 40)));
    _mm256_store_si256((__m256i *)(top + i), it);
  }
}
#endif

/* The loops at the width in use. */
static inline void tr_residues(double *dk, const double *hi, const double *lo, int k) {
#ifdef TR_EIGHT_LANES
  if (tr.lanes == 8) return tr8_residues(dk, hi, lo, k);
#endif
  tr4_residues(dk, hi, lo, k);
}

static inline void tr_pointwise(double *r, const double *a, const double *b, int k, size_t points, int sign) {
#ifdef TR_EIGHT_LANES
  if (tr.lanes == 8) return tr8_pointwise(r, a, b, k, points, sign);
#endif
  tr4_pointwise(r, a, b, k, points, sign);
}

static inline void tr_garner(double *d0, double *d1, double *d2, size_t start, unsigned depth) {
#ifdef TR_EIGHT_LANES
  if (tr.lanes == 8) return tr8_garner(d0, d1, d2, start, depth);
#endif
  tr4_garner(d0, d1, d2, start, depth);
}

/* The coefficients of the block at d0, d1, d2 split into lo, mid and top
   in vectors, where the processor has a way: returns whether it had. */
#if defined(TR_EIGHT_LANES) || defined(TR_SPLIT4)
static inline int tr_split(const double *d0, const double *d1, const double *d2, mp_limb_t *lo, mp_limb_t *mid,
                           mp_limb_signed_t *top) {
#ifdef TR_EIGHT_LANES
  if (tr.split) {
    tr8_split(d0, d1, d2, lo, mid, top);
    return 1;
  }
#endif
#ifdef TR_SPLIT4
  tr4_split(d0, d1, d2, lo, mid, top);
  return 1;
#else
  return 0;
#endif
}
#endif

static int tr_widest(void) {
#ifdef TR_EIGHT_LANES
  if (__builtin_cpu_supports("avx512f")) return 8;
#endif
  return 4;
}

static int tr_can_split(void) {
#ifdef TR_EIGHT_LANES
  if (tr.lanes == 8 && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512ifma")) return 1;
#endif
  return 0;
}

int tr_lanes(int want) {
  tr_ready();
  tr.lanes = want >= 8 ? tr_widest() : 4;
  tr.split = tr_can_split();
  return tr.lanes;
}

static sd_fft_ctx_struct *tr_ctx(int k, unsigned depth) {
  sd_fft_ctx_struct *Q = &get_default_mpn_ctx()->ffts[tr.index[k]];
  sd_fft_ctx_fit_depth(Q, depth);
  return Q;
}

size_t tr_points(size_t n) { return (n + BLK_SZ - 1) & ~(size_t)(BLK_SZ - 1); }

/* The halves of a block of limbs as doubles, x = hi 2^32 + lo: a half
   joined to the exponent of 2^52 is the double 2^52 + half, exactly. */
static inline void tr_halves(double *hi, double *lo, const mp_limb_t *a) {
#if defined(__AVX2__)
  const __m256i low = _mm256_set1_epi64x(0xffffffff), magic = _mm256_set1_epi64x(0x4330000000000000);
  const __m256d two52 = _mm256_set1_pd(4503599627370496.0);
  for (size_t i = 0; i < BLK_SZ; i += 4) {
    __m256i x = _mm256_loadu_si256((const __m256i *)(a + i));
    __m256i h = _mm256_or_si256(_mm256_srli_epi64(x, 32), magic), l = _mm256_or_si256(_mm256_and_si256(x, low), magic);
    _mm256_store_pd(hi + i, _mm256_sub_pd(_mm256_castsi256_pd(h), two52));
    _mm256_store_pd(lo + i, _mm256_sub_pd(_mm256_castsi256_pd(l), two52));
  }
#else
  for (size_t i = 0; i < BLK_SZ; i++) {
    hi[i] = (double)(unsigned)(a[i] >> 32);
    lo[i] = (double)(unsigned)a[i];
  }
#endif
}

/* The block of coefficients from `first` on of the n limbs at a, `bits`
   (below 64) each, into x: 0 past the limbs. */
static void tr_unpack(mp_limb_t *x, const mp_limb_t *a, size_t n, size_t first, unsigned bits) {
  const mp_limb_t mask = ((mp_limb_t)1 << bits) - 1;
  size_t at = first * bits;
  if (((at + (size_t)(BLK_SZ - 1) * bits) >> 6) + 1 < n) {
    /* Each coefficient within two limbs of a. */
    for (size_t i = 0; i < BLK_SZ; i++, at += bits) {
      const mp_limb_t *w = a + (at >> 6);
      x[i] = (mp_limb_t)((((unsigned __int128)w[1] << 64) | w[0]) >> (at & 63)) & mask;
    }
    return;
  }
  for (size_t i = 0; i < BLK_SZ; i++, at += bits) {
    size_t limb = at >> 6;
    mp_limb_t w0 = limb < n ? a[limb] : 0, w1 = limb + 1 < n ? a[limb + 1] : 0;
    x[i] = (mp_limb_t)((((unsigned __int128)w1 << 64) | w0) >> (at & 63)) & mask;
  }
}

/* tr_forward modulo the primes first to last - 1 only, prime k's doubles
   at d + ((k - first) << depth). */
static inline __attribute__((always_inline)) void tr_forward_primes(double *d, unsigned depth, const mp_limb_t *a, size_t n, size_t points, unsigned bits, int first, int last) {
  tr_ready();
  size_t in = tr_points(tr_coefs(n, bits));
  sd_fft_ctx_struct *Q[tr_primes];
  for (int k = first; k < last; k++) Q[k] = tr_ctx(k, depth);
  /* A coefficient is hi 2^32 + lo, each exact in a double; a block of them
     is reduced modulo the three primes. */
  double hi[BLK_SZ] __attribute__((aligned(64))), lo[BLK_SZ] __attribute__((aligned(64)));
  mp_limb_t x[BLK_SZ] __attribute__((aligned(64)));
  for (size_t start = 0; start < in; start += BLK_SZ) {
    if (bits < 64) {
      tr_unpack(x, a, n, start, bits);
      tr_halves(hi, lo, x);
    } else if (start + BLK_SZ <= n) {
      tr_halves(hi, lo, a + start);
    } else {
      for (size_t i = 0; i < BLK_SZ; i++) {
        mp_limb_t x = start + i < n ? a[start + i] : 0;
        hi[i] = (double)(unsigned)(x >> 32);
        lo[i] = (double)(unsigned)x;
      }
    }
    for (int k = first; k < last; k++) tr_residues(d + ((size_t)(k - first) << depth) + start, hi, lo, k);
  }
  for (int k = first; k < last; k++) sd_fft_trunc(Q[k], d + ((size_t)(k - first) << depth), depth, in, points);
}

void tr_forward(double *d, unsigned depth, const mp_limb_t *a, size_t n, size_t points, unsigned bits) {
  tr_forward_primes(d, depth, a, n, points, bits, 0, tr_primes);
}

void tr_product(double *d, unsigned depth, const mp_limb_t *a, size_t an, const mp_limb_t *b, size_t bn, size_t points,
                unsigned bits) {
  int square = a == b && an == bn;
  double *b_room = d + ((size_t)tr_primes << depth);
  tr_forward(d, depth, a, an, points, bits);
  for (int k = 0; k < tr_primes; k++) {
    double *ak = d + ((size_t)k << depth);
    if (!square) tr_forward_primes(b_room, depth, b, bn, points, bits, k, k + 1);
    tr_pointwise(ak, ak, square ? ak : b_room, k, points, 0);
  }
}

void tr_mul(double *r, const double *a, const double *b, unsigned depth, size_t points, int sign) {
  tr_ready();
  for (int k = 0; k < tr_primes; k++) {
    size_t at = (size_t)k << depth;
    double *rk = r + at;
    tr_pointwise(rk, a + at, b + at, k, points, sign);
  }
}

/* What tr_carry returns where what it carries out does not fit its
   __int128: far beyond any carry of the coefficients' own. */
static const __int128 tr_carry_lost = (__int128)1 << 126;

/* The coefficients of the block at d0, d1, d2 (Garner's digits) as
   lo + 2^64 mid + 2^128 top, one at a time, where no vector split is:
   m = a1 + p1 a2, below 2^99 in size, and a0 + p0 m by three products of
   limbs. */
static void tr_split_scalar(const double *d0, const double *d1, const double *d2, mp_limb_t *lo, mp_limb_t *mid,
                            mp_limb_signed_t *top) {
  mp_limb_t q0 = tr.prime[0], q1 = tr.prime[1];
  for (size_t i = 0; i < BLK_SZ; i++) {
    long long a0 = (long long)d0[i], a1 = (long long)d1[i], a2 = (long long)d2[i];
    __int128 m = (__int128)a2 * (long long)q1 + a1;
    unsigned __int128 l = (unsigned __int128)(mp_limb_t)m * q0 + (mp_limb_t)a0;
    __int128 h = (__int128)(long long)(m >> 64) * (long long)q0 + (__int128)(l >> 64);
    lo[i] = (mp_limb_t)l;
    mid[i] = (mp_limb_t)h;
    top[i] = (mp_limb_signed_t)(h >> 64);
  }
}

/* The coefficients of the block at `start`: Garner's digits in place, the
   coefficient a0 + p0 a1 + p0 p1 a2, then split into lo + 2^64 mid +
   2^128 top, in vectors where the processor has a way. */
static inline void tr_coefficients(double *d0, double *d1, double *d2, size_t start, unsigned depth, mp_limb_t *lo,
                                   mp_limb_t *mid, mp_limb_signed_t *top) {
  tr_garner(d0, d1, d2, start, depth);
#if defined(TR_EIGHT_LANES) || defined(TR_SPLIT4)
  if (tr_split(d0 + start, d1 + start, d2 + start, lo, mid, top)) return;
#endif
  tr_split_scalar(d0 + start, d1 + start, d2 + start, lo, mid, top);
}

/* tr_carry for coefficients of `bits` below 64, the first `count` of them
   (the others 0), Garner's digits of the inverse at d0, d1, d2: coefficient
   i goes in at bit i bits.  What is carried is a signed number of three
   limbs, acc; each coefficient is added to it, its low `bits` bits go out
   to the limbs (pending until they make one) and it moves down by as
   many. */
static __int128 tr_carry_bits(mp_limb_t *out, size_t n, double *d0, double *d1, double *d2, unsigned depth,
                              size_t count, unsigned bits) {
  const mp_limb_t mask = ((mp_limb_t)1 << bits) - 1;
  unsigned __int128 acc = 0, pending = 0;
  mp_limb_signed_t acc_top = 0;
  unsigned fill = 0;
  /* The limbs written: count bits is below 64 n + bits, so fewer than n
     are whole before the last coefficient is in. */
  size_t k = 0;
  mp_limb_t lo[BLK_SZ] __attribute__((aligned(64))), mid[BLK_SZ] __attribute__((aligned(64)));
  mp_limb_signed_t top[BLK_SZ] __attribute__((aligned(64)));
  for (size_t start = 0; start < count; start += BLK_SZ) {
    tr_coefficients(d0, d1, d2, start, depth, lo, mid, top);
    size_t end = start + BLK_SZ < count ? start + BLK_SZ : count;
    for (size_t i = 0; i < end - start; i++) {
      unsigned __int128 c = ((unsigned __int128)mid[i] << 64) | lo[i], sum = acc + c;
      acc_top += top[i] + (sum < acc);
      acc = sum;
      pending |= (unsigned __int128)((mp_limb_t)acc & mask) << fill;
      fill += bits;
      if (fill >= 64) {
        out[k++] = (mp_limb_t)pending;
        pending >>= 64;
        fill -= 64;
      }
      acc = (acc >> bits) | ((unsigned __int128)(mp_limb_t)acc_top << (128 - bits));
      acc_top >>= bits;
    }
  }
  /* What is left, pending + acc 2^fill, in four limbs and its sign: into
     the limbs up to n, and what goes past them is carried out. */
  mp_limb_t a[4] = {(mp_limb_t)acc, (mp_limb_t)(acc >> 64), (mp_limb_t)acc_top, acc_top < 0 ? ~(mp_limb_t)0 : 0};
  mp_limb_t sign = a[3], r[4];
  for (int j = 3; j >= 0; j--) r[j] = fill == 0 ? a[j] : (a[j] << fill) | (j > 0 ? a[j - 1] >> (64 - fill) : 0);
  r[0] |= (mp_limb_t)pending;
  size_t j = 0;
  for (; k < n; k++, j++) out[k] = j < 4 ? r[j] : sign;
  mp_limb_t c0 = j < 4 ? r[j] : sign, c1 = j + 1 < 4 ? r[j + 1] : sign;
  mp_limb_t extend = (mp_limb_signed_t)c1 < 0 ? ~(mp_limb_t)0 : 0;
  if (sign != extend) return tr_carry_lost;
  for (size_t above = j + 2; above < 4; above++)
    if (r[above] != extend) return tr_carry_lost;
  return (__int128)(((unsigned __int128)c1 << 64) | c0);
}

/* The coefficients of d (destroyed), carried into out[0, n): returns what
   is carried out of limb n - 1, with the integer's sign, or tr_carry_lost. */
static __int128 tr_carry(mp_limb_t *out, size_t n, double *d, unsigned depth, size_t points, unsigned bits) {
  tr_ready();
  for (int k = 0; k < tr_primes; k++) sd_ifft_trunc(tr_ctx(k, depth), d + ((size_t)k << depth), depth, points);
  double *d0 = d, *d1 = d + ((size_t)1 << depth), *d2 = d + ((size_t)2 << depth);
  if (bits < 64) {
    size_t coefs = tr_coefs(n, bits);
    return tr_carry_bits(out, n, d0, d1, d2, depth, points < coefs ? points : coefs, bits);
  }
  size_t count = points < n ? points : n;
  /* What is carried to the limbs above: a signed number well within 2^100. */
  __int128 w = 0;
  mp_limb_t lo[BLK_SZ] __attribute__((aligned(64))), mid[BLK_SZ] __attribute__((aligned(64)));
  mp_limb_signed_t top[BLK_SZ] __attribute__((aligned(64)));
  for (size_t start = 0; start < count; start += BLK_SZ) {
    tr_coefficients(d0, d1, d2, start, depth, lo, mid, top);
    size_t end = start + BLK_SZ < count ? start + BLK_SZ : count;
    for (size_t i = start; i < end; i++) {
      unsigned __int128 s = (unsigned __int128)(mp_limb_t)w + lo[i - start];
      out[i] = (mp_limb_t)s;
      __int128 hi = (__int128)(((unsigned __int128)(mp_limb_t)top[i - start] << 64) | mid[i - start]);
      w = (w >> 64) + (__int128)(s >> 64) + hi;
    }
  }
  /* The coefficients above count are 0: the carry goes out, and what is left
     is the sign, 0 or -1, since the integer fits n limbs. */
  for (size_t i = count; i < n; i++) {
    out[i] = (mp_limb_t)w;
    w >>= 64;
  }
  return w;
}

int tr_inverse(mp_limb_t *out, size_t n, double *d, unsigned depth, size_t points, unsigned bits) {
  __int128 w = tr_carry(out, n, d, depth, points, bits);
  if (w != 0 && w != -1) return 0;
  if (w) {
    mpn_neg(out, out, n);
    return -1;
  }
  return 1;
}

void tr_inverse_low(mp_limb_t *out, size_t n, double *d, unsigned depth, size_t points, unsigned bits) {
  (void)tr_carry(out, n, d, depth, points, bits);
}

int tr_inverse_wrap(mp_limb_t *out, double *d, unsigned depth, unsigned bits) {
  size_t n = tr_wrap_limbs(depth, bits);
  __int128 w = tr_carry(out, n, d, depth, (size_t)1 << depth, bits);
  if (w < 0 || w == tr_carry_lost) return 0;
  /* 2^(64 n) is 1 modulo 2^(64 n) - 1: what went out comes in at the
     bottom, and so does any carry out of that. */
  mp_limb_t high[2] = {(mp_limb_t)w, (mp_limb_t)((unsigned __int128)w >> 64)};
  mp_limb_t carry = mpn_add(out, out, n, high, 2);
  while (carry) carry = mpn_add_1(out, out, n, carry);
  /* 2^(64 n) - 1 itself stands for 0. */
  size_t ones = 0;
  while (ones < n && out[ones] == ~(mp_limb_t)0) ones++;
  if (ones == n) mpn_zero(out, n);
  return 1;
}
