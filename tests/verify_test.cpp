// The checks of --verify: the BBP digits against published ones and MPFR's,
// and every check against a right result and against one spoiled in the way
// it exists to catch (a flipped bit of the value, a changed printed digit).
#include <gtest/gtest.h>

#include <mpfr.h>

#include <string>

#include "run/compute.hpp"
#include "sys/hash.hpp"
#include "plan/plan.hpp"
#include "series/series.hpp"
#include "support.hpp"
#include "verify/verify.hpp"

using namespace tallisk;

namespace {

// Hexadecimal digits d + 1 to d + n of pi after the point, from MPFR.
std::string mpfr_hex(std::uint64_t d, int n) {
  mpfr_t pi;
  mpfr_init2(pi, static_cast<mpfr_prec_t>(4 * (d + n) + 128));
  mpfr_const_pi(pi, MPFR_RNDN);
  mpfr_mul_2ui(pi, pi, 4 * d, MPFR_RNDN);
  mpfr_frac(pi, pi, MPFR_RNDN);
  mpfr_mul_2ui(pi, pi, 4 * static_cast<unsigned long>(n), MPFR_RNDN);
  mpz_t z;
  mpz_init(z);
  mpfr_get_z(z, pi, MPFR_RNDZ);
  std::string hex = gmp_string(mpz_get_str(nullptr, 16, z));
  for (char &c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  mpz_clear(z);
  mpfr_clear(pi);
  return std::string(n - hex.size(), '0') + hex;
}

// pi for `digits` digits as the program computes it, with its printed number.
struct computed {
  pi_result result;
  std::uint64_t digits;
  explicit computed(std::uint64_t digits) : digits(digits) {
    result = pi_run(digits, {.dots = false, .keep_value = true});
  }
};

}  // namespace

TEST(Verify, BbpDigitsAgreeWithPublishedAndMpfr) {
  // Published: pi = 3.243F6A8885A308D3...; from position 10^6 on the digits
  // run 26C65E52CB4593 (Bailey, Borwein and Plouffe, 1997).
  EXPECT_EQ(bbp_hex(0, 8), "243F6A88");
  EXPECT_EQ(bbp_hex(8, 8), "85A308D3");
  EXPECT_EQ(bbp_hex(999999, 8), "26C65E52");
  EXPECT_EQ(bbp_hex(1000005, 8), "52CB4593");
  // Positions where the moduli cross a power of two.
  for (std::uint64_t d : {1u, 2u, 15u, 16u, 127u, 4095u, 65535u, 262143u}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(bbp_hex(d, 8), mpfr_hex(d, 8));
  }
}

// The 64-bit arithmetic of the large moduli (past 2^31, so past position
// 2^28) gives the 32-bit one's terms, and so do the vector lanes (AVX-512's
// and AVX2's, where the processor has them) and ranges on threads.
TEST(Verify, BbpSumIsTheSameInWideWordsAndInParts) {
  for (std::uint64_t d : {0u, 1u, 2u, 5u, 4096u, 100003u, 999999u}) {
    SCOPED_TRACE(d);
    std::uint64_t f = bbp_fraction(d, 1, ~std::uint64_t{0}, bbp_lanes::words);
    EXPECT_EQ(bbp_fraction(d), f);
    EXPECT_EQ(bbp_fraction(d, 1, ~std::uint64_t{0}, bbp_lanes::avx2), f);
    EXPECT_EQ(bbp_fraction(d, 2, ~std::uint64_t{0}, bbp_lanes::avx2), f);
    EXPECT_EQ(bbp_fraction(d, 1, 0), f);
    EXPECT_EQ(bbp_fraction(d, 1, d / 3), f);
    EXPECT_EQ(bbp_fraction(d, 3), f);
    EXPECT_EQ(bbp_fraction(d, 4, d / 2), f);
  }
}

// The lanes' arithmetic where it changes: the squarings kept below 2q up to
// moduli of 2^30, reduced at every step above, and the 64-bit moduli from
// 2^31, each range against the words.
TEST(Verify, BbpLanesAgreeWithWordsAcrossTheirRanges) {
  const std::uint64_t d = (std::uint64_t{1} << 28) + 100;
  for (std::uint64_t around : {std::uint64_t{16384}, (std::uint64_t{1} << 27) - 1, std::uint64_t{1} << 28}) {
    SCOPED_TRACE(around);
    std::uint64_t lo = around - 3001, hi = around + 2999;
    std::uint64_t words = bbp_part(d, lo, hi, bbp_lanes::words);
    EXPECT_EQ(bbp_part(d, lo, hi, bbp_lanes::avx2), words);
    EXPECT_EQ(bbp_part(d, lo, hi, bbp_lanes::widest), words);
  }
}

TEST(Verify, PositionLeavesTheMarginAboveTheBound) {
  EXPECT_EQ(verify_position(ebound::pow2(-100)), 18);  // (100 - 26) / 4
  EXPECT_EQ(verify_position(ebound::pow2(-26)), 0);
  EXPECT_EQ(verify_position(ebound::pow2(-25)), -1);
  // The plan's bound at a million digits reaches past 3.3 million bits.
  std::int64_t d = verify_position(pi_bound(ext_precision(1000000), run_plan(1000000).terms));
  EXPECT_GT(d, 830000);
  EXPECT_LT(d, 831000);
}

// A right run passes all three; a bit flipped anywhere in the 22 bits
// after the position fails the BBP check alone; a changed printed digit fails
// the residues and the hash, not the BBP check.
TEST(Verify, EveryCheckPassesARightRunAndFailsASpoiledOne) {
  computed run(1000);
  mpf_srcptr v = run.result.value;
  std::string number{std::string_view(run.result.number)};
  ASSERT_EQ(number, pi_reference(1000));
  std::int64_t d = verify_position(run.result.error);
  ASSERT_GT(d, 800);
  std::uint64_t bbp = bbp_fraction(static_cast<std::uint64_t>(d));

  check_result right[] = {verify_binary(v, d, bbp), verify_digits(v, 1000, number),
                          verify_known(1000, number_sha256(number))};
  for (const check_result &c : right) EXPECT_TRUE(c.passed && !c.skipped) << c.what;
  verdict all = verify_verdict(right, 3);
  EXPECT_TRUE(all.passed);
  EXPECT_EQ(all.line, "tallisk: verified: hexadecimal digits " + std::to_string(d + 1) + "-" +
                          std::to_string(d + 6) + " by BBP, the digits modulo three 61-bit primes, " +
                          "the SHA-256 of the 1000-digit number");

  // v = m 2^e exactly; flip bit 4d + i after the point.
  for (int i = 1; i <= 22; i++) {
    SCOPED_TRACE(i);
    mpf_t flipped, bit;
    mpf_init2(flipped, mpf_get_prec(v));
    mpf_init2(bit, 64);
    mpf_set_ui(bit, 1);
    mpf_div_2exp(bit, bit, static_cast<mp_bitcnt_t>(4 * d + i));
    mpf_t scaled;
    mpf_init2(scaled, mpf_get_prec(v));
    // Whether the bit is set decides between adding and subtracting it.
    mpf_mul_2exp(scaled, v, static_cast<mp_bitcnt_t>(4 * d + i));
    mpf_floor(scaled, scaled);
    mpf_div_2exp(scaled, scaled, 1);
    bool set = !mpf_integer_p(scaled);
    (set ? mpf_sub : mpf_add)(flipped, v, bit);
    check_result c = verify_binary(flipped, d, bbp);
    EXPECT_FALSE(c.passed);
    verdict one = verify_verdict(&c, 1);
    EXPECT_EQ(one.line, "tallisk: verification FAILED: " + c.what);
    mpf_clears(flipped, bit, scaled, nullptr);
  }

  for (std::size_t at : {std::size_t{2}, std::size_t{500}, number.size() - 3}) {
    SCOPED_TRACE(at);
    std::string changed = number;
    changed[at] = changed[at] == '9' ? '8' : static_cast<char>(changed[at] + 1);
    check_result spoiled[] = {verify_binary(v, d, bbp), verify_digits(v, 1000, changed),
                              verify_known(1000, number_sha256(changed))};
    EXPECT_TRUE(spoiled[0].passed);
    EXPECT_FALSE(spoiled[1].passed);
    EXPECT_FALSE(spoiled[2].passed);
    EXPECT_EQ(verify_verdict(spoiled, 3).line,
              "tallisk: verification FAILED: the digits modulo three 61-bit primes, the SHA-256 of the "
              "1000-digit number");
  }
  // A digit lost or not a digit at all.
  EXPECT_FALSE(verify_digits(v, 1000, number.substr(0, 10) + number.substr(11)).passed);
  EXPECT_FALSE(verify_digits(v, 1000, "0.31415x" + number.substr(8)).passed);
  // ':' after '9' would be ten: "10" as "0:" keeps the value, not the digits.
  for (std::size_t at : {number.find("10", 2), number.rfind("10")}) {
    ASSERT_NE(at, std::string::npos);
    std::string same_value = number;
    same_value.replace(at, 2, "0:");
    EXPECT_FALSE(verify_digits(v, 1000, same_value).passed) << at;
  }
  EXPECT_FALSE(verify_digits(v, 1000, "garbage").passed);
}

// In hexadecimal: the printed digits against the value by residues, and the
// last ones against BBP's own at their position, rounded.  A digit changed
// among the last few fails both; one changed before them fails the residues
// alone; every check names what it compared.
TEST(Verify, HexadecimalDigitsAgainstTheValueAndBbp) {
  for (std::uint64_t n : {1ul, 7ul, 1000ul, 40000ul}) {
    SCOPED_TRACE(n);
    pi_result run = pi_run(n, {.dots = false, .keep_value = true, .hex = true});
    std::string number{std::string_view(run.number)};
    ASSERT_EQ(number, pi_hex_reference(n));
    std::int64_t d = verify_hex_position(n);
    ASSERT_GE(d, 0);
    std::uint64_t bbp = bbp_fraction(static_cast<std::uint64_t>(d));
    scaled_residues scaled = verify_scale(run.value, n, {}, true);
    check_result right[] = {verify_digits(scaled, n, number, true), verify_hex_end(number, n, bbp),
                            verify_decision(scaled, run.error, n, true)};
    for (const check_result &c : right) EXPECT_TRUE(c.passed && !c.skipped) << c.what;
    EXPECT_EQ(right[1].what, "the last hexadecimal digits " + std::to_string(d + 1) + "-" + std::to_string(n) +
                                 " by BBP");
    // The printed form drops trailing zeros: put them back to reach digit n.
    std::string full = number.substr(0, number.find('@'));
    full.resize(3 + n, '0');
    for (std::uint64_t at : {std::uint64_t{3}, static_cast<std::uint64_t>(d) + 3, n + 2}) {
      if (at > n + 2) continue;
      SCOPED_TRACE(at);
      std::string changed = full;
      changed[at] = changed[at] == 'f' ? '0' : changed[at] == '9' ? 'a' : static_cast<char>(changed[at] + 1);
      changed += "@1";
      EXPECT_FALSE(verify_digits(scaled, n, changed, true).passed);
      EXPECT_EQ(verify_hex_end(changed, n, bbp).passed, at >= static_cast<std::uint64_t>(d) + 3 ? false : true);
    }
  }
  // Nothing after the point: nothing to compare.
  EXPECT_TRUE(verify_hex_end("0.3@1", 0, 0).skipped);
  EXPECT_FALSE(verify_hex_end("0.3243f6@2", 6, bbp_fraction(0)).passed);
}

// The value's check takes the last product's seal and the quotient's
// residual when the value was computed in this process, and two products of
// its own when it was read from a checkpoint (unsealed).  A bit flipped
// after the run in the value, the quotient, the numerator or the root shows
// either way, naming the stage; also where the residuals' products, known
// to be near a value, take the kept transforms at fewer points (a spoiled
// operand is then not near, and the product is made whole).
TEST(Verify, ValueCheckFindsAFlippedBitSealedOrNot) {
  pi_audit audit;
  pi_result run = pi_run(100000, {.dots = false, .keep_value = true, .audit = &audit});
  ASSERT_TRUE(audit.value_seal);
  const std::optional<prod_seal> seal = audit.value_seal;
  mpf_ptr value = run.value;
  struct {
    mpf_ptr flipped;  // null: none
    bool sealed;
    const char *what;
  } cases[] = {
      {nullptr, true, "the value against P, Q and the root"},
      {nullptr, false, "the value against P, Q and the root"},
      {value, true, "the last product (the value is not the quotient times the root)"},
      {value, false, "the float phase (the value disagrees with P, Q and the root)"},
      {audit.quotient, true, "the division (the quotient disagrees with P and Q)"},
      {audit.numerator, true, "the division (the quotient disagrees with P and Q)"},
      {audit.numerator, false, "the float phase (the value disagrees with P, Q and the root)"},
  };
  prod_budget own;
  own.own_transforms = true;
  for (const prod_budget &budget : {prod_budget{}, own}) {
    SCOPED_TRACE(budget.own_transforms ? "the kept transforms" : "the engine's products");
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (c.sealed ? ", sealed" : ", unsealed"));
      audit.value_seal = c.sealed ? seal : std::nullopt;
      // A bit of the limb a third of the way up, flipped and then put back.
      mp_limb_t bit = mp_limb_t{1} << 17;
      mp_limb_t *limb = c.flipped ? c.flipped->_mp_d + std::abs(c.flipped->_mp_size) / 3 : nullptr;
      if (limb) *limb ^= bit;
      check_result r = verify_value(value, audit, budget);
      if (limb) *limb ^= bit;
      EXPECT_EQ(r.passed, c.flipped == nullptr);
      EXPECT_EQ(r.what, c.what);
    }
    mpf_ptr root = audit.root;
    EXPECT_TRUE(verify_root(audit, budget).passed);
    for (mp_bitcnt_t at : {mpf_get_prec(root) / 3, mpf_get_prec(root) / 2, mpf_get_prec(root) - 40}) {
      SCOPED_TRACE(at);
      mp_limb_t *limb = root->_mp_d + at / GMP_NUMB_BITS;
      mp_limb_t bit = mp_limb_t{1} << (at % GMP_NUMB_BITS);
      *limb ^= bit;
      check_result r = verify_root(audit, budget);
      *limb ^= bit;
      EXPECT_FALSE(r.passed);
      EXPECT_EQ(r.what, "the square root (its square is not 640320)");
    }
    // Checked beside the series, the root's check holds only for the root
    // that the last product took.
    audit.root_check = verify_root(root, budget);
    EXPECT_TRUE(verify_root(audit, budget).passed);
    audit.root_kept = false;
    EXPECT_EQ(verify_root(audit, budget).what, "the square root (the last product took another)");
    audit.root_kept = true;
    audit.root_check.reset();
  }
}

// Trailing zeros that the form drops still count: the residues scale the
// digits by the power of ten they stand for.
TEST(Verify, DigitsCheckReadsTheDroppedZeros) {
  mpf_t v;
  mpf_init2(v, 256);
  mpf_set_d(v, 3.25);
  EXPECT_TRUE(verify_digits(v, 30, "0.325e1").passed);
  EXPECT_FALSE(verify_digits(v, 30, "0.3250001e1").passed);
  EXPECT_FALSE(verify_digits(v, 30, "0.325e2").passed);
  mpf_clear(v);
}

// The table's hashes are those of MPFR's pi's lines (with the newline), for the counts cheap enough here;
// other counts have none, and the check is then skipped, not passed.
TEST(Verify, KnownHashesAreMpfrs) {
  for (std::uint64_t digits : {10u, 100u, 1000u, 10000u, 100000u}) {
    SCOPED_TRACE(digits);
    check_result c = verify_known(digits, number_sha256(pi_reference(digits)));
    EXPECT_TRUE(c.passed);
    EXPECT_FALSE(c.skipped);
  }
  check_result none = verify_known(12345, number_sha256(pi_reference(12345)));
  EXPECT_TRUE(none.skipped);
  EXPECT_EQ(verify_verdict(&none, 1).line, "tallisk: verified: no check applies");
}

TEST(Verify, Sha256OfKnownTexts) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
