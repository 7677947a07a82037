#!/usr/bin/env bash
# Where the start-up time goes: runs the program, the bare WebKitGTK window and
# the bare window without composited layers (--no-gpu) in turn under one Xvfb
# with LORVANE_STARTUP_TRACE set, then prints each mark's median milliseconds
# from the spawn (the page's marks come from its own performance timeline).
#   bench/bench_shell_trace.sh [build dir] [runs] [account folder]
# An account folder (bench/make_profile's) is copied for each of the
# program's runs; without one it starts on an empty profile.
# KEEP_TRACE=<folder> keeps the raw traces there. BEFORE=<build dir> runs that
# build's program too, in turn with this one ("before"), to compare two trees.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-9}
account=${3:-}
program=$build/src/lorvane
bare=$build/bench/bench_shell_bare
[ -x "$program" ] && [ -x "$bare" ] || { echo "build first: $program and $bare are missing" >&2; exit 1; }
kinds=3 before=""
if [ -n "${BEFORE:-}" ]; then
  before=$BEFORE/src/lorvane kinds=4
  [ -x "$before" ] || { echo "no program in $BEFORE" >&2; exit 1; }
fi

export NO_AT_BRIDGE=1
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus
work=${KEEP_TRACE:-$(mktemp -d)}
mkdir -p "$work"
trap 'kill $xvfb 2>/dev/null || true; [ -n "${KEEP_TRACE:-}" ] || rm -rf "$work"' EXIT
exec 5<> <(:)
Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
read -r -t 10 display <&5
export DISPLAY=":$display"

# One run; its trace, after a first line with the spawn time, goes to $1.
one_run() {
  local out=$1 start pid line
  shift
  start=$(date +%s%N)
  echo "spawn $((start / 1000))" >"$out"
  coproc RUN { exec env LORVANE_STARTUP_TRACE=1 "$@" 2>>"$out"; }
  pid=$RUN_PID
  line=""
  while read -r -t 20 line <&"${RUN[0]}"; do [ "$line" = first-frame ] && break; done
  sleep 0.3
  pkill -TERM -P "$pid" 2>/dev/null || true
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq "$runs"); do
  profile="$work/profile-$i"
  if [ -n "$account" ]; then cp -a "$account" "$profile"; else mkdir -p "$profile"; fi
  # The order turns each round, so a slow spell doesn't always hit one of them.
  for k in $(seq 0 $((kinds - 1))); do
    case $(( (i + k) % kinds )) in
      0) one_run "$work/lorvane-$i.trace" LORVANE_PROFILE="$profile" LORVANE_STARTUP_MARK=1 "$program" ;;
      1) one_run "$work/bare-$i.trace" "$bare" ;;
      2) one_run "$work/bare-no-gpu-$i.trace" "$bare" --no-gpu ;;
      3)
        if [ -n "$account" ]; then cp -a "$account" "$profile-before"; else mkdir -p "$profile-before"; fi
        one_run "$work/before-$i.trace" LORVANE_PROFILE="$profile-before" LORVANE_STARTUP_MARK=1 "$before" ;;
    esac
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
node "$root/bench/js/startup_trace.mjs" "$work" "$runs" lorvane ${BEFORE:+before} bare bare-no-gpu
