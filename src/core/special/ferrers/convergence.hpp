// The stopping rule shared by the Ferrers series: a term is small when it is
// at most 2^-54 of the running magnitude total (itself included); a group of
// sums has converged when its term and the previous one were small and a
// geometric tail with ratio rho < 1 cannot exceed the tolerance.
#pragma once

#include "core/special/ferrers/ferrers.hpp"

namespace quorix_core::special::ferrers {

struct Convergence {
  double total = 0.0;
  bool previous_small = false;
  bool done = false;

  void take(double term, double rho) {
    total += term;
    const double tolerance = kTermTolerance * total;
    const bool small = term <= tolerance;
    if (small && previous_small && rho < 1.0 && term * rho <= (1.0 - rho) * tolerance) done = true;
    previous_small = small;
  }
};

}  // namespace quorix_core::special::ferrers
