#!/usr/bin/env bash
# Start-up to first rendered page and resident memory of the program (all its
# processes, web view included) with one account holding 200 chats and 100,000
# messages (bench/make_profile.cpp), side by side with a bare WebKitGTK window
# showing an empty page, under one Xvfb.
#   bench/bench_shell_startup.sh [build dir] [runs] [messages]
# Goals (medians): first page under 1 s and no later than the bare window; all
# the program's processes together under 128 MiB PSS.
# Both print "first-frame" from the same page-side mark (load event, then a
# painted frame; src/platform/first_frame_script.h). The machine's load
# average goes with the figures: on a busy machine every phase stretches.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-7}
messages=${3:-100000}
program=$build/src/lorvane
bare=$build/bench/bench_shell_bare
maker=$build/bench/make_profile
[ -x "$program" ] && [ -x "$bare" ] && [ -x "$maker" ] ||
  { echo "build first: $program, $bare or $maker is missing" >&2; exit 1; }

export NO_AT_BRIDGE=1
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus
work=$(mktemp -d)
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
exec 5<> <(:)
Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
read -r -t 10 display <&5
export DISPLAY=":$display"

# One account, written once and copied for every run.
"$maker" "$work/account" 200 40 "$messages" >/dev/null

# Sum of RSS (and PSS) in KiB over a process and all its descendants.
tree_mem() {
  local pids=$1 all=$1 next
  while [ -n "$pids" ]; do
    next=$(for p in $pids; do cat /proc/$p/task/*/children 2>/dev/null; done | tr '\n' ' ')
    all="$all $next"; pids=$(echo $next)
  done
  local rss=0 pss=0 r s
  for p in $all; do
    r=$(awk '/^VmRSS:/ {print $2}' /proc/$p/status 2>/dev/null || echo 0)
    s=$(awk '/^Pss:/ {print $2}' /proc/$p/smaps_rollup 2>/dev/null || echo 0)
    rss=$((rss + ${r:-0})); pss=$((pss + ${s:-0}))
  done
  echo "$rss $pss"
}

# One run: prints "milliseconds rss_kib pss_kib".
one_run() {
  local start end pid line mem
  start=$(date +%s%N)
  coproc RUN { exec env "$@" 2>/dev/null; }
  pid=$RUN_PID
  line=""
  while read -r -t 60 line <&"${RUN[0]}"; do [ "$line" = first-frame ] && break; done
  end=$(date +%s%N)
  [ "$line" = first-frame ] || { kill -- "$pid" 2>/dev/null; echo "no first frame" >&2; return 1; }
  sleep 2  # let the web processes settle before measuring
  mem=$(tree_mem "$pid")
  pkill -TERM -P "$pid" 2>/dev/null || true
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$(( (end - start) / 1000000 )) $mem"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

declare -a p_ms p_rss p_pss b_ms b_rss b_pss
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for i in $(seq "$runs"); do
  profile="$work/profile-$i"; cp -a "$work/account" "$profile"
  # Alternate which goes first, so a slow spell doesn't always hit the same one.
  for k in $(( i % 2 )) $(( (i + 1) % 2 )); do
    if [ "$k" = 0 ]; then
      read -r ms rss pss < <(one_run LORVANE_PROFILE="$profile" LORVANE_STARTUP_MARK=1 "$program")
      p_ms+=("$ms"); p_rss+=("$rss"); p_pss+=("$pss")
    else
      read -r ms rss pss < <(one_run "$bare")
      b_ms+=("$ms"); b_rss+=("$rss"); b_pss+=("$pss")
    fi
  done
done

pm=$(printf '%s\n' "${p_ms[@]}" | median); bm=$(printf '%s\n' "${b_ms[@]}" | median)
pr=$(printf '%s\n' "${p_rss[@]}" | median); br=$(printf '%s\n' "${b_rss[@]}" | median)
pp=$(printf '%s\n' "${p_pss[@]}" | median); bp=$(printf '%s\n' "${b_pss[@]}" | median)
echo "runs: $runs (medians; first page = spawn to first painted frame)"
echo "load average: $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after ($(nproc) CPUs)"
printf '%-14s %10s %12s %12s\n' "" "first page" "RSS (MiB)" "PSS (MiB)"
div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf '%-14s %8s ms %12s %12s\n' lorvane "$pm" "$(div "$pr" 1024)" "$(div "$pp" 1024)"
printf '%-14s %8s ms %12s %12s\n' "bare webkit" "$bm" "$(div "$br" 1024)" "$(div "$bp" 1024)"
met() { if "$@"; then echo met; else echo missed; fi; }
printf 'memory ratio: RSS %sx, PSS %sx\n' "$(div "$pr" "$br")" "$(div "$pp" "$bp")"
printf 'goals: first page < 1000 ms: %s; no later than the bare window: %s; PSS < 128 MiB: %s\n' \
  "$(met [ "$pm" -lt 1000 ])" "$(met [ "$pm" -le "$bm" ])" "$(met [ "$pp" -lt $((128 * 1024)) ])"
