#!/bin/sh
# Runs bench_hpke and the JavaScript packages (@noble/post-quantum, @hpke/core,
# @hpke/hybridkem-x-wing) on the same operations in one go and prints both
# with the speed-up of the C++ library.
#   bench/hpke-compare.sh [build-dir]     (default: build)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
bin="$build/bench/bench_hpke"
js="$root/libs/hpke/interop"
[ -x "$bin" ] || { echo "no $bin; build the target bench_hpke first" >&2; exit 1; }
[ -d "$js/node_modules/@noble/post-quantum" ] || (cd "$js" && npm ci --silent)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Both sides report the best of 15 short rounds, which is what other load on
# the machine disturbs least.
"$bin" --benchmark_format=json --benchmark_repetitions=15 --benchmark_min_time=0.06 >"$tmp/cpp.json"
(cd "$js" && node bench.mjs) >"$tmp/js.json"

node - "$tmp/cpp.json" "$tmp/js.json" <<'JS'
const fs = require("fs");
const cpp = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const js = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const ns = (b) => (b.time_unit === "us" ? b.real_time * 1e3 : b.time_unit === "ms" ? b.real_time * 1e6 : b.real_time);
const best = new Map();
for (const b of cpp.benchmarks) {
  if (b.run_type && b.run_type !== "iteration") continue;
  const name = b.run_name ?? b.name;
  best.set(name, Math.min(best.get(name) ?? Infinity, ns(b)));
}
const rows = [["operation", "C++ (us)", "JS (us)", "speed-up"]];
let worst = Infinity;
for (const [run, t] of best) {
  const name = run.replace(/^BM_/, "");
  const c = t / 1e3;
  const j = js[name] === undefined ? undefined : js[name] / 1e3;
  const ratio = j === undefined ? undefined : j / c;
  if (ratio !== undefined) worst = Math.min(worst, ratio);
  rows.push([name, c.toFixed(1), j === undefined ? "-" : j.toFixed(1), ratio === undefined ? "-" : ratio.toFixed(1) + "x"]);
}
const w = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
for (const r of rows) console.log(r.map((v, i) => (i ? v.padStart(w[i]) : v.padEnd(w[i]))).join("  "));
console.log(`\nslowest speed-up: ${worst.toFixed(1)}x`);
JS
