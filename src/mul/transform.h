/* Kept transforms: integer products whose operands are transformed once
   and reused, and whose sums are taken before the inverse.

   An integer of n limbs is read as a polynomial with `bits` of its bits per
   coefficient: 64, one limb, where the product is within the transforms'
   range so, fewer where it is longer.  Its transform is that polynomial's values, modulo each of
   three primes of FLINT's small-prime FFT, at a prefix of the transform's
   points; the product of two transforms of the same depth is the
   transform of the integers' product, and a sum of such products is the
   transform of the sum.  The inverse takes the coefficients back by the
   Chinese remainder theorem and carries them into limbs.

   A coefficient of a sum of two products of operands whose shorter one has
   m coefficients of b bits is below 2 m 2^(2 b) in magnitude, which the
   primes' product holds as a signed residue for m up to tr_max_short at
   64 bits; a single product's coefficients, unsigned, hold for twice
   that.  Each bit fewer a coefficient holds four times as many.

   C, since FLINT's fft_small.h is C's; tallisk's C++ calls it through
   extern "C". */
#ifndef TALLISK_TRANSFORM_H
#define TALLISK_TRANSFORM_H

#include <stddef.h>

#include <gmp.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The primes of a transform; the doubles of prime k follow those of
   prime k - 1 at a distance of 2^depth. */
enum { tr_primes = 3 };

/* The width of the transforms' own vector loops from now on: eight doubles
   where the processor has AVX-512 and want is 8 or more, else four; returns
   it.  Runs take the widest; the tests take both. */
int tr_lanes(int want);

/* The longest shorter operand, in limbs, of a sum of two products at 64
   bits a coefficient. */
size_t tr_max_short(void);

/* The widest coefficients, a limb each, and the narrowest the transforms
   take. */
enum { tr_limb_bits = 64, tr_min_bits = 40 };

/* The widest coefficients, of at most 64 bits, at which `products` (1, or
   2 summed) products whose shorter operand has short_limbs limbs stay
   within the transforms' range; 0 where even tr_min_bits do not. */
unsigned tr_bits(size_t short_limbs, int products);

/* The coefficients that n limbs make at `bits` a coefficient. */
size_t tr_coefs(size_t n, unsigned bits);

/* The deepest transform: 2^40 points, far beyond any product's. */
enum { tr_max_depth = 40 };

/* The depth (log2 of the points) that holds n coefficients. */
unsigned tr_depth(size_t n);

/* The points of a transform that holds n coefficients: n rounded up to the
   transform's blocks of 256. */
size_t tr_points(size_t n);

/* The doubles a transform of this depth takes: it uses all 2^depth points
   of each prime as room, whatever its prefix. */
size_t tr_doubles(unsigned depth);

/* The transform of the n limbs at a at `bits` a coefficient, at the first
   `points` points (a multiple of 256, at most 2^depth, at least the
   coefficients rounded up to 256), into d of tr_doubles(depth) doubles,
   64-byte aligned.  The operands of a product, and its inverse, take the
   same bits. */
void tr_forward(double *d, unsigned depth, const mp_limb_t *a, size_t n, size_t points, unsigned bits);

/* The transform of the product of the an limbs at a and the bn at b, at
   the first `points` points (as tr_forward's), into d: tr_doubles(depth)
   doubles and, unless a is b (a square), 2^depth more after them, where
   b's transform is taken a prime at a time and multiplied into a's. */
void tr_product(double *d, unsigned depth, const mp_limb_t *a, size_t an, const mp_limb_t *b, size_t bn, size_t points,
                unsigned bits);

/* r = a b, or r = r + a b, or r = r - a b (sign 0, 1, -1) at the first
   `points` points; r may be a or b only when sign is 0. */
void tr_mul(double *r, const double *a, const double *b, unsigned depth, size_t points, int sign);

/* The coefficients of the transform d (destroyed) of an integer of at most
   n limbs, whose transform was taken at `points` points, at least its
   coefficients, carried into
   out[0, n).  Signed: returns -1 when the integer is negative, and out holds
   its magnitude, else 1; 0 when the coefficients do not make an integer of
   n limbs (a transform spoilt, or a result longer than n). */
int tr_inverse(mp_limb_t *out, size_t n, double *d, unsigned depth, size_t points, unsigned bits);

/* The low n limbs of the nonnegative integer whose transform d (destroyed)
   was taken at `points` points, at least its coefficients, into out[0, n):
   the limbs above are neither written nor checked. */
void tr_inverse_low(mp_limb_t *out, size_t n, double *d, unsigned depth, size_t points, unsigned bits);

/* The limbs of tr_inverse_wrap's result: bits 2^depth / 64. */
size_t tr_wrap_limbs(unsigned depth, unsigned bits);

/* The integer whose transform d (destroyed) was taken at all 2^depth
   points, modulo 2^(64 W) - 1 for W = tr_wrap_limbs(depth, bits), into
   the W limbs at out, in [0, 2^(64 W) - 1): a product there wraps around,
   its limbs from W on added to those from 0.  For products of nonnegative
   integers; returns 0 where the coefficients make a negative integer (a
   transform spoilt), else 1. */
int tr_inverse_wrap(mp_limb_t *out, double *d, unsigned depth, unsigned bits);

#ifdef __cplusplus
}
#endif

#endif
