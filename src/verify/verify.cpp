// The checks of the float phase by residuals, the products' counts, the
// hashes of the number as written and as known, and the verdict.
#include "verify/verify.hpp"

#include <cmath>

#include "arith/residue.hpp"
#include "float/newton.hpp"
#include "mul/product.hpp"

namespace tallisk {

namespace {

// The number's SHA-256 (number_sha256: its line with the newline) for counts
// that are powers of ten.  Each was computed by tallisk and confirmed by an
// independent program: 10 to 10^5 by mpmath's pi, 10^6 to 10^8 by MPFR's
// mpfr_const_pi rounded to the nearest, 10^9 by Arb's arb_const_pi (the
// benchmark's harness).
struct known_hash {
  std::uint64_t digits;
  const char *sha256;
};
constexpr known_hash known_hashes[] = {
    {10, "a3e22dc7691d5dec82bc1f03894b8c41865393227bb7917d405cdc2c47992e69"},
    {100, "9b4122bd6898b78de6526e0313601cabe59272e2043ddb3572193a1bb6f9298a"},
    {1000, "ae2fcc4598b496c7c55b184a0eba4919d0d390a192007d52f325a8f450153f21"},
    {10000, "3fdd6c06d7cb38cfe2e0e5ecab66de3b6fb5231b09f300023444af712374efb8"},
    {100000, "928544a3aa77d96c9f84b901cc953862bff5742ae9102202ee42093928e373df"},
    {1000000, "bee852df2f9da3e91018dbcf2ff992e70eefdf58dccb6a4ef30b40cff06ccb2d"},
    {10000000, "97575a262b8ed4ff074b4d5b87beff2f13f4406d68ca44419eae11cf2804cada"},
    {100000000, "21203cdb114fc750419f808d6083d0d4d7dbc85eaf5454c29c80dc185341b302"},
    {1000000000, "03ee0188feef064f666455f98463c90fe2e75964f203665fdea6bccc15d86caa"},
};


// |x|, rounded up.
ebound upper(mpf_srcptr x) {
  if (mpf_sgn(x) == 0) return {};
  long exp = 0;
  double mant = std::fabs(mpf_get_d_2exp(&exp, x));
  return ebound::of(mant * (1 + 0x1p-50)) * ebound::pow2(exp);
}

// The precision of a check's products: 128 bits above the operands'.
mp_bitcnt_t check_prec(mpf_srcptr a, mpf_srcptr b) { return std::max(mpf_get_prec(a), mpf_get_prec(b)) + 128; }

// The bits to which a product that should be within `e` of a value, in
// proportion, is claimed to be known (prod_mpf_mul_near), with room to
// spare: a product that is not so near is made whole, and the residual
// then shows it.
mp_bitcnt_t near_bits(ebound e) {
  double l = e.log2();
  return l < -16 ? static_cast<mp_bitcnt_t>(-l) - 8 : 0;
}

}  // namespace

check_result verify_inputs(const pi_audit &audit) {
  check_result r;
  r.passed = audit.inputs_right;
  r.what = r.passed ? "the float phase's inputs" : "the float phase's inputs (not those of the series)";
  return r;
}

check_result verify_products(const prod_check_counts &counts) {
  check_result r;
  r.passed = counts.failed == 0;
  std::string wrapped = counts.wrapped == 0 ? std::string()
                                             : " and " + std::to_string(counts.wrapped) + " wrapped ones modulo 2^64 - 1";
  r.what = r.passed ? std::to_string(counts.checked) + " products modulo 2^61 - 1" + wrapped
                    : std::string("the products (") + counts.first_failed + ": one disagrees with its operands' residues)";
  return r;
}


// Under nine tenths of the run's heap ceiling: at the whole of it a
// check's product fits unsplit beside the float phase's numbers and the
// peak rises well past the run's (bench/results/tuning.md).
prod_budget verify_budget(prod_budget run) {
  run.heap_bytes = run.heap_bytes / 10 * 9;
  return run;
}

std::uint64_t verify_float_residue(mpf_srcptr x) {
  mpz_t limbs;
  return prod_residue(mpz_roinit_n(limbs, x->_mp_d, std::abs(x->_mp_size)), mersenne61);
}

check_result verify_root(const pi_audit &audit, const prod_budget &budget) {
  if (!audit.root_check) return verify_root(audit.root, budget);
  check_result r = *audit.root_check;
  if (r.passed && !audit.root_kept) {
    r.passed = false;
    r.what = "the square root (the last product took another)";
  }
  return r;
}

check_result verify_root(mpf_srcptr s, const prod_budget &budget) {
  // s = sqrt(640320) (1 + e): s^2 - 640320 = 640320 (2e + e^2), and the
  // square here is within eps of s^2.
  big_float t(check_prec(s, s)), square(64);
  ebound eps = my_op_error(mpf_get_prec(t)), e = my_sqrt_error(mpf_get_prec(s));
  mpf_set_ui(square, 640320);
  prod_mpf_mul_near(t, s, s, square, near_bits(ebound::of(2) * e + e * e + ebound::of(2) * eps), budget);
  mpf_sub_ui(t, t, 640320);
  ebound allowed = ebound::of(640320) * (ebound::of(2) * e + e * e + ebound::of(2) * eps);
  check_result r;
  r.passed = mpf_sgn(s) > 0 && upper(t) < allowed;
  r.what = r.passed ? "the square root squared" : "the square root (its square is not 640320)";
  return r;
}

check_result verify_value(mpf_srcptr v, const pi_audit &audit, const prod_budget &budget) {
  check_result r;
  if (audit.value_seal) {
    // v is the quotient x times the root as the last product rounds, if its
    // seal holds.  Then v d - n s = s (x d - n) + x s d b, b the product's
    // error, and x = n / d (1 + a), a the division's: x d - n = n a, and the
    // product here is within eps of x d.
    mpf_srcptr x = audit.quotient, n = audit.numerator;
    mp_bitcnt_t q = check_prec(x, audit.divisor);
    big_float t(q);
    ebound eps = my_op_error(q), a = my_div_error(mpf_get_prec(v));
    prod_mpf_mul_near(t, x, audit.divisor, n, near_bits(a + eps + a * eps), budget);
    mpf_sub(t, t, n);
    ebound allowed = upper(n) * (a + eps + a * eps) * ebound::of(1.0001);
    bool product = prod_seal_holds(v, *audit.value_seal);
    bool quotient = mpf_sgn(n) > 0 && upper(t) < allowed;
    r.passed = product && quotient;
    r.what = r.passed  ? "the value against P, Q and the root"
             : product ? "the division (the quotient disagrees with P and Q)"
                       : "the last product (the value is not the quotient times the root)";
    return r;
  }
  // v = n / d (1 + a) s (1 + b), a the division's error and b the last
  // product's: v d - n s = n s ((1 + a)(1 + b) - 1), and the two products
  // here are each within eps of theirs.
  mp_bitcnt_t q = check_prec(v, audit.divisor);
  big_float x(q), y(q);
  prod_mpf_mul(x, v, audit.divisor, budget);
  prod_mpf_mul(y, audit.numerator, audit.root, budget);
  mpf_sub(x, x, y);
  mp_bitcnt_t prec = mpf_get_prec(v);
  ebound eps = my_op_error(q), a = my_div_error(prec), b = my_op_error(prec);
  ebound sum = a + b + ebound::of(2) * eps;
  ebound allowed = upper(y) * (sum + sum * sum) * ebound::of(1.0001);
  r.passed = mpf_sgn(y.v) > 0 && upper(x) < allowed;
  r.what = r.passed ? "the value against P, Q and the root"
                    : "the float phase (the value disagrees with P, Q and the root)";
  return r;
}

check_result verify_output(std::string_view number_sha256, std::string_view written, std::string_view read_back) {
  check_result r;
  if (written != number_sha256) {
    r.what = "the number as written (its bytes differ from the checked number)";
  } else if (!read_back.empty() && read_back != number_sha256) {
    r.what = "the number as read back from standard output's file";
  } else {
    r.passed = true;
    r.what = read_back.empty() ? "the bytes written" : "the bytes written and read back";
  }
  return r;
}

check_result verify_known(std::uint64_t digits, std::string_view sha256) {
  check_result c;
  for (const known_hash &known : known_hashes) {
    if (known.digits != digits) continue;
    c.passed = sha256 == known.sha256;
    c.what = "the SHA-256 of the " + std::to_string(digits) + "-digit number";
    return c;
  }
  c.skipped = true;
  c.what = "no known SHA-256 for " + std::to_string(digits) + " digits";
  return c;
}

verdict verify_verdict(const check_result *checks, int count) {
  verdict v;
  std::string passed, failed;
  for (int i = 0; i < count; i++) {
    const check_result &c = checks[i];
    if (c.skipped) continue;
    std::string &list = c.passed ? passed : failed;
    if (!list.empty()) list += ", ";
    list += c.what;
  }
  v.passed = failed.empty();
  if (passed.empty()) passed = "no check applies";
  v.line = v.passed ? "tallisk: verified: " + passed : "tallisk: verification FAILED: " + failed;
  return v;
}

}  // namespace tallisk
