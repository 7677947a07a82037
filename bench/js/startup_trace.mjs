// Reads the traces bench_shell_trace.sh wrote (<name>-<run>.trace) and prints,
// per program, each mark's median offset from the spawn in milliseconds, and
// for the marks after the page's time origin their median offset from it
// (what the page itself spends, without the spread of the shell's start).
//   node startup_trace.mjs <folder> <runs> <name>...
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const [dir, runsText, ...names] = process.argv.slice(2);
const runs = Number(runsText);

// Mark name -> milliseconds from the spawn, first occurrence only.
function parse(file) {
  const marks = new Map();
  if (!existsSync(file)) return marks;
  let spawn = null;
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const [kind, ...rest] = line.split(' ');
    if (kind === 'spawn') {
      spawn = Number(rest[0]);
    } else if (kind === 'startup-trace' && spawn !== null) {
      const what = rest.slice(1).join(' ').replace(/ lorvane-app:\/\/app\/(_app\/immutable\/)?/, ' ');
      if (!what.startsWith('served') && !marks.has(what)) marks.set(what, (Number(rest[0]) - spawn) / 1000);
    } else if (kind === 'startup-page' && spawn !== null) {
      let t;
      try {
        t = JSON.parse(rest.join(' '));
      } catch {
        continue;
      }
      const origin = t.origin * 1000 - spawn;  // microseconds from the spawn
      marks.set('page time origin', origin / 1000);
      for (const [k, v] of Object.entries(t))
        if (k !== 'origin' && typeof v === 'number' && v > 0) marks.set(`page ${k}`, (origin + v * 1000) / 1000);
    }
  }
  return marks;
}

function median(xs) {
  const s = xs.filter((x) => x !== undefined).sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : undefined;
}

for (const name of names) {
  const all = [];
  for (let i = 1; i <= runs; i++) all.push(parse(join(dir, `${name}-${i}.trace`)));
  const done = all.filter((m) => m.has('painted')).length;
  const keys = new Set(all.flatMap((m) => [...m.keys()]));
  const from_origin = (m, k) => (m.has('page time origin') && m.has(k) ? m.get(k) - m.get('page time origin') : undefined);
  const rows = [...keys]
    .map((k) => [k, median(all.map((m) => m.get(k))), median(all.map((m) => from_origin(m, k)))])
    .sort((a, b) => a[1] - b[1]);
  console.log(`\n${name}: median ms from the spawn, then from the page's time origin (${done} of ${runs} runs painted)`);
  for (const [k, v, o] of rows) console.log(`  ${v.toFixed(0).padStart(6)} ${o !== undefined && o >= 0 ? o.toFixed(0).padStart(6) : '      '}  ${k}`);
}
