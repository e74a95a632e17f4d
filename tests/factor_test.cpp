// The sieve against trial division, factor lists and their products against
// plain integer products, and the common-factor removal on worked examples.
#include <gtest/gtest.h>

#include <gmpxx.h>

#include <random>
#include <utility>
#include <algorithm>
#include <vector>

#include "sys/failure.hpp"
#include "series/factor.hpp"
#include "support.hpp"

namespace tallisk {

// Found by argument lookup, so beside the record's namespace.
bool operator==(const sieve_entry &a, const sieve_entry &b) {
  return a.min_prime == b.min_prime && a.min_prime_exp == b.min_prime_exp && a.rest_index == b.rest_index;
}
std::ostream &operator<<(std::ostream &out, const sieve_entry &e) {
  return out << "(" << e.min_prime << ", " << e.min_prime_exp << ", " << e.rest_index << ")";
}

namespace {

using pairs = list_content;

std::vector<sieve_entry> make_sieve(std::int64_t bound) {
  std::vector<sieve_entry> table(static_cast<std::size_t>(bound / 2));
  build_sieve(bound, table.data());
  return table;
}


// Sets the list's pairs, growing it first where they do not fit.
void fill(fac_list *f, const pairs &content) {
  fac_resize(f, static_cast<std::uint32_t>(content.size()));
  f->used_facs = static_cast<std::uint32_t>(content.size());
  for (std::size_t i = 0; i < content.size(); i++) {
    f->primes[i] = content[i].first;
    f->exps[i] = content[i].second;
  }
}

TEST(Sieve, WorkedTableForBound26) {
  std::vector<sieve_entry> table = make_sieve(26);
  std::vector<sieve_entry> expected = {{1, 1, 0},  {3, 1, 0},  {5, 1, 0},  {7, 1, 0}, {3, 2, 0},
                                       {11, 1, 0}, {13, 1, 0}, {3, 1, 2},  {17, 1, 0}, {19, 1, 0},
                                       {3, 1, 3},  {23, 1, 0}, {5, 2, 0}};
  EXPECT_EQ(table, expected);
  // The table a run builds is the same.
  fac_sieve built(26);
  EXPECT_EQ(built.sieve_size, 26);
  EXPECT_EQ(std::vector<sieve_entry>(built.sieve, built.sieve + 13), expected);
}

TEST(Sieve, SmallestBoundHoldsOnlyTheNumberOne) {
  std::vector<sieve_entry> table = make_sieve(2);
  EXPECT_EQ(table, (std::vector<sieve_entry>{{1, 1, 0}}));
}

TEST(Sieve, WorkedEntries) {
  std::vector<sieve_entry> table = make_sieve(10006);
  ASSERT_EQ(table.size(), 5003u);
  // The walk of 10005 = 3 5 23 29.
  EXPECT_EQ(table[5002], (sieve_entry{3, 1, 1667}));
  EXPECT_EQ(table[1667], (sieve_entry{5, 1, 333}));
  EXPECT_EQ(table[333], (sieve_entry{23, 1, 14}));
  EXPECT_EQ(table[14], (sieve_entry{29, 1, 0}));
  EXPECT_EQ(table[243 / 2], (sieve_entry{3, 5, 0}));
  EXPECT_EQ(table[675 / 2], (sieve_entry{3, 3, 12}));
  EXPECT_EQ(table[12], (sieve_entry{5, 2, 0}));
  // The last number covered, when prime, is marked by no one.
  EXPECT_EQ(make_sieve(10008)[10007 / 2], (sieve_entry{10007, 1, 0}));
}

TEST(Sieve, AgreesWithTrialDivision) {
  const std::int64_t bound = 300000;
  std::vector<sieve_entry> table = make_sieve(bound);
  for (std::uint32_t n = 3; n < bound; n += 2) {
    std::uint32_t p = 3;
    while (p * p <= n && n % p) p += 2;
    if (n % p) p = n;
    std::uint32_t e = 0, rest = n;
    while (rest % p == 0) rest /= p, e++;
    ASSERT_EQ(table[n / 2], (sieve_entry{p, e, rest / 2})) << n;
  }
}

// The table shared out among threads (or built in segments on one) is the
// one table, wherever the parts' edges fall: bounds at a power of two and
// past it, just past a prime's square (1009^2 = 1018081), and large enough
// for eight parts.
TEST(Sieve, ThreadsBuildTheSameTable) {
  for (std::int64_t bound : {std::int64_t{1} << 20, (std::int64_t{1} << 20) + 2, std::int64_t{1018090},
                             std::int64_t{4200002}})
    for (int threads : {1, 2, 3, 8}) {
      std::vector<sieve_entry> shared(static_cast<std::size_t>(bound / 2));
      build_sieve(bound, shared.data(), threads);
      ASSERT_EQ(shared, make_sieve(bound)) << bound << " with " << threads << " threads";
    }
}

// Giving back a range of entries leaves every entry outside it as it was,
// whatever the page edges; inside, whole pages go (and read as 0 on Linux).
TEST(Sieve, ReleasedRangeLeavesTheRestAlone) {
  fac_sieve table(4200002);
  std::vector<sieve_entry> before(table.sieve, table.sieve + table.sieve_size / 2);
  const std::int64_t from = 100001, to = 1500003;
  std::int64_t next = table.release(from, to);
  EXPECT_GE(next, from);
  EXPECT_LE(next, to);
  EXPECT_EQ(table.release(next, next + 1), next);  // less than a page: nothing
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + from, table.sieve));
  EXPECT_TRUE(std::equal(before.begin() + to, before.end(), table.sieve + to));
#if defined(__linux__)
  if (TALLISK_EMULATED) GTEST_SKIP() << "an emulator (qemu-user) keeps pages the program gives back";
  EXPECT_EQ(table.sieve[(from + to) / 2].min_prime, 0u);
#endif
}

// Lists of 32 slots around each test, the sieve up to 10006 and a worker's
// scratch.
class Lists : public ::testing::Test {
 protected:
  void SetUp() override {
    for (fac_list *l : {f, g, r}) fac_init(l);
  }
  void TearDown() override {
    for (fac_list *l : {f, g, r}) fac_clear(l);
  }
  fac_sieve table{10006};
  fac_work w{table};
  fac_list *ftmp = w.ftmp, *fmul = w.fmul;
  mpz_ptr gcd = w.gcd;
  fac_list f[1], g[1], r[1];
};

TEST_F(Lists, SetFromABasePower) {
  struct {
    std::uint32_t base;
    std::int32_t power;
    pairs expected;
  } cases[] = {
      {45, 3, {{3, 6}, {5, 3}}},
      {10005, 3, {{3, 3}, {5, 3}, {23, 3}, {29, 3}}},
      {15, 0, {{3, 0}, {5, 0}}},  // zero exponents stay until compaction
      {1, 7, {}},
      {0, 3, {}},
      {9973, 1, {{9973, 1}}},
  };
  for (auto &c : cases) {
    fill(f, {{7, 1}, {11, 1}, {13, 1}, {17, 1}, {19, 1}, {23, 1}, {29, 1}});  // replaced
    fac_set_bp(table, f, c.base, c.power);
    EXPECT_EQ(list_pairs(f), c.expected) << c.base << "^" << c.power;
    EXPECT_EQ(f->max_facs, 32u);
  }
}

TEST_F(Lists, Capacity) {
  fac_list big[1];
  for (std::int32_t n : {-1, 0, 31}) {
    fac_init_size(big, n);
    EXPECT_EQ(big->max_facs, 32u) << n;
    fac_clear(big);
  }
  fac_init_size(big, 40);
  EXPECT_EQ(big->max_facs, 40u);
  EXPECT_EQ(big->exps, big->primes + 41);  // and a spare slot
  fac_clear(big);

  fill(f, {{3, 1}, {5, 2}});
  std::uint32_t *block = f->primes;
  fac_resize(f, 32);  // large enough: nothing changes
  EXPECT_EQ(f->primes, block);
  EXPECT_EQ(list_pairs(f), (pairs{{3, 1}, {5, 2}}));
  fac_resize(f, 50);  // grows empty, to exactly the request
  EXPECT_EQ(f->max_facs, 50u);
  EXPECT_EQ(f->used_facs, 0u);
  EXPECT_EQ(f->exps, f->primes + 51);
  fac_reset(f);
  EXPECT_EQ(f->used_facs, 0u);
}

TEST_F(Lists, CompactDropsZeroExponents) {
  fill(f, {{3, 0}, {5, 2}, {7, 0}, {11, 1}});
  fac_compact(f);
  EXPECT_EQ(list_pairs(f), (pairs{{5, 2}, {11, 1}}));
  fill(f, {{3, 0}, {5, 0}});
  fac_compact(f);
  EXPECT_EQ(list_pairs(f), pairs{});
}

TEST_F(Lists, Show) {
  fill(f, {{3, 2}, {5, 1}});
  testing::internal::CaptureStdout();
  fac_show(f);
  fac_show(g);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "3^2 5 \n\n");
}

TEST_F(Lists, Merges) {
  struct {
    pairs f, g, product;
  } cases[] = {
      {{}, {}, {}},
      {{}, {{3, 1}, {7, 2}}, {{3, 1}, {7, 2}}},
      {{{3, 1}, {7, 2}}, {}, {{3, 1}, {7, 2}}},
      {{{3, 1}, {7, 2}}, {{5, 1}, {7, 1}, {11, 4}}, {{3, 1}, {5, 1}, {7, 3}, {11, 4}}},
      {{{3, 0}}, {{5, 2}}, {{3, 0}, {5, 2}}},  // a zero exponent is carried over
      {{{4294967291u, 1}}, {{3, 1}, {2147483647u, 2}}, {{3, 1}, {2147483647u, 2}, {4294967291u, 1}}},
  };
  for (auto &c : cases) {
    fill(f, c.f);
    fill(g, c.g);
    fac_mul2(r, f, g);
    EXPECT_EQ(list_pairs(r), c.product);
    EXPECT_EQ(list_pairs(f), c.f);
    fac_mul(w, f, g);
    EXPECT_EQ(list_pairs(f), c.product);
    EXPECT_EQ(list_pairs(g), c.g);
  }
  fill(f, {{3, 1}, {7, 2}});
  fac_mul(w, f, f);
  EXPECT_EQ(list_pairs(f), (pairs{{3, 2}, {7, 4}}));

  // Two merges side by side, every case against every other: either may
  // run out first, and each target gets its own product.
  fac_list f2[1], g2[1], r2[1];
  for (fac_list *l : {f2, g2, r2}) fac_init(l);
  for (auto &c : cases)
    for (auto &d : cases) {
      fill(f, c.f);
      fill(g, c.g);
      fill(f2, d.f);
      fill(g2, d.g);
      fac_mul2_both(r, f, g, r2, f2, g2);
      EXPECT_EQ(list_pairs(r), c.product);
      EXPECT_EQ(list_pairs(r2), d.product);
      fac_mul_both(w, f, g, f2, g2);
      EXPECT_EQ(list_pairs(f), c.product);
      EXPECT_EQ(list_pairs(f2), d.product);
      EXPECT_EQ(list_pairs(g), c.g);
      EXPECT_EQ(list_pairs(g2), d.g);
    }
  for (fac_list *l : {f2, g2, r2}) fac_clear(l);
}

pairs first_primes(std::uint32_t n, std::uint32_t from) {
  pairs out;
  for (std::uint32_t p = from; out.size() < n; p += 2) {
    bool prime = true;
    for (std::uint32_t d = 3; d * d <= p; d += 2) prime = prime && p % d;
    if (prime) out.emplace_back(p, 1);
  }
  return out;
}

TEST_F(Lists, InPlaceProductTradesBlocksWithFmul) {
  struct {
    std::int32_t f_slots, fmul_slots;
    std::uint32_t f_used, g_used;
    std::uint32_t f_slots_after, fmul_slots_after;
  } cases[] = {
      {32, 32, 20, 12, 32, 32},  // fits: no allocation, the blocks change hands
      {32, 32, 20, 13, 33, 32},  // fmul grows to exactly 33 first
      {40, 32, 10, 12, 32, 40},  // the capacities trade places
  };
  for (auto &c : cases) {
    fac_clear(f);
    fac_clear(fmul);
    fac_init_size(f, c.f_slots);
    fac_init_size(fmul, c.fmul_slots);
    fill(f, first_primes(c.f_used, 3));
    fill(g, first_primes(c.g_used, 1001));
    mpz_class expected = list_value(f) * list_value(g);
    std::uint32_t *f_block = f->primes, *fmul_block = fmul->primes;
    fac_mul(w, f, g);
    EXPECT_EQ(list_value(f), expected);
    EXPECT_EQ(f->max_facs, c.f_slots_after);
    EXPECT_EQ(fmul->max_facs, c.fmul_slots_after);
    EXPECT_EQ(f->exps, f->primes + f->max_facs + 1);
    EXPECT_EQ(fmul->primes, f_block);
    if (c.f_slots_after == static_cast<std::uint32_t>(c.fmul_slots)) {
      EXPECT_EQ(f->primes, fmul_block);
    }
  }
}

TEST_F(Lists, ProductByABasePower) {
  fill(f, {{3, 2}, {7, 1}});
  fac_mul_bp(w, f, 15, 1);
  EXPECT_EQ(list_pairs(f), (pairs{{3, 3}, {5, 1}, {7, 1}}));

  fac_reset(f);
  fac_mul_bp(w, f, 10005, 3);
  EXPECT_EQ(list_pairs(f), (pairs{{3, 3}, {5, 3}, {23, 3}, {29, 3}}));

  // Base 1 keeps the pairs, but f moves into fmul's block all the same.
  std::uint32_t *f_block = f->primes, *fmul_block = fmul->primes;
  fac_mul_bp(w, f, 1, 3);
  EXPECT_EQ(list_pairs(f), (pairs{{3, 3}, {5, 3}, {23, 3}, {29, 3}}));
  EXPECT_EQ(f->primes, fmul_block);
  EXPECT_EQ(fmul->primes, f_block);
}

TEST_F(Lists, RandomProductsMatchIntegerProducts) {
  const unsigned seed = 7;
  std::mt19937 random(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  for (int i = 0; i < 2000; i++) {
    std::uint32_t a = 2 * (random() % 5003) + 1, b = 2 * (random() % 5003) + 1;
    std::int32_t pa = random() % 4, pb = random() % 4;
    fac_set_bp(table, f, a, pa);
    fac_mul_bp(w, f, b, pb);
    mpz_class expected, power;
    mpz_ui_pow_ui(expected.get_mpz_t(), a, pa);
    mpz_ui_pow_ui(power.get_mpz_t(), b, pb);
    expected *= power;
    ASSERT_EQ(list_value(f), expected) << a << "^" << pa << " " << b << "^" << pb;
  }
}

TEST_F(Lists, RemoveCommonFactor) {
  mpz_class x = 315, y = 147;
  fill(f, {{3, 2}, {5, 1}, {7, 1}});
  fill(g, {{3, 1}, {7, 2}});
  fac_remove_gcd(w, x.get_mpz_t(), f, y.get_mpz_t(), g);
  EXPECT_EQ(list_pairs(fmul), (pairs{{3, 1}, {7, 1}}));
  EXPECT_EQ(decimal(gcd), "21");
  EXPECT_EQ(x, 15);
  EXPECT_EQ(list_pairs(f), (pairs{{3, 1}, {5, 1}}));
  EXPECT_EQ(y, 7);
  EXPECT_EQ(list_pairs(g), (pairs{{7, 1}}));
}

TEST_F(Lists, RemoveWithoutCommonPrimeChangesNothing) {
  mpz_set_ui(gcd, 99);
  mpz_class x = 15, y = 77;
  fill(f, {{3, 1}, {5, 1}});
  fill(g, {{7, 1}, {11, 1}});
  fac_remove_gcd(w, x.get_mpz_t(), f, y.get_mpz_t(), g);
  EXPECT_EQ(x, 15);
  EXPECT_EQ(y, 77);
  EXPECT_EQ(list_pairs(f), (pairs{{3, 1}, {5, 1}}));
  EXPECT_EQ(list_pairs(g), (pairs{{7, 1}, {11, 1}}));
  EXPECT_EQ(decimal(gcd), "99");
  EXPECT_EQ(fmul->used_facs, 0u);

  // An empty list: nothing to scan, fmul is not grown.
  fac_clear(fmul);
  fac_init(fmul);
  fill(f, first_primes(40, 3));
  fac_reset(g);
  fac_remove_gcd(w, x.get_mpz_t(), f, y.get_mpz_t(), g);
  EXPECT_EQ(fmul->max_facs, 32u);
  EXPECT_EQ(fmul->used_facs, 0u);
}

TEST_F(Lists, RemoveGrowsFmulToTheShorterList) {
  fill(f, first_primes(40, 3));
  fill(g, first_primes(40, 3));
  g->exps[0] = 2;
  mpz_class x = list_value(f), y = list_value(g);  // y = 3x
  fac_remove_gcd(w, x.get_mpz_t(), f, y.get_mpz_t(), g);
  EXPECT_GE(fmul->max_facs, 40u);  // the shorter list, and the scan's one scratch slot
  EXPECT_LE(fmul->max_facs, 41u);
  EXPECT_EQ(fmul->used_facs, 40u);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 3);
  EXPECT_EQ(list_pairs(f), pairs{});  // a prime with the same exponent on both sides vanishes
  EXPECT_EQ(list_pairs(g), (pairs{{3, 1}}));
}

TEST_F(Lists, ProductTreeOfPrimePowers) {
  // Small primes, many to a word, and primes above 2^31, two to a word.
  for (std::uint32_t from : {3u, 2147483001u}) {
    fac_resize(fmul, 100);
    fill(fmul, first_primes(100, from));
    for (std::uint32_t i = 0; i < 100; i++) fmul->exps[i] = i % 4;  // 0 multiplies nothing
    mpz_class z;
    for (auto [a, b] : {std::pair{0, 0}, {5, 5}, {0, 32}, {0, 33}, {7, 100}}) {
      bs_mul(w, z.get_mpz_t(), a, b);
      mpz_class expected = 1;
      for (int i = a; i < b; i++) {
        mpz_class power;
        mpz_ui_pow_ui(power.get_mpz_t(), fmul->primes[i], fmul->exps[i]);
        expected *= power;
      }
      EXPECT_EQ(z, expected) << from << ": " << a << ".." << b;
    }
  }
}

using ListsDeathTest = Lists;

TEST_F(ListsDeathTest, ABaseAtTheBoundFailsItsCheck) {
  EXPECT_DEATH(fac_set_bp(table, f, 10006, 1), "base<sieve_size");
  EXPECT_DEATH(fac_mul_bp(w, f, 10007, 1), "base<sieve_size");
  // A record with room for one pair is refused the second before it is written.
  std::uint32_t block[2];
  fac_list tiny[1] = {{1, 0, block, block + 1}};
  EXPECT_DEATH(fac_set_bp(table, tiny, 15, 1), "i<=f\\[0\\]\\.max_facs");
  // A merge into a list too small for it, alone or beside another.
  fill(f, first_primes(20, 3));
  fill(g, first_primes(20, 1001));
  EXPECT_DEATH(fac_mul2(r, f, g), "k<=r\\[0\\]\\.max_facs");
  EXPECT_DEATH(fac_mul2_both(r, f, g, ftmp, f, f), "k<=r\\[0\\]\\.max_facs");
  // Too small for both lists whole, but the primes they share leave room.
  fill(g, first_primes(20, 3));
  fac_mul2(r, f, g);
  EXPECT_EQ(r->used_facs, 20u);
}

}  // namespace
}  // namespace tallisk
