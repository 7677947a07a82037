#!/usr/bin/env bash
# Start-up to first rendered page and resident memory of the program (all its
# processes, web view included) with one account holding 200 chats and 100,000
# messages (bench/make_profile.cpp), side by side with a bare WebKitGTK window
# showing an empty page, under one Xvfb.
#   bench/bench_shell_startup.sh [build dir] [runs] [messages]
# Goals (medians): first page within 1.15x of the bare window's; all the
# program's processes together within 1.3x of its PSS. Other WebKit processes
# on the machine share the libraries' pages and so lower every PSS, the bare
# window's most (it is nearly all library): compare PSS on a quiet machine,
# RSS on a busy one.
# Both print "first-frame" from the same page-side mark (load event, then a
# painted frame; src/platform/first_frame_script.h). The bare window paints as
# the program does here: without a GPU render node both keep GL off and both
# take the program's cache model (BARE_ARGS="" runs it with WebKit's defaults).
# The machine's load average goes with the figures: on a busy machine every
# phase stretches.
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

bare_args="--document-browser"
compgen -G '/dev/dri/renderD*' >/dev/null || bare_args="--no-gpu $bare_args"
bare_args=${BARE_ARGS-$bare_args}

# One account, written once and copied for every run.
"$maker" "$work/account" 200 40 "$messages" >/dev/null

# RSS and PSS in KiB over a process and all its descendants: the sums, then
# the window's own process, the web processes and the network process.
tree_mem() {
  local pids=$1 all=$1 next
  while [ -n "$pids" ]; do
    next=$(for p in $pids; do cat /proc/$p/task/*/children 2>/dev/null; done | tr '\n' ' ')
    all="$all $next"; pids=$(echo $next)
  done
  local -A rss=() pss=()
  local p r s k
  for p in $all; do
    r=$(awk '/^VmRSS:/ {print $2}' /proc/$p/status 2>/dev/null || echo 0)
    s=$(awk '/^Pss:/ {print $2}' /proc/$p/smaps_rollup 2>/dev/null || echo 0)
    case $(cat /proc/$p/comm 2>/dev/null) in
      WebKitWebProces*) k=web ;; WebKitNetworkPr*) k=net ;; *) k=own ;;
    esac
    for k in all $k; do
      rss[$k]=$(( ${rss[$k]:-0} + ${r:-0} )); pss[$k]=$(( ${pss[$k]:-0} + ${s:-0} ))
    done
  done
  for k in all own web net; do printf '%s %s ' "${rss[$k]:-0}" "${pss[$k]:-0}"; done
  echo
}

# Waits until the page has settled after its first frame (the chat list
# fills in after it): the tree's RSS moves by less than 1 MiB in each of two
# seconds running (at most 20 s).
settle() {
  local last=-1 now quiet=0
  for _ in $(seq 20); do
    sleep 1
    now=$(tree_mem "$1" | cut -d' ' -f1)
    if [ $(( now > last ? now - last : last - now )) -lt 1024 ]; then
      quiet=$((quiet + 1)); [ "$quiet" -ge 2 ] && return
    else
      quiet=0
    fi
    last=$now
  done
}

# One run: prints milliseconds, then tree_mem's pairs.
one_run() {
  local start end pid line mem
  start=$(date +%s%N)
  coproc RUN { exec env "$@" 2>/dev/null; }
  pid=$RUN_PID
  line=""
  while read -r -t 60 line <&"${RUN[0]}"; do [ "$line" = first-frame ] && break; done
  end=$(date +%s%N)
  [ "$line" = first-frame ] || { kill -- "$pid" 2>/dev/null; echo "no first frame" >&2; return 1; }
  settle "$pid"
  mem=$(tree_mem "$pid")
  pkill -TERM -P "$pid" 2>/dev/null || true
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$(( (end - start) / 1000000 )) $mem"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Each run's line per program, in the order tree_mem prints.
p_runs=$work/program.runs b_runs=$work/bare.runs
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for i in $(seq "$runs"); do
  profile="$work/profile-$i"; cp -a "$work/account" "$profile"
  # Alternate which goes first, so a slow spell doesn't always hit the same one.
  for k in $(( i % 2 )) $(( (i + 1) % 2 )); do
    if [ "$k" = 0 ]; then
      one_run LORVANE_PROFILE="$profile" LORVANE_STARTUP_MARK=1 "$program" >>"$p_runs"
    else
      # shellcheck disable=SC2086  # the flags are words
      one_run "$bare" $bare_args >>"$b_runs"
    fi
  done
done

# Median of column $2 of file $1.
col() { awk -v c="$2" '{print $c}' "$1" | median; }
pm=$(col "$p_runs" 1); bm=$(col "$b_runs" 1)
pr=$(col "$p_runs" 2); br=$(col "$b_runs" 2)
pp=$(col "$p_runs" 3); bp=$(col "$b_runs" 3)
echo "runs: $runs (medians; first page = spawn to first painted frame; bare window: ${bare_args:-defaults})"
echo "load average: $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after ($(nproc) CPUs)"
div() { awk -v a="$1" -v b="$2" -v f="${3:-%.1f}" 'BEGIN { printf f, a / b }'; }
mib() { div "$(col "$1" "$2")" 1024; }
printf '%-12s %10s %14s %14s %14s %14s\n' "" "first page" "all RSS/PSS" "window" "web" "network"
for who in lorvane bare; do
  f=$p_runs ms=$pm; [ "$who" = bare ] && f=$b_runs ms=$bm
  printf '%-12s %7s ms' "$who" "$ms"
  for c in 2 4 6 8; do printf ' %6s/%-7s' "$(mib "$f" "$c")" "$(mib "$f" $((c + 1)))"; done
  echo
done
echo "(MiB, each a median over the runs)"
# Each run's first page in run order (the spread says more than the median).
for who in lorvane bare; do
  f=$p_runs; [ "$who" = bare ] && f=$b_runs
  printf '%-12s %s\n' "$who" "$(awk '{printf "%s ", $1}' "$f")"
done
echo "(first page of each run, ms, in run order)"
met() { if "$@"; then echo met; else echo missed; fi; }
printf 'memory ratio: RSS %sx, PSS %sx\n' "$(div "$pr" "$br" %.2f)" "$(div "$pp" "$bp" %.2f)"
printf 'first page ratio: %sx\n' "$(div "$pm" "$bm" %.2f)"
printf 'goals: first page <= 1.15x the bare window: %s; PSS <= 1.3x: %s\n' \
  "$(met [ $((pm * 100)) -le $((bm * 115)) ])" "$(met [ $((pp * 10)) -le $((bp * 13)) ])"
