#!/usr/bin/env bash
# Start-up cost of ezo against the shell tools that do the same one-value job: a notation
# conversion against printf, a size against numfmt and a timestamp against date. Each line
# gives the mean time of one run and ezo's ratio to the tool.
#
#   bench/startup.sh [path/to/ezo] [runs]      (defaults: build/ezo, 200 runs)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
ezo="${1:-${EZO:-$here/build/ezo}}"
runs="${2:-200}"
[ -x "$ezo" ] || { echo "no ezo binary at $ezo (build it first or pass its path)" >&2; exit 1; }
command -v date >/dev/null && command -v numfmt >/dev/null && [ -x /usr/bin/printf ] ||
  { echo "date, numfmt and /usr/bin/printf are needed" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf 255 >"$work/number"
printf 1700000000000 >"$work/stamp"
printf 2048 >"$work/size"
export TZ=UTC

# Pairs of (ezo command, the tool's equivalent), both run through the same shell.
names=("notation 255 -> FF" "bytes 2048 -> Kb" "timestamp -> date")
ezos=("'$ezo' --notation --from=10 --to=16 <'$work/number'"
      "'$ezo' --bytes --to=Kb <'$work/size'"
      "'$ezo' --date --from=timestamp --to=x <'$work/stamp'")
tools=("/usr/bin/printf '%X\n' 255"
       "numfmt --to-unit=1024 2048"
       "date -u -d @1700000000 '+%a, %d %b %Y %H:%M:%S %Z'")

# Same output first: a benchmark of a wrong answer means nothing.
for i in "${!names[@]}"; do
  a="$(sh -c "${ezos[$i]}")"; b="$(sh -c "${tools[$i]}")"
  [ "$a" = "$b" ] || { echo "${names[$i]}: ezo gave '$a', the tool '$b'" >&2; exit 1; }
done

if command -v hyperfine >/dev/null; then
  for i in "${!names[@]}"; do
    hyperfine --warmup 5 --runs "$runs" -n "ezo ${names[$i]}" "${ezos[$i]}" -n "tool" "${tools[$i]}"
  done
  exit 0
fi

# Mean wall time of one run in microseconds, over $runs runs after a few warm-ups.
mean() {
  local cmd="$1" start end
  for _ in 1 2 3 4 5; do sh -c "$cmd" >/dev/null; done
  start=$(date +%s%N)
  for ((n = 0; n < runs; n++)); do sh -c "$cmd" >/dev/null; done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}

printf '%-22s %12s %12s %8s\n' "job ($runs runs)" "ezo (us)" "tool (us)" "ratio"
for i in "${!names[@]}"; do
  e=$(mean "${ezos[$i]}"); t=$(mean "${tools[$i]}")
  printf '%-22s %12d %12d %8s\n' "${names[$i]}" "$e" "$t" "$(awk -v a="$e" -v b="$t" 'BEGIN { printf "%.2fx", a / b }')"
done
