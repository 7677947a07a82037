#!/bin/sh
# Runs bench_mls (suite 0x0001) and ts-mls on the same group operations in
# one go and prints both with the speed-up of the C++ library.
#   bench/mls-compare.sh [build-dir] [sizes...]   (default: build; 2 16 128 1024)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
[ $# -gt 0 ] && shift
sizes=${*:-"2 16 128 1024"}
bin="$build/bench/bench_mls"
js="$root/libs/mls/interop"
[ -x "$bin" ] || { echo "no $bin; build the target bench_mls first" >&2; exit 1; }
[ -d "$js/node_modules/ts-mls" ] || (cd "$js" && npm ci --silent)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
filter="suite:1/members:($(echo $sizes | tr ' ' '|'))\$"
"$bin" --benchmark_filter="$filter" --benchmark_format=json --benchmark_min_time=0.3 >"$tmp/cpp.json"
TS_MLS="$js/node_modules/ts-mls/dist/src/index.js" node "$root/bench/js/mls-bench.mjs" $sizes >"$tmp/js.json"

node - "$tmp/cpp.json" "$tmp/js.json" <<'JS'
const fs = require("fs");
const cpp = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const js = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const us = (b) => (b.time_unit === "ms" ? b.real_time * 1e3 : b.time_unit === "ns" ? b.real_time / 1e3 : b.real_time);
const ops = { BM_CommitCreate: "commit_create", BM_CommitProcess: "commit_process", BM_Encrypt: "encrypt", BM_Decrypt: "decrypt" };
console.log("operation        members   lv-mls us    ts-mls us   speed-up");
for (const b of cpp.benchmarks) {
  const [name, , members] = b.name.split(/\/|members:/).filter(Boolean);
  const op = ops[name];
  if (!op) continue;
  const n = b.name.match(/members:(\d+)/)[1];
  const theirs = js[op]?.[n];
  const line = [op.padEnd(16), n.padStart(7), us(b).toFixed(1).padStart(11),
    theirs ? theirs.toFixed(1).padStart(12) : "           -", theirs ? (theirs / us(b)).toFixed(1).padStart(9) + "x" : ""];
  console.log(line.join(" "));
}
JS
