#!/usr/bin/env bash
# Instructions per value of each row of bench/bessel_kernel_bench.cpp under
# callgrind (load-independent): the difference of two runs with 2N and N
# points, divided by N, so that setup and start-up cancel.
#   bash scripts/bessel/callgrind_rows.sh [path/to/bessel_kernel_bench] [N]
set -euo pipefail
exe=${1:-build/dev/bench/bessel_kernel_bench}
n=${2:-20000}
rows="spherical_jn spherical_yn jv jv_half hankel1 spherical_hankel1 spherical_jn_d hankel1_d spherical_jn_0_30 hankel1_0_30 spherical_jn_run_0_30 hankel1_run_0_30"
tmp=$(mktemp -d)
count() {
  valgrind --tool=callgrind --callgrind-out-file="$tmp/out" "$exe" "$1" "$2" >/dev/null 2>"$tmp/err"
  grep -o 'Collected : [0-9]*' "$tmp/err" | grep -o '[0-9]*$'
}
for row in $rows; do
  a=$(count "$n" "$row")
  b=$(count $((2 * n)) "$row")
  echo "$row $(( (b - a) / n ))"
done
rm -rf "$tmp"
