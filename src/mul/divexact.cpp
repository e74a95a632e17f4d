// Exact divisions by Hensel's blocks on the kept transforms: the divisor's
// 2-adic inverse by Newton's iteration, then the quotient a block of the
// divisor's length at a time, each block's product with the divisor
// wrapped around modulo 2^(64 n) - 1.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

#include "mul/internal.hpp"
#include "sys/numbers.hpp"

#if TALLISK_HAVE_TRANSFORM
#include "mul/transform.h"
#endif

namespace tallisk {

using namespace mul_internal;

#if TALLISK_HAVE_TRANSFORM
namespace {

// inv = d^-1 modulo 2^(64 k) for odd d, by Newton's iteration: from a limb's
// inverse, each step doubles the limbs that are right.
void inverse_2adic(mpz_ptr inv, mpz_srcptr d, mp_size_t k, const prod_budget &budget) {
  mpz_limbs_write(inv, 1)[0] = word_inverse(mpz_getlimbn(d, 0));
  mpz_limbs_finish(inv, 1);
  mpz_t low;
  big_int e;
  for (mp_size_t m = 1; m < k;) {
    mp_size_t m2 = std::min(2 * m, k);
    mp_bitcnt_t bits = static_cast<mp_bitcnt_t>(m2) * GMP_NUMB_BITS;
    mp_size_t dn = std::min(m2, static_cast<mp_size_t>(mpz_size(d)));
    // d inv = 1 + 2^(64 m) h modulo 2^(64 m2), and inv - inv (d inv - 1)
    // is right there: inv less 2^(64 m) times h inv modulo 2^(64 hn), for
    // which h and the low hn limbs of inv suffice.
    mp_size_t hn = m2 - m;
    mp_bitcnt_t shift = static_cast<mp_bitcnt_t>(m) * GMP_NUMB_BITS;
    prod_mul(e, mpz_roinit_n(low, mpz_limbs_read(d), dn), inv, budget);
    mpz_tdiv_r_2exp(e, e, bits);
    mpz_sub_ui(e, e, 1);
    mpz_tdiv_q_2exp(e, e, shift);
    mp_size_t inv_n = std::min(hn, static_cast<mp_size_t>(mpz_size(inv)));
    prod_mul(e, e, mpz_roinit_n(low, mpz_limbs_read(inv), inv_n), budget);
    mpz_tdiv_r_2exp(e, e, static_cast<mp_bitcnt_t>(hn) * GMP_NUMB_BITS);
    mpz_mul_2exp(e, e, shift);
    mpz_sub(inv, inv, e);
    mpz_fdiv_r_2exp(inv, inv, bits);
    m = m2;
  }
}

// The blocks of Hensel's division by d of k limbs, each of n = 2^depth >= k
// limbs: the transform of d at all n points, where a block times d wraps
// around modulo 2^(64 n) - 1, and that of d's inverse modulo 2^(64 n) at
// 2n, which holds a block times it.
struct hensel_divisor {
  mp_size_t k, n;
  unsigned depth;
  double *d_transform, *inv_transform, *work;
  big_int scratch;

  // z = z / d for z that d divides.
  void divide(mpz_ptr z) {
    mp_size_t zn = static_cast<mp_size_t>(mpz_size(z));
    if (zn == 0) return;
    assert(zn >= k);
    bool negative = mpz_sgn(z) < 0;
    mp_size_t qn = zn - k + 1;
    big_int quotient;
    mp_ptr q = mpz_limbs_write(quotient, qn);
    mp_ptr r = mpz_limbs_modify(z, zn);  // |z| less the blocks so far times d
    mp_ptr t = mpz_limbs_write(scratch, 2 * n);
    mp_ptr h = t + n;
    for (mp_size_t i = 0; i < qn; i += n) {
      mp_size_t kk = std::min(n, qn - i);
      // the block: the remainder's low kk limbs times the inverse, modulo 2^(64 kk)
      std::size_t points = tr_points(static_cast<std::size_t>(kk + n));
      tr_forward(work, depth + 1, r + i, static_cast<std::size_t>(kk), points, tr_limb_bits);
      tr_mul(work, work, inv_transform, depth + 1, points, 0);
      tr_inverse_low(q + i, static_cast<std::size_t>(kk), work, depth + 1, points, tr_limb_bits);
      mp_size_t bn = kk;
      while (bn > 0 && q[i + bn - 1] == 0) bn--;
      if (bn == 0) continue;
      // The block times d, e: its low kk limbs are those of the remainder,
      // and what lies above them, kk + k - n limbs at most, is below
      // 2^(64 kk).  So e modulo 2^(64 n) - 1, less the remainder's low
      // limbs, is the rest of e's limbs rotated: the top ones at the
      // bottom, under those from kk to n.
      tr_forward(work, depth, q + i, static_cast<std::size_t>(bn), static_cast<std::size_t>(n), tr_limb_bits);
      tr_mul(work, work, d_transform, depth, static_cast<std::size_t>(n), 0);
      int closed = tr_inverse_wrap(t, work, depth, tr_limb_bits);
      assert(closed == 1);
      if (mpn_sub(t, t, n, r + i, kk)) mpn_sub_1(t, t, n, 1);
      mpn_copyi(h, t + kk, n - kk);
      mpn_copyi(h + (n - kk), t, kk);
      // the remainder less e, whose low kk limbs then are 0
      mpn_zero(r + i, kk);
      mp_size_t above = zn - i - kk, hn = n;
      hn = limbs_in_use(h, hn);
      assert(hn <= above);
      mp_limb_t borrow = mpn_sub(r + i + kk, r + i + kk, above, h, hn);
      assert(borrow == 0);
    }
    assert(mpn_zero_p(r, zn));
    qn = limbs_in_use(q, qn);
    mpz_limbs_finish(quotient, negative ? -qn : qn);
    mpz_swap(z, quotient);
  }
};

// prod_divexact by Hensel's blocks, where d has prod_divexact_limbs limbs or
// more and the blocks fit; false, having changed nothing, elsewhere.
bool divexact_blocks(mpz_ptr x, mpz_ptr y, mpz_srcptr d, const prod_budget &budget) {
  mp_size_t k = static_cast<mp_size_t>(mpz_size(d));
  auto long_quotient = [k](mpz_srcptr z) { return static_cast<mp_size_t>(mpz_size(z)) >= 2 * k; };
  unsigned depth = tr_depth(static_cast<std::size_t>(k));
  mp_size_t n = mp_size_t{1} << depth;
  // d's transform, and the inverse's and the blocks' at twice the points
  std::size_t doubles = tr_doubles(depth);
  std::size_t need = 5 * doubles * sizeof(double);
  if (spread() || 2 * n > budget.max_limbs || !(long_quotient(x) || long_quotient(y)) ||
      static_cast<std::size_t>(n) > tr_max_short() || !prod_room_bytes(need, thread_room().bytes, budget.heap_bytes))
    return false;
  bool counted = checking.load(std::memory_order_relaxed);
  std::uint64_t want_x = counted ? signed_residue(x) : 0, want_y = counted ? signed_residue(y) : 0;
  big_int inv;
  inverse_2adic(inv, d, n, budget);
  double *at = thread_room().take(need);
  hensel_divisor by{k, n, depth, at, at + doubles, at + 3 * doubles, {}};
  tr_forward(by.d_transform, depth, mpz_limbs_read(d), static_cast<std::size_t>(k), static_cast<std::size_t>(n), tr_limb_bits);
  tr_forward(by.inv_transform, depth + 1, mpz_limbs_read(inv), mpz_size(inv), static_cast<std::size_t>(2 * n),
             tr_limb_bits);
  by.divide(x);
  by.divide(y);
  if (counted) {
    // Each quotient times d against the dividend, as the products they stand for.
    std::uint64_t rd = signed_residue(d);
    for (auto [z, want] : {std::pair<mpz_ptr, std::uint64_t>{x, want_x}, {y, want_y}}) {
      count_checked(z, 1);
      if (mulmod_check(signed_residue(z), rd) != want) count_failed();
    }
  }
  return true;
}

}  // namespace
#endif

void prod_divexact(mpz_ptr x, mpz_ptr y, mpz_srcptr d, prod_budget budget) {
#if TALLISK_HAVE_TRANSFORM
  if (mpz_size(d) >= static_cast<std::size_t>(prod_divexact_limbs) && divexact_blocks(x, y, d, budget)) return;
#else
  (void)budget;
#endif
  mpz_divexact(x, x, d);
  mpz_divexact(y, y, d);
}

}  // namespace tallisk
