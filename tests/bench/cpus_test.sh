#!/usr/bin/env bash
# The benchmark scripts take their CPUs from the affinity they were started
# with: started on two CPUs that are not 0 and 1, or on a set with a gap,
# the servers' half and the load's half name only those CPUs.
#   cpus_test.sh SOURCE_DIR
set -euo pipefail
src=$1
# shellcheck source=bench/cpus
source "$src/bench/cpus"
bench_split_cpus
mine=("${bench_cpus[@]}")
(( ${#mine[@]} >= 1 )) || { echo "no CPU in this process's affinity"; exit 1; }

# Pinned to the CPUs given, the halves as bench_cpus gives them:
# "all CPUs | first half | second half | the taskset list of all".
chosen() {
  # shellcheck disable=SC2016 # expanded by that bash
  taskset -c "$1" bash -c 'source "$1/bench/cpus"; bench_split_cpus
    echo "${bench_cpus[*]} | $bench_first_half | $bench_second_half | $bench_all_cpus"' _ "$src"
}
check() {  # cpus expected
  local got
  got=$(chosen "$1")
  [[ "$got" == "$2" ]] || { echo "started on CPUs $1: got '$got', expected '$2'"; exit 1; }
  echo "CPUs $1: $got"
}

n=${#mine[@]}
last=${mine[n - 1]}
check "$last" "$last | $last | $last | $last"
if (( n >= 2 )); then
  before=${mine[n - 2]}
  check "$before,$last" "$before $last | $before | $last | $before,$last"
fi
if (( n >= 3 )); then
  first=${mine[0]}
  check "$first,$last" "$first $last | $first | $last | $first,$last"
  check "$first,${mine[1]},$last" "$first ${mine[1]} $last | $first | ${mine[1]},$last | $first,${mine[1]},$last"
fi
echo "benchmark CPUs follow the affinity"
