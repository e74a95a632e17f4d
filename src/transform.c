/* Kept transforms over FLINT's small-prime FFT (see transform.h).

   The residues are doubles holding integers, as FLINT's transforms take
   them.  A product modulo a prime p < 2^50 is taken exactly in doubles:
   h = a b rounded, l = the rounding's error by a fused multiply-add, and
   h - q p + l with q = h / p rounded; the result lies within a few p of 0
   and is brought to [-p/2, p/2] by one more rounded quotient.  The loops
   have no branches, so that the compiler can take four at a time. */
#include "transform.h"

#include <math.h>
#include <pthread.h>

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
  size_t max_short;
} tr;

static pthread_once_t tr_once = PTHREAD_ONCE_INIT;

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
  mp_limb_t p01[2] = {(mp_limb_t)product01, (mp_limb_t)(product01 >> 64)};
  /* Garner's digits stand for the residues from -(p0 p1 p2 - p0 p1)/2 up:
     the longest m with 2 m (2^64 - 1)^2 below that. */
  mp_limb_t half[3];
  half[2] = mpn_mul_1(half, p01, 2, p2);
  mpn_sub(half, half, 3, p01, 2);
  mpn_rshift(half, half, 3, 1);
  mp_limb_t square[3] = {1, ~(mp_limb_t)1, 0}; /* (2^64 - 1)^2 */
  mp_limb_t q[1], r[3];
  mpn_lshift(square, square, 3, 1);
  mpn_tdiv_qr(q, r, 0, half, 3, square, 3);
  tr.max_short = (size_t)q[0];
}

static void tr_ready(void) { pthread_once(&tr_once, tr_setup); }

size_t tr_max_short(void) {
  tr_ready();
  return tr.max_short;
}

unsigned tr_depth(size_t n) {
  unsigned depth = LG_BLK_SZ;
  while (((size_t)1 << depth) < n) depth++;
  return depth;
}

size_t tr_doubles(unsigned depth) { return (size_t)tr_primes << depth; }

/* The vector helpers are FLINT's (machine_vectors.h): four doubles at a
   time, a product modulo n exact for |a b| < 4 n^2 and within (-3/2 n,
   3/2 n) after it, and the reductions to [-n, n], [-n/2, n/2] and [0, n). */
static inline vec4d tr_load(const double *x) { return vec4d_load_aligned(x); }
static inline void tr_store(double *x, vec4d v) { vec4d_store_aligned(x, v); }

static sd_fft_ctx_struct *tr_ctx(int k, unsigned depth) {
  sd_fft_ctx_struct *Q = &get_default_mpn_ctx()->ffts[tr.index[k]];
  sd_fft_ctx_fit_depth(Q, depth);
  return Q;
}

size_t tr_points(size_t n) { return (n + BLK_SZ - 1) & ~(size_t)(BLK_SZ - 1); }

/* tr_forward modulo the primes first to last - 1 only, prime k's doubles
   at d + ((k - first) << depth). */
static inline __attribute__((always_inline)) void tr_forward_primes(double *d, unsigned depth, const mp_limb_t *a, size_t n, size_t points, int first, int last) {
  tr_ready();
  size_t in = tr_points(n);
  sd_fft_ctx_struct *Q[tr_primes];
  for (int k = first; k < last; k++) Q[k] = tr_ctx(k, depth);
  /* A limb is hi 2^32 + lo, each exact in a double; a block of them is
     reduced modulo the three primes. */
  double hi[BLK_SZ] __attribute__((aligned(64))), lo[BLK_SZ] __attribute__((aligned(64)));
  for (size_t start = 0; start < in; start += BLK_SZ) {
    for (size_t i = 0; i < BLK_SZ; i++) {
      mp_limb_t x = start + i < n ? a[start + i] : 0;
      hi[i] = (double)(unsigned)(x >> 32);
      lo[i] = (double)(unsigned)x;
    }
    for (int k = first; k < last; k++) {
      double *dk = d + ((size_t)(k - first) << depth) + start;
      vec4d p = vec4d_set_d(tr.p[k]), pinv = vec4d_set_d(tr.pinv[k]), c32 = vec4d_set_d(tr.c32[k]);
      for (size_t i = 0; i < BLK_SZ; i += 4) {
        vec4d r = vec4d_add(vec4d_mulmod(tr_load(hi + i), c32, p, pinv), tr_load(lo + i));
        tr_store(dk + i, vec4d_reduce_pm1n_to_pmhn(vec4d_reduce_to_pm1n(r, p, pinv), p));
      }
    }
  }
  for (int k = first; k < last; k++) sd_fft_trunc(Q[k], d + ((size_t)(k - first) << depth), depth, in, points);
}

/* r = a b modulo prime k at the first `points` points, for one prime's
   doubles each; r may be a or b. */
static inline void tr_mul_prime(double *r, const double *a, const double *b, int k, size_t points) {
  vec4d p = vec4d_set_d(tr.p[k]), pinv = vec4d_set_d(tr.pinv[k]);
  for (size_t i = 0; i < points; i += 4)
    tr_store(r + i, vec4d_reduce_to_pm1n(vec4d_mulmod(tr_load(a + i), tr_load(b + i), p, pinv), p, pinv));
}

void tr_forward(double *d, unsigned depth, const mp_limb_t *a, size_t n, size_t points) {
  tr_forward_primes(d, depth, a, n, points, 0, tr_primes);
}

void tr_product(double *d, unsigned depth, const mp_limb_t *a, size_t an, const mp_limb_t *b, size_t bn, size_t points) {
  int square = a == b && an == bn;
  double *b_room = d + ((size_t)tr_primes << depth);
  tr_forward(d, depth, a, an, points);
  for (int k = 0; k < tr_primes; k++) {
    double *ak = d + ((size_t)k << depth);
    if (!square) tr_forward_primes(b_room, depth, b, bn, points, k, k + 1);
    tr_mul_prime(ak, ak, square ? ak : b_room, k, points);
  }
}

void tr_mul(double *r, const double *a, const double *b, unsigned depth, size_t points, int sign) {
  tr_ready();
  for (int k = 0; k < tr_primes; k++) {
    size_t at = (size_t)k << depth;
    double *rk = r + at;
    const double *ak = a + at, *bk = b + at;
    if (sign == 0) {
      tr_mul_prime(rk, ak, bk, k, points);
    } else {
      vec4d p = vec4d_set_d(tr.p[k]), pinv = vec4d_set_d(tr.pinv[k]);
      vec4d s = vec4d_set_d(sign > 0 ? 1.0 : -1.0);
      for (size_t i = 0; i < points; i += 4) {
        vec4d t = vec4d_mulmod(tr_load(ak + i), vec4d_mul(s, tr_load(bk + i)), p, pinv);
        tr_store(rk + i, vec4d_reduce_to_pm1n(vec4d_add(tr_load(rk + i), t), p, pinv));
      }
    }
  }
}

/* The coefficients of d (destroyed), carried into out[0, n): returns what
   is carried out of limb n - 1, with the integer's sign. */
static __int128 tr_carry(mp_limb_t *out, size_t n, double *d, unsigned depth, size_t points) {
  tr_ready();
  for (int k = 0; k < tr_primes; k++) sd_ifft_trunc(tr_ctx(k, depth), d + ((size_t)k << depth), depth, points);
  double *d0 = d, *d1 = d + ((size_t)1 << depth), *d2 = d + ((size_t)2 << depth);
  mp_limb_t q0 = tr.prime[0], q1 = tr.prime[1];
  vec4d p0 = vec4d_set_d(tr.p[0]), p1 = vec4d_set_d(tr.p[1]), p2 = vec4d_set_d(tr.p[2]);
  vec4d i0 = vec4d_set_d(tr.pinv[0]), i1 = vec4d_set_d(tr.pinv[1]), i2 = vec4d_set_d(tr.pinv[2]);
  /* The inverse leaves 2^depth times the coefficients. */
  vec4d s0 = vec4d_set_d(tr.scale[0][depth]), s1 = vec4d_set_d(tr.scale[1][depth]), s2 = vec4d_set_d(tr.scale[2][depth]);
  vec4d c01 = vec4d_set_d(tr.c01), c012 = vec4d_set_d(tr.c012), c12 = vec4d_set_d(tr.c12);
  size_t count = points < n ? points : n;
  /* What is carried to the limbs above: a signed number well within 2^100. */
  __int128 w = 0;
  for (size_t start = 0; start < count; start += BLK_SZ) {
    /* Garner's digits a0 in [0, p0), a1 in [0, p1), a2 in [-p2/2, p2/2],
       in place, a block at a time: the coefficient is a0 + p0 a1 + p0 p1 a2. */
    for (size_t i = start; i < start + BLK_SZ; i += 4) {
      vec4d a0 = vec4d_reduce_to_0n(vec4d_mulmod(tr_load(d0 + i), s0, p0, i0), p0, i0);
      vec4d a1 = vec4d_sub(vec4d_mulmod(tr_load(d1 + i), s1, p1, i1), vec4d_mulmod(a0, c01, p1, i1));
      a1 = vec4d_reduce_to_0n(a1, p1, i1);
      vec4d a2 = vec4d_sub(vec4d_mulmod(tr_load(d2 + i), s2, p2, i2), vec4d_mulmod(a0, c012, p2, i2));
      a2 = vec4d_sub(a2, vec4d_mulmod(a1, c12, p2, i2));
      a2 = vec4d_reduce_pm1n_to_pmhn(vec4d_reduce_to_pm1n(a2, p2, i2), p2);
      tr_store(d0 + i, a0);
      tr_store(d1 + i, a1);
      tr_store(d2 + i, a2);
    }
    size_t end = start + BLK_SZ < count ? start + BLK_SZ : count;
    for (size_t i = start; i < end; i++) {
      /* m = a1 + p1 a2 below 2^99 in size, then the coefficient
         a0 + p0 m = lo + hi 2^64: three products of limbs. */
      long long a0 = (long long)d0[i], a1 = (long long)d1[i], a2 = (long long)d2[i];
      __int128 m = (__int128)a2 * (long long)q1 + a1;
      unsigned __int128 lo = (unsigned __int128)(mp_limb_t)m * q0 + (mp_limb_t)a0;
      __int128 hi = (__int128)(long long)(m >> 64) * (long long)q0 + (__int128)(lo >> 64);
      unsigned __int128 s = (unsigned __int128)(mp_limb_t)w + (mp_limb_t)lo;
      out[i] = (mp_limb_t)s;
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

int tr_inverse(mp_limb_t *out, size_t n, double *d, unsigned depth, size_t points) {
  __int128 w = tr_carry(out, n, d, depth, points);
  if (w != 0 && w != -1) return 0;
  if (w) {
    mpn_neg(out, out, n);
    return -1;
  }
  return 1;
}

void tr_inverse_low(mp_limb_t *out, size_t n, double *d, unsigned depth, size_t points) {
  (void)tr_carry(out, n, d, depth, points);
}

int tr_inverse_wrap(mp_limb_t *out, double *d, unsigned depth) {
  size_t n = (size_t)1 << depth;
  __int128 w = tr_carry(out, n, d, depth, n);
  if (w < 0) return 0;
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
