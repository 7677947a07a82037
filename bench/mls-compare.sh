#!/bin/sh
# Runs bench_mls (suite 0x0001) and ts-mls on the same group operations, by
# turns (SAMPLES rounds, default 5, after a warm-up round), and prints each
# side's fastest and median round with the speed-up of the C++ library on
# both. ts-mls takes minutes to build a group of 1,024.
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

filter="^BM_(CommitCreate|CommitProcess|Encrypt|Decrypt)/suite:1/members:($(echo $sizes | tr ' ' '|'))\$"
ROOT="$root" BIN="$bin" FILTER="$filter" SIZES="$sizes" SAMPLES="${SAMPLES:-5}" \
  TS_MLS="$js/node_modules/ts-mls/dist/src/index.js" node --input-type=module - <<'JS'
const { alternate, median, min, table } = await import(process.env.ROOT + "/bench/js/alternate.mjs");
const got = await alternate({
  cpp: { bin: process.env.BIN, args: ["--benchmark_min_time=0.2"], filter: process.env.FILTER },
  js: { cmd: "node", args: [process.env.ROOT + "/bench/js/mls-bench.mjs", ...process.env.SIZES.split(" ")],
        env: { MLS_BENCH_MS: "250" } },
  samples: Number(process.env.SAMPLES),
});
const ops = { BM_CommitCreate: "commit_create", BM_CommitProcess: "commit_process", BM_Encrypt: "encrypt", BM_Decrypt: "decrypt" };
const rows = [["operation", "members", "lv-mls min us", "median", "ts-mls min us", "median", "speed-up min", "median"]];
for (const run of Object.keys(got.cpp[0])) {
  const op = ops[run.split("/")[0]];
  const n = run.match(/members:(\d+)/)[1];
  const c = got.cpp.map((s) => s[run] / 1e3);
  const j = got.js.map((s) => s[op]?.[n]).filter((v) => v !== undefined);
  const f = (v) => v.toFixed(1);
  rows.push([op, n, f(min(c)), f(median(c)), ...(j.length ? [f(min(j)), f(median(j)),
    f(min(j) / min(c)) + "x", f(median(j) / median(c)) + "x"] : ["-", "-", "-", "-"])]);
}
table(rows);
JS
