// Runs two benchmark servers by turns: a C++ program with --serve (see
// bench/serve.h: a filter a line in, one JSON line per benchmark and "done"
// out) and a JavaScript one with --serve (a line in, one JSON object out).
// After one warm-up round each, every round asks both sides, the one going
// first swapping each round, so a change of load on the machine falls on
// both alike. Used by bench/hpke-compare.sh and bench/mls-compare.sh.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

function start(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: ["pipe", "pipe", "inherit"], ...opts });
  const lines = [];
  let waiting = null;
  let ended = false;
  const failed = new Promise((_, reject) =>
    child.on("exit", (code, signal) => {
      ended = true;
      reject(new Error(`${cmd} ended (${signal ?? code}) before answering`));
    }));
  failed.catch(() => {});
  createInterface({ input: child.stdout }).on("line", (l) => {
    lines.push(l);
    waiting?.();
  });
  const next = async () => {
    while (!lines.length) {
      if (ended) throw new Error(`${cmd} ended before answering`);
      await Promise.race([new Promise((r) => (waiting = r)), failed]);
    }
    return lines.shift();
  };
  return {
    // Sends one request and gathers lines until whole(lines) says the answer is.
    async ask(request, whole) {
      child.stdin.write(request + "\n");
      const got = [];
      do got.push(await next());
      while (!whole(got));
      return got;
    },
    close() {
      child.stdin.end();
    },
  };
}

function parseCpp(lines) {
  const out = {};
  for (const l of lines) {
    const r = JSON.parse(l);
    if (r.error) throw new Error(`${r.name}: ${r.error}`);
    out[r.name] = r.ns;
  }
  return out;
}

// cpp: {bin, args, filter}; js: {cmd, args, env, cwd}. Returns the samples of
// each side: arrays of {name: ns} (C++) and of the JavaScript objects.
export async function alternate({ cpp, js, samples }) {
  const c = start(cpp.bin, ["--serve", ...(cpp.args ?? [])]);
  const j = start(js.cmd, [...js.args, "--serve"], { env: { ...process.env, ...js.env }, cwd: js.cwd });
  const askCpp = async () => parseCpp((await c.ask(cpp.filter, (got) => got.at(-1) === "done")).slice(0, -1));
  const askJs = async () => JSON.parse((await j.ask("sample", () => true))[0]);
  const got = { cpp: [], js: [] };
  try {
    await askCpp();
    await askJs();
    for (let i = 0; i < samples; i++) {
      if (i % 2 === 0) {
        got.cpp.push(await askCpp());
        got.js.push(await askJs());
      } else {
        got.js.push(await askJs());
        got.cpp.push(await askCpp());
      }
      process.stderr.write(`round ${i + 1} of ${samples}\n`);
    }
  } finally {
    c.close();
    j.close();
  }
  return got;
}

export const min = (xs) => Math.min(...xs);
export function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

// Prints rows (arrays of text) as columns, the first left-aligned.
export function table(rows) {
  const w = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
  for (const r of rows) console.log(r.map((v, i) => (i ? v.padStart(w[i]) : v.padEnd(w[i]))).join("  "));
}
