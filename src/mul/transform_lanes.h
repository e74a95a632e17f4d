/* The vector loops of the kept transforms at one width, included by
   transform.c once for each: LANES doubles at a time, the helpers named
   VN(op) (a product modulo a prime and the reductions, as transform.c
   describes them), the loops named LN(name), compiled for LANES_TARGET.
   Every length is a multiple of 256. */

/* Prime k's residues of the block of limbs hi 2^32 + lo, in [-p/2, p/2]. */
static LANES_TARGET void LN(residues)(double *dk, const double *hi, const double *lo, int k) {
  VEC p = VN(set_d)(tr.p[k]), pinv = VN(set_d)(tr.pinv[k]), c32 = VN(set_d)(tr.c32[k]);
  for (size_t i = 0; i < BLK_SZ; i += LANES) {
    VEC r = VN(add)(VN(mulmod)(VN(load_aligned)(hi + i), c32, p, pinv), VN(load_aligned)(lo + i));
    VN(store_aligned)(dk + i, VN(reduce_pm1n_to_pmhn)(VN(reduce_to_pm1n)(r, p, pinv), p));
  }
}

/* r = a b modulo prime k, or r = r + sign a b (sign 1 or -1), at the first
   `points` points; r may be a or b when it is not added to. */
static LANES_TARGET void LN(pointwise)(double *r, const double *a, const double *b, int k, size_t points, int sign) {
  VEC p = VN(set_d)(tr.p[k]), pinv = VN(set_d)(tr.pinv[k]);
  if (sign == 0) {
    for (size_t i = 0; i < points; i += LANES)
      VN(store_aligned)(r + i, VN(reduce_to_pm1n)(VN(mulmod)(VN(load_aligned)(a + i), VN(load_aligned)(b + i), p, pinv), p, pinv));
    return;
  }
  VEC s = VN(set_d)(sign > 0 ? 1.0 : -1.0);
  for (size_t i = 0; i < points; i += LANES) {
    VEC t = VN(mulmod)(VN(load_aligned)(a + i), VN(mul)(s, VN(load_aligned)(b + i)), p, pinv);
    VN(store_aligned)(r + i, VN(reduce_to_pm1n)(VN(add)(VN(load_aligned)(r + i), t), p, pinv));
  }
}

/* Garner's digits of the block at `start`, in place: a0 in [0, p0), a1 in
   [0, p1), a2 in [-p2/2, p2/2], the coefficient a0 + p0 a1 + p0 p1 a2. */
static LANES_TARGET void LN(garner)(double *d0, double *d1, double *d2, size_t start, unsigned depth) {
  VEC p0 = VN(set_d)(tr.p[0]), p1 = VN(set_d)(tr.p[1]), p2 = VN(set_d)(tr.p[2]);
  VEC i0 = VN(set_d)(tr.pinv[0]), i1 = VN(set_d)(tr.pinv[1]), i2 = VN(set_d)(tr.pinv[2]);
  /* The inverse leaves 2^depth times the coefficients. */
  VEC s0 = VN(set_d)(tr.scale[0][depth]), s1 = VN(set_d)(tr.scale[1][depth]), s2 = VN(set_d)(tr.scale[2][depth]);
  VEC c01 = VN(set_d)(tr.c01), c012 = VN(set_d)(tr.c012), c12 = VN(set_d)(tr.c12);
  for (size_t i = start; i < start + BLK_SZ; i += LANES) {
    VEC a0 = VN(reduce_to_0n)(VN(mulmod)(VN(load_aligned)(d0 + i), s0, p0, i0), p0, i0);
    VEC a1 = VN(sub)(VN(mulmod)(VN(load_aligned)(d1 + i), s1, p1, i1), VN(mulmod)(a0, c01, p1, i1));
    a1 = VN(reduce_to_0n)(a1, p1, i1);
    VEC a2 = VN(sub)(VN(mulmod)(VN(load_aligned)(d2 + i), s2, p2, i2), VN(mulmod)(a0, c012, p2, i2));
    a2 = VN(sub)(a2, VN(mulmod)(a1, c12, p2, i2));
    a2 = VN(reduce_pm1n_to_pmhn)(VN(reduce_to_pm1n)(a2, p2, i2), p2);
    VN(store_aligned)(d0 + i, a0);
    VN(store_aligned)(d1 + i, a1);
    VN(store_aligned)(d2 + i, a2);
  }
}
