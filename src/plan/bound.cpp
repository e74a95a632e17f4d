#include "plan/bound.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace tallisk {

namespace {

// Every result is raised by this factor: more than the rounding of one or two
// double operations (2^-53 each), so the stored value stays above the exact one.
constexpr double round_up = 1 + 0x1p-50;

ebound normal(double m, std::int64_t e) {
  if (m == 0) return {};
  int shift;
  double f = std::frexp(m * round_up, &shift);
  return {f, e + shift};
}

}  // namespace

ebound ebound::of(double x) { return normal(x, 0); }

ebound ebound::pow2(std::int64_t k) { return {0.5, k + 1}; }

ebound ebound::exp2(double l) {
  double whole = std::floor(l);
  return normal(std::exp2(l - whole) * round_up, static_cast<std::int64_t>(whole));
}

double ebound::log2() const {
  if (m == 0) return -std::numeric_limits<double>::infinity();
  return std::log2(m) + static_cast<double>(e);
}

double ebound::to_double() const {
  if (m == 0 || e < -1070) return 0;
  if (e > 1023) return std::numeric_limits<double>::infinity();
  return std::ldexp(m, static_cast<int>(e));
}

ebound operator+(ebound a, ebound b) {
  if (a.m == 0) return b;
  if (b.m == 0) return a;
  if (a.e < b.e) std::swap(a, b);
  std::int64_t gap = a.e - b.e;
  // Below 2^-100 of a the smaller term is covered by the rounding up.
  double small = gap > 100 ? 0x1p-100 : std::ldexp(b.m, -static_cast<int>(gap));
  return normal(a.m + small, a.e);
}

ebound operator*(ebound a, ebound b) {
  if (a.m == 0 || b.m == 0) return {};
  return normal(a.m * b.m, a.e + b.e);
}

bool operator<(ebound a, ebound b) {
  if (a.m == 0 || b.m == 0) return b.m != 0;
  if (a.e != b.e) return a.e < b.e;
  return a.m < b.m;
}

}  // namespace tallisk
