// A combine's four products on the kept transforms together: nine
// transforms where four products would take twelve, the operands read by
// two products transformed once.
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

bool prod_combine(mpz_ptr p, mpz_srcptr pr, mpz_ptr q, mpz_srcptr qr, mpz_ptr g, mpz_srcptr gr, prod_budget budget) {
#if TALLISK_HAVE_TRANSFORM
  auto size = [](mpz_srcptr x) { return static_cast<mp_size_t>(mpz_size(x)); };
  mp_size_t n_pl = size(p), n_pr = size(pr), n_ql = size(q), n_qr = size(qr), n_gl = size(g);
  mp_size_t n_gr = gr ? size(gr) : n_gl;
  if (std::min({n_pl, n_pr, n_ql, n_qr, n_gl, n_gr}) < prod_combine_limbs || spread()) return false;
  // A sum's coefficients stay within the transforms' range at a limb a
  // coefficient while the shorter operand of each product is at most
  // tr_max_short limbs; past that, at fewer bits.
  auto shorter = [](mp_size_t a, mp_size_t b) { return std::min(a, b); };
  mp_size_t longest_short = std::max({shorter(n_pl, n_pr), shorter(n_ql, n_pr), shorter(n_gl, n_qr), shorter(n_gl, n_gr)});
  unsigned bits = tr_bits(static_cast<std::size_t>(longest_short), 2);
  if (bits == 0) return false;
  // The results' limbs: Q has one more for the carry of its sum.
  mp_size_t n_p = n_pl + n_pr, n_q = std::max(n_ql + n_pr, n_gl + n_qr) + 1, n_g = n_gl + n_gr;
  mp_size_t largest = std::max({n_p, n_q, gr ? n_g : 0});
  if (largest > budget.max_limbs) return false;
  auto coefs = [bits](mp_size_t n) { return tr_coefs(static_cast<std::size_t>(n), bits); };
  unsigned depth = tr_depth(coefs(largest));
  std::size_t doubles = tr_doubles(depth);
  std::size_t need = 3 * doubles * sizeof(double);
  if (!prod_room_bytes(need, thread_room().bytes, budget.heap_bytes)) return false;

  bool counted = checking.load(std::memory_order_relaxed);
  std::uint64_t want_p = 0, want_q = 0, want_g = 0;
  if (counted) {
    // pr and g are read by two products each: their residues once.
    std::uint64_t r_pr = signed_residue(pr), r_g = signed_residue(g);
    want_p = mulmod_check(signed_residue(p), r_pr);
    want_q = (mulmod_check(signed_residue(q), r_pr) + mulmod_check(r_g, signed_residue(qr))) % check_prime;
    if (gr) want_g = mulmod_check(r_g, signed_residue(gr));
  }
  int sign_p = mpz_sgn(p) * mpz_sgn(pr), sign_ql = mpz_sgn(q) * mpz_sgn(pr), sign_qr = mpz_sgn(g) * mpz_sgn(qr);
  int sign_g = gr ? mpz_sgn(g) * mpz_sgn(gr) : 0;
  auto points = [&coefs](mp_size_t n) { return tr_points(coefs(n)); };
  std::size_t t_p = points(n_p), t_q = points(n_q), t_g = points(n_g);
  auto forward = [depth, bits](double *t, mpz_srcptr x, std::size_t at) {
    tr_forward(t, depth, mpz_limbs_read(x), mpz_size(x), at, bits);
  };

  // Three transforms' room: pr's is read by P's product and Q's first, g's
  // by Q's second and G's; each operand is read before its slot is written.
  double *t1 = thread_room().take(need), *t2 = t1 + doubles, *t3 = t2 + doubles;
  forward(t1, pr, std::max(t_p, t_q));
  forward(t2, p, t_p);
  tr_mul(t2, t2, t1, depth, t_p, 0);
  combine_inverse(p, n_p, t2, depth, t_p, bits, sign_p);
  forward(t2, q, t_q);
  tr_mul(t2, t2, t1, depth, t_q, 0);
  forward(t1, g, std::max(t_q, gr ? t_g : 0));
  forward(t3, qr, t_q);
  // |q| |pr| + |g| |qr| or its difference, and then the sign of q pr.
  tr_mul(t2, t1, t3, depth, t_q, sign_ql * sign_qr);
  combine_inverse(q, n_q, t2, depth, t_q, bits, sign_ql);
  if (gr) {
    forward(t3, gr, t_g);
    tr_mul(t3, t3, t1, depth, t_g, 0);
    combine_inverse(g, n_g, t3, depth, t_g, bits, sign_g);
  }

  if (counted) {
    // Each result as the products it stands for: P's, Q's two, G's.
    struct {
      mpz_ptr result;
      std::uint64_t want;
      std::uint64_t products;
    } results[] = {{p, want_p, 1}, {q, want_q, 2}, {g, want_g, gr ? 1u : 0u}};
    for (auto &r : results) {
      if (r.products == 0) continue;
      count_checked(r.result, r.products);
      if (signed_residue(r.result) != r.want) count_failed();
    }
  }
  return true;
#else
  (void)p, (void)pr, (void)q, (void)qr, (void)g, (void)gr, (void)budget;
  return false;
#endif
}

void prod_combine_done() {
#if TALLISK_HAVE_TRANSFORM
  thread_room().release();
#endif
}

}  // namespace tallisk
