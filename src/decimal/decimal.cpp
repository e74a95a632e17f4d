// The conversion splits the fraction's digits in halves, recursively: the
// high h digits of a block with fraction F are those of F truncated to the
// bits they need, and the low ones those of frac(F 10^h), one product with a
// cached power of 5 (the power of 2 is a shift of the binary point).  Only
// products, no divisions.  Each block's fraction is truncated from below and
// carries a count of units of its last bit that it may lie under the true
// one; where that interval reaches the next integer (a run of 9s or 0s
// across the block's end, so a carry or a borrow may cross it) the block is
// redone exactly from the value.  The leaves write their digits in place
// into the one output text.
#include "decimal/decimal.hpp"

#include <cassert>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sys/failure.hpp"
#include "sys/faults.hpp"
#include "sys/numbers.hpp"
#include "mul/product.hpp"
#include "mul/threads.hpp"

namespace tallisk {

namespace {

// Blocks from this many digits are split across threads, when there are any.
constexpr std::uint64_t out_thread_digits = 20000;

// Guard bits of every block's fraction beyond the digits it must deliver.
constexpr mp_bitcnt_t out_guard_bits = 64;

// Bits that give n digits and the guard: at least n log2(10) + guard.
mp_bitcnt_t out_bits(std::uint64_t n) {
  return static_cast<mp_bitcnt_t>(std::floor(static_cast<double>(n) * bound_bits_per_digit)) + 2 + out_guard_bits;
}

// 10^k for k up to 19, the most a limb holds.
constexpr auto ten_to = [] {
  std::array<mp_limb_t, 20> p{};
  p[0] = 1;
  for (std::size_t k = 1; k < p.size(); k++) p[k] = p[k - 1] * 10;
  return p;
}();

// The k digits of v < 10^k at out, with leading zeros: two digits at a
// time from a table, in two chains of at most ten digits each.
void put_digits(char *out, std::uint64_t v, int k) {
  static constexpr char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  auto chain = [](char *end, std::uint64_t x, int digits) {
    for (; digits >= 2; digits -= 2) {
      std::uint64_t pair = x % 100;
      x /= 100;
      end -= 2;
      end[0] = pairs[2 * pair];
      end[1] = pairs[2 * pair + 1];
    }
    if (digits) *--end = static_cast<char>('0' + x);
  };
  int low = std::min(k, 10);
  chain(out + k - low, v / ten_to[static_cast<std::size_t>(low)], k - low);
  chain(out + k, v % ten_to[static_cast<std::size_t>(low)], low);
}

// True when x + e >= 2^s.
bool reaches(mpz_srcptr x, mpz_srcptr e, mp_bitcnt_t s) {
  big_int sum;
  mpz_add(sum, x, e);
  return mpz_sizeinbase(sum, 2) > s;
}

// The names of a block's figures, here and below: its fraction r / 2^t (r
// its bits, t how many), its error c (units of the last bit the true
// fraction may lie above r), its n digits at offset off, split into the h
// digits of its high half and the l of its low one; in a block's halves th,
// ch and tl, cl are those of the high and the low half.
struct converter;

// The parts of a threaded conversion that its threads share (converter's
// queue_parts, take_parts): blocks as the one-thread conversion holds them,
// and how many threads are still cutting their own block into parts.
struct part_queue {
  struct part {
    big_int r;
    mp_bitcnt_t t;
    std::uint64_t c, off, n;
    prod_budget budget;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::vector<part> parts;
  int cutting = 1;  // the first thread's
  bool stopped = false;  // a thread failed: the others stop taking parts

  void starting() {
    std::lock_guard<std::mutex> hold(lock);
    cutting++;
  }
  void add(part p) {
    {
      std::lock_guard<std::mutex> hold(lock);
      parts.push_back(std::move(p));
    }
    changed.notify_one();
  }
  void cut_done() {
    {
      std::lock_guard<std::mutex> hold(lock);
      cutting--;
    }
    changed.notify_all();
  }
  void stop() {
    {
      std::lock_guard<std::mutex> hold(lock);
      stopped = true;
    }
    changed.notify_all();
  }
  // The largest part left, or false once none is left nor can come.
  bool take(part &out) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [this] { return !parts.empty() || cutting == 0 || stopped; });
    if (parts.empty() || stopped) return false;
    auto largest = std::max_element(parts.begin(), parts.end(), [](const part &a, const part &b) { return a.n < b.n; });
    out = std::move(*largest);
    *largest = std::move(parts.back());
    parts.pop_back();
    return true;
  }
};

struct converter {
  mpz_srcptr root;         // the fraction of the value is root / 2^root_bits, exactly
  mp_bitcnt_t root_bits;
  std::uint64_t total;     // digits to write
  std::uint64_t leaf;      // blocks of at most this many digits are written directly
  char *out;               // digit i of the fraction goes to out[i]
  std::map<std::uint64_t, big_int> powers;  // 5^n

  // What follows the last digit: frac(v 10^total) lies in [rest, rest +
  // rest_error) / 2^rest_bits.
  big_int rest, rest_error;
  mp_bitcnt_t rest_bits = 0;
  // In a conversion that threads share, the powers its halves take, made
  // once before the threads start and only read by them (share_powers),
  // the blocks its threads take in turn (part_queue), and the converter
  // that answers for the last digit.
  const std::map<std::uint64_t, big_int> *shared = nullptr;
  struct part_queue *queue = nullptr;
  converter *owner = this;

  // The blocks' sizes halve level by level, so each power comes from the
  // square of one that is cached already, or soon will be.
  // `budget` is what the products of a call may take (prod_mul).
  mpz_srcptr pow5(std::uint64_t n, const prod_budget &budget) {
    if (shared) {
      auto made = shared->find(n);
      if (made != shared->end()) return made->second;
    }
    auto found = powers.find(n);
    if (found != powers.end()) return found->second;
    big_int value;
    if (n < 1024) {
      mpz_ui_pow_ui(value, 5, n);
    } else {
      prod_mul(value, pow5(n / 2, budget), pow5(n / 2, budget), budget);
      if (n % 2) mpz_mul_ui(value, value, 5);
    }
    auto at = powers.try_emplace(n).first;
    mpz_swap(at->second, value);
    return at->second;
  }

  // Writes a < 10^n as n digits at out + off.
  void write(mpz_srcptr a, std::uint64_t off, std::uint64_t n) {
    std::string text(mpz_sizeinbase(a, 10) + 2, '\0');
    mpz_get_str(text.data(), 10, a);
    std::size_t len = std::char_traits<char>::length(text.data());
    if (mpz_sgn(a) == 0) len = 0;
    assert(len <= n);
    std::fill(out + off, out + off + (n - len), '0');
    std::copy(text.data(), text.data() + len, out + off + (n - len));
  }

  // The digits off .. off + n of the fraction, from the value itself.
  void exact(std::uint64_t off, std::uint64_t n, const prod_budget &budget) {
    big_int y, five;
    std::uint64_t end = off + n;
    mpz_ui_pow_ui(five, 5, end);
    prod_mul(y, root, five, budget);
    bool last = end == total;
    if (root_bits >= end) {
      mp_bitcnt_t s = root_bits - end;
      if (last) {
        mpz_tdiv_r_2exp(rest, y, s);
        mpz_set_ui(rest_error, 0);
        rest_bits = s;
      }
      mpz_tdiv_q_2exp(y, y, s);
    } else {
      mpz_mul_2exp(y, y, end - root_bits);
      if (last) {
        mpz_set_ui(rest, 0);
        mpz_set_ui(rest_error, 0);
        rest_bits = 0;
      }
    }
    // Keep the last n digits: y mod 10^n, 10^n = 5^n 2^n.
    mpz_mul_2exp(five, pow5(n, budget), n);
    mpz_tdiv_r(y, y, five);
    write(y, off, n);
  }

  // A block's halves: the fraction of each (the high and the low digits),
  // its bits t and its error c, in units of its last bit, as block takes
  // them.
  struct halves {
    big_int high, low;
    mp_bitcnt_t th = 0, tl = 0;
    std::uint64_t ch = 0, cl = 0;
  };

  // Splits the block of n = h + l digits of r / 2^t (error c) into its
  // halves; false when its low half may carry into the high one, and the
  // block must be done exactly.
  // `by` multiplies by 5^h, when given (a level's kept transform).
  bool halve(mpz_srcptr r, mp_bitcnt_t t, std::uint64_t c, std::uint64_t h, std::uint64_t l, halves &x,
             const prod_budget &budget, const prod_by *by = nullptr) {
    // The low half: frac(F 10^h) = (r 5^h mod 2^s) / 2^s with s = t - h, off
    // by up to c 5^h units.
    // The top h bits of r only reach the integer part: leave them out.
    big_int error;
    mp_bitcnt_t s = t - h;
    mpz_tdiv_r_2exp(x.low, r, s);
    mpz_mul_ui(error, pow5(h, budget), c);
    if (by && by->wrapped()) {
      // X 5^h (X these bits) modulo 2^(64 N) - 1, 64 N >= s: out_unwrap
      // gives the lower end of X 5^h mod 2^s and the units it may lie above.
      by->mul_wrapped(x.low, x.low);
      big_int spill;
      out_unwrap(x.low, spill, x.low, s, mpz_sizeinbase(pow5(h, budget), 2),
                 static_cast<mp_bitcnt_t>(by->wrapped()) * GMP_NUMB_BITS);
      mpz_add(error, error, spill);
    } else {
      if (by)
        by->mul(x.low, x.low);
      else
        prod_mul(x.low, x.low, pow5(h, budget), budget);
      mpz_tdiv_r_2exp(x.low, x.low, s);
    }
    if (reaches(x.low, error, s)) return false;
    x.tl = out_bits(l);
    mpz_tdiv_q_2exp(x.low, x.low, s - x.tl);
    mpz_tdiv_q_2exp(error, error, s - x.tl);
    if (!mpz_fits_ulong_p(error)) return false;
    x.cl = mpz_get_ui(error) + 2;  // the error, rounded up, and the truncation

    // The high half: F to the bits its digits need.
    x.th = out_bits(h);
    mpz_tdiv_q_2exp(x.high, r, t - x.th);
    mp_bitcnt_t drop = t - x.th;
    x.ch = 1 + (c == 0 ? 0 : drop >= 64 ? 1 : (c + (std::uint64_t{1} << drop) - 1) >> drop);
    return true;
  }

  // A block of n <= leaf digits: floor(F 10^n) written directly.  F's
  // bits, moved to the top of whole limbs, are multiplied by 10^19 in
  // place: the limb that comes out on top is the next 19 digits, and what
  // stays is the fraction of F 10^19, exactly, with 19 more zero bits at
  // the bottom, so the limbs below them are left out.  What stays after
  // the last digits is frac(F 10^n) = rest / 2^(t - n).
  void write_leaf(mpz_srcptr r, mp_bitcnt_t t, std::uint64_t c, std::uint64_t off, std::uint64_t n,
                  const prod_budget &budget) {
    auto size = static_cast<mp_size_t>((t + GMP_NUMB_BITS - 1) / GMP_NUMB_BITS);
    mp_bitcnt_t pad = static_cast<mp_bitcnt_t>(size) * GMP_NUMB_BITS - t;
    big_int rest_here, error;
    mp_ptr f = mpz_limbs_write(rest_here, size);
    mpn_zero(f, size);
    auto rn = static_cast<mp_size_t>(mpz_size(r));
    assert(mpz_sizeinbase(r, 2) <= t);
    if (rn > 0) {
      mp_limb_t out_bit = pad == 0 ? (mpn_copyi(f, mpz_limbs_read(r), rn), 0)
                                   : mpn_lshift(f, mpz_limbs_read(r), rn, static_cast<unsigned>(pad));
      if (out_bit) f[rn] = out_bit;
    }
    mp_bitcnt_t zeros = pad;  // known zero bits at the bottom of f
    char *at = out + off;
    for (std::uint64_t done = 0; done < n;) {
      int k = static_cast<int>(std::min<std::uint64_t>(19, n - done));
      auto low = static_cast<mp_size_t>(zeros / GMP_NUMB_BITS);
      mp_limb_t top = mpn_mul_1(f + low, f + low, size - low, ten_to[k]);
      put_digits(at + done, top, k);
      zeros += static_cast<mp_bitcnt_t>(k);
      done += static_cast<std::uint64_t>(k);
    }
    // rest = f / 2^(64 size - s), s = t - n, whose low bits are zeros.
    mp_bitcnt_t s = t - n;
    mp_size_t fn = size;
    fn = limbs_in_use(f, fn);
    mpz_limbs_finish(rest_here, fn);
    mpz_tdiv_q_2exp(rest_here, rest_here, static_cast<mp_bitcnt_t>(size) * GMP_NUMB_BITS - s);
    mpz_mul_ui(error, pow5(n, budget), c);
    if (reaches(rest_here, error, s)) return exact(off, n, budget);
    if (off + n == total) {
      mpz_swap(rest, rest_here);
      mpz_swap(rest_error, error);
      rest_bits = s;
    }
  }

  // A block waiting for its level (levels).
  struct pending {
    big_int r;
    mp_bitcnt_t t;
    std::uint64_t c, off, n;
  };

  // The conversion on one thread, a level of blocks at a time: every block
  // of a level is split by one of at most two powers (its n digits differ
  // by one at most), and each power whose products are more than one keeps
  // its transform for all of them (prod_by), made for the level's longest
  // fraction and given back when the level is done, as are the powers no
  // later level takes.  Each block's fraction is freed once it is split.
  void levels(big_int root_block, mp_bitcnt_t t, std::uint64_t c, const prod_budget &budget) {
    std::vector<pending> now, next;
    now.push_back({std::move(root_block), t, c, 0, total});
    while (!now.empty()) {
      // The level's powers: how many products each has, their longest
      // fraction, which has s = t - h bits, and the limbs that a product
      // wrapped around must keep: s, for the low half's bits, and p + tl +
      // 2 (5^h has p bits), so that what wraps onto the bottom stays two
      // bits below the tl that the low half keeps (halve).
      struct use {
        int products = 0;
        mp_size_t longest = 0, wrap = 0;
      };
      std::map<std::uint64_t, use> uses;
      for (const pending &b : now) {
        if (b.n <= leaf) continue;
        std::uint64_t h = (b.n + 1) / 2;
        // 5^h has at most h log2(5) + 1 bits: with one more for the double's rounding.
        mp_bitcnt_t s = b.t - h, p = static_cast<mp_bitcnt_t>(static_cast<double>(h) * 2.321928094887363) + 2;
        mp_bitcnt_t keep = std::max(s, p + out_bits(b.n - h) + 2);
        use &u = uses[h];
        u.products++;
        u.longest = std::max(u.longest, static_cast<mp_size_t>(s / GMP_NUMB_BITS + 1));
        u.wrap = std::max(u.wrap, static_cast<mp_size_t>((keep + GMP_NUMB_BITS - 1) / GMP_NUMB_BITS));
      }
      std::map<std::uint64_t, std::unique_ptr<prod_by>> by;
      for (auto &[h, u] : uses)
        if (u.products > 1) by[h] = std::make_unique<prod_by>(pow5(h, budget), u.longest, budget, u.wrap);
      next.clear();
      next.reserve(2 * now.size());
      for (pending &b : now) {
        if (b.n <= leaf) {
          write_leaf(b.r, b.t, b.c, b.off, b.n, budget);
          continue;
        }
        std::uint64_t h = (b.n + 1) / 2, l = b.n - h;
        auto kept = by.find(h);
        halves x;
        bool split = halve(b.r, b.t, b.c, h, l, x, budget, kept == by.end() ? nullptr : kept->second.get());
        mpz_realloc2(b.r, 0);
        if (!split) {
          exact(b.off, b.n, budget);
          continue;
        }
        next.push_back({std::move(x.high), x.th, x.ch, b.off, h});
        next.push_back({std::move(x.low), x.tl, x.cl, b.off + h, l});
      }
      by.clear();
      // The powers above the largest the next level takes are done with.
      std::uint64_t largest = 0;
      for (const pending &b : next) largest = std::max(largest, b.n <= leaf ? b.n : (b.n + 1) / 2);
      powers.erase(powers.upper_bound(largest), powers.end());
      std::swap(now, next);
    }
  }

  // The powers 5^h by which the blocks of n digits and all their parts are
  // halved, made here (each from the square of a smaller one, the largest on
  // the engine's threads) and handed over to be shared: each part of a
  // threaded conversion would otherwise make them again for itself.
  std::map<std::uint64_t, big_int> share_powers(std::uint64_t n, const prod_budget &budget) {
    std::vector<std::uint64_t> sizes{n}, halves_taken;
    // A level holds blocks of at most two sizes: the sizes met, level by level.
    for (std::size_t at = 0; at < sizes.size(); at++) {
      std::uint64_t m = sizes[at];
      if (m <= leaf) continue;
      std::uint64_t h = (m + 1) / 2;
      halves_taken.push_back(h);
      for (std::uint64_t part : {h, m - h})
        if (std::find(sizes.begin(), sizes.end(), part) == sizes.end()) sizes.push_back(part);
    }
    std::sort(halves_taken.begin(), halves_taken.end());
    for (std::uint64_t h : halves_taken) pow5(h, budget);
    return std::exchange(powers, {});
  }

  // Where a threaded conversion's threads have split the number among
  // themselves, each cuts its block a few times more and queues the parts;
  // then every thread takes the largest part left until none is, so that
  // none stands idle while another does two parts (15 threads on 16 equal
  // blocks).  The parts are the low ends of halvings, so they come from
  // 1/2 down to 1/16 of a thread's block.
  static constexpr int queue_cuts = 4;
  void queue_parts(pending b, const prod_budget &budget);
  void take_parts();

  // How a block is converted: the threads it may spread over, and whether
  // it lies at or above the top of a thread's part in a conversion that
  // threads share.
  struct sharing {
    int threads = 1;
    bool shared = false;
  };

  // The n digits at off of a fraction F with r / 2^t <= F < (r + c) / 2^t
  // (c counts units of the last bit), with up to how.threads threads: the
  // high half of a large block then goes to a converter of its own, with a
  // cache of its own, on a thread of its own.  This one keeps the low half,
  // which holds the last digit and what follows it.  r is the block's own,
  // and a block done exactly starts from the value instead.
  void block(mpz_ptr r, mp_bitcnt_t t, std::uint64_t c, std::uint64_t off, std::uint64_t n, sharing how,
             const prod_budget &budget) {
    // In a shared conversion this block's products take its share of the
    // engine's threads.
    std::optional<prod_threads_scope> share;
    if (how.shared) share.emplace(how.threads);
    if (n <= leaf) {
      write_leaf(r, t, c, off, n, budget);
      if (how.shared && queue) take_parts();
      return;
    }
    std::uint64_t h = (n + 1) / 2, l = n - h;
    halves x;
    bool split = halve(r, t, c, h, l, x, budget);
    if (how.shared) {
      // In a shared conversion the blocks above the threads' parts are held
      // level by level until every part is done: r's room goes back.  And
      // this block made its thread's largest product: the room FLINT keeps
      // from it goes back before the smaller ones, or every thread would
      // hold its own to the end.  (Lower down, and on one thread alone,
      // handing room back and taking it again costs more than it saves.)
      mpz_realloc2(r, 0);
      prod_thread_done();
    }
    if (!split) {
      exact(off, n, budget);
      if (how.shared && queue) take_parts();
      return;
    }
    if (how.threads <= 1 || n < out_thread_digits) {
      if (how.shared && queue) {
        queue_parts({std::move(x.high), x.th, x.ch, off, h}, budget);
        queue_parts({std::move(x.low), x.tl, x.cl, off + h, l}, budget);
        return take_parts();
      }
      block(x.high, x.th, x.ch, off, h, {}, budget);
      block(x.low, x.tl, x.cl, off + h, l, {}, budget);
      return;
    }
    // The halves' products run at once, each with half the cap.
    prod_budget half = prod_halve(budget);
    converter high_part{root, root_bits, total, leaf, out, {}, {}, {}, 0, shared, queue, owner};
    int high_threads = how.threads / 2;
    // A thread that fails stops the others' taking of parts, which would
    // otherwise wait for its parts (and the failure for them).
    if (queue) queue->starting();
    task_thread helper([&] {
      try {
        high_part.block(x.high, x.th, x.ch, off, h, {high_threads, true}, half);
      } catch (...) {
        if (queue) queue->stop();
        throw;
      }
    });
    try {
      block(x.low, x.tl, x.cl, off + h, l, {how.threads - high_threads, true}, half);
    } catch (...) {
      if (queue) queue->stop();
      throw;
    }
    helper.join();
  }
};

void converter::queue_parts(pending b, const prod_budget &budget) {
  for (int cut = 0; cut < queue_cuts && b.n > leaf && b.n >= out_thread_digits; cut++) {
    std::uint64_t h = (b.n + 1) / 2, l = b.n - h;
    halves x;
    if (!halve(b.r, b.t, b.c, h, l, x, budget)) {
      exact(b.off, b.n, budget);
      return;
    }
    queue->add({std::move(x.high), x.th, x.ch, b.off, h, budget});
    b = {std::move(x.low), x.tl, x.cl, b.off + h, l};
  }
  queue->add({std::move(b.r), b.t, b.c, b.off, b.n, budget});
}

void converter::take_parts() {
  queue->cut_done();
  part_queue::part p;
  while (queue->take(p)) {
    block(p.r, p.t, p.c, p.off, p.n, {}, p.budget);
    mpz_realloc2(p.r, 0);
    if (p.off + p.n == total && owner != this) {
      mpz_swap(owner->rest, rest);
      mpz_swap(owner->rest_error, rest_error);
      owner->rest_bits = rest_bits;
    }
  }
}

}  // namespace

void out_unwrap(mpz_ptr low, mpz_ptr error, mpz_srcptr w, mp_bitcnt_t s, mp_bitcnt_t p, mp_bitcnt_t m) {
  assert(m >= s);
  // x y = H 2^m + L with H < 2^e, e = s + p - m (or 0), and w is L + H or
  // L + H - (2^m - 1); modulo 2^s, where 2^m is 0, x y is w - j for some j
  // in [0, 2^e].
  big_int spill;
  mpz_setbit(spill, s + p > m ? s + p - m : 0);
  mpz_sub(low, w, spill);
  mpz_fdiv_r_2exp(low, low, s);
  mpz_add_ui(error, spill, 1);
}

mp_bitcnt_t float_to_integer(mpz_ptr m, const mpf_t v) {
  // v 2^k is an integer once k covers every limb below the point: a float
  // holds at most its precision plus two limbs' worth of bits.
  mp_bitcnt_t k = mpf_get_prec(v) + 64;
  big_float scaled(mpf_get_prec(v));
  mpf_mul_2exp(scaled, v, k);
  while (!mpf_integer_p(scaled)) {
    mpf_mul_2exp(scaled, scaled, 64);
    k += 64;
  }
  mpz_set_f(m, scaled);
  return k;
}

out_decision out_decide(const mpf_t v, std::uint64_t n, ebound bound, std::uint64_t leaf, int threads,
                        prod_budget budget) {
  assert(mpf_cmp_ui(v, 1) >= 0 && mpf_cmp_ui(v, 10) < 0);
  // v = whole + fraction / 2^k: in [1, 10), v's top limb is its whole part
  // and the limbs below it are the fraction, read where they are.
  assert(v->_mp_exp == 1 && v->_mp_size >= 1);
  mp_size_t below = v->_mp_size - 1;
  unsigned long whole = v->_mp_d[below];
  mpz_t fraction_limbs;
  mpz_srcptr fraction = mpz_roinit_n(fraction_limbs, v->_mp_d, below);
  auto k = static_cast<mp_bitcnt_t>(below) * GMP_NUMB_BITS;

  out_decision d;
  number_text &text = d.text;
  text.reserve(n + 16);
  text.assign("0.");
  text += static_cast<char>('0' + whole);
  text.resize(3 + n);

  converter conv{fraction, k, n, leaf, text.data() + 3, {}, {}, {}, 0};
  if (n == 0) {
    mpz_set(conv.rest, fraction);
    conv.rest_bits = k;
  } else {
    mp_bitcnt_t t = out_bits(n);
    big_int r;
    std::uint64_t c = 0;
    if (k >= t) {
      mpz_tdiv_q_2exp(r, fraction, k - t);
      c = k > t;
    } else {
      mpz_mul_2exp(r, fraction, t - k);
    }
    if (threads > 1) {
      std::map<std::uint64_t, big_int> shared;
      {
        prod_threads_scope all(threads);
        shared = conv.share_powers(n, budget);
      }
      part_queue queue;
      conv.shared = &shared;
      conv.queue = &queue;
      conv.block(r, t, c, 0, n, {threads, true}, budget);
    } else
      conv.levels(std::move(r), t, c, budget);
  }

  // Which way to round and how far the value is from the boundary, from what
  // follows the last digit: frac in [rest, rest + error) / 2^s.
  for (;;) {
    mp_bitcnt_t s = conv.rest_bits;
    big_int gap;
    bool known = true;
    bool up = false;
    if (s == 0) {
      // v 10^n is an integer: half a unit from either boundary.
      mpz_set_ui(gap, 1);
      s = 1;
    } else {
      big_int half;
      mpz_setbit(half, s - 1);
      if (mpz_cmp(conv.rest, half) >= 0) {
        up = true;
        mpz_sub(gap, conv.rest, half);
      } else {
        mpz_add(gap, conv.rest, conv.rest_error);
        if (mpz_cmp(gap, half) > 0) {
          known = false;
        } else {
          mpz_sub(gap, half, gap);
        }
      }
    }
    d.distance = {};
    if (known && mpz_sgn(gap.v) != 0) {
      // Truncated, so a little below the distance: on the safe side.
      long exp;
      double mant = mpz_get_d_2exp(&exp, gap);
      d.distance = ebound{mant, exp - static_cast<std::int64_t>(s)};
    }
    // The other boundary, half a unit below the digits, is at least half a
    // unit away.
    d.decided = known && (bound < d.distance || fault_ignores_bound()) && bound < ebound::of(0.5);
    if (!d.decided && mpz_sgn(conv.rest_error.v) != 0) {
      // Perhaps only the conversion's own slack stands in the way: take
      // what follows the last digit from the value itself.
      conv.exact(n - std::min<std::uint64_t>(n, 1), std::min<std::uint64_t>(n, 1), budget);
      continue;
    }
    if (!d.decided) {
      text.clear();
      return d;
    }
    if (up) {
      // Carry through the 9s; past the whole digit 9 the number becomes 0.1e2.
      std::size_t i = text.size();
      while (i > 2 && text[i - 1] == '9') text[--i] = '0';
      if (i == 2) {
        text.assign("0.1e2");
        return d;
      }
      text[i - 1]++;
    }
    break;
  }
  std::size_t len = text.size();
  while (len > 3 && text[len - 1] == '0') len--;
  text.resize(len);
  text += "e1";
  return d;
}

out_form out_read(std::string_view number, bool hex) {
  out_form form;
  std::size_t mark = number.find(hex ? '@' : 'e');
  if (number.substr(0, 2) != "0." || mark == std::string_view::npos) return form;
  form.digits = number.substr(2, mark - 2);
  form.exponent = std::strtol(std::string(number.substr(mark + 1)).c_str(), nullptr, 10);
  form.ok = true;
  return form;
}

}  // namespace tallisk
