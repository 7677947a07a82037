#!/bin/sh
# Runs bench_hpke and the JavaScript packages (@noble/post-quantum, @hpke/core,
# @hpke/hybridkem-x-wing) on the same operations, by turns (SAMPLES rounds,
# default 7, after a warm-up round), and prints each side's fastest and
# median round with the speed-up of the C++ library on both.
#   bench/hpke-compare.sh [build-dir]     (default: build)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
bin="$build/bench/bench_hpke"
js="$root/libs/hpke/interop"
[ -x "$bin" ] || { echo "no $bin; build the target bench_hpke first" >&2; exit 1; }
[ -d "$js/node_modules/@noble/post-quantum" ] || (cd "$js" && npm ci --silent)

ROOT="$root" BIN="$bin" JS="$js" SAMPLES="${SAMPLES:-7}" node --input-type=module - <<'JS'
const { alternate, median, min, table } = await import(process.env.ROOT + "/bench/js/alternate.mjs");
// One round is one short measurement of each operation on each side.
const got = await alternate({
  cpp: { bin: process.env.BIN, args: ["--benchmark_min_time=0.1"], filter: "." },
  js: { cmd: "node", args: ["bench.mjs"], cwd: process.env.JS, env: { BENCH_ROUND_MS: "100" } },
  samples: Number(process.env.SAMPLES),
});
const rows = [["operation", "C++ min us", "median", "JS min us", "median", "speed-up min", "median"]];
for (const run of Object.keys(got.cpp[0])) {
  const name = run.replace(/^BM_/, "");
  const c = got.cpp.map((s) => s[run] / 1e3);
  const j = got.js[0][name] === undefined ? undefined : got.js.map((s) => s[name] / 1e3);
  const f = (v) => v.toFixed(1);
  rows.push([name, f(min(c)), f(median(c)), ...(j ? [f(min(j)), f(median(j)),
    f(min(j) / min(c)) + "x", f(median(j) / median(c)) + "x"] : ["-", "-", "-", "-"])]);
}
table(rows);
JS
