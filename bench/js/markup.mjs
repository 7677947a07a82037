// Message markup of 20,000-character hostile bodies beside ordinary text of
// the same length, in one process; prints medians in milliseconds and each
// hostile body's ratio to the ordinary one as one JSON object.
//   node bench/js/markup.mjs
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const WEB = resolve(dirname(fileURLToPath(import.meta.url)), '../../web');
const { parse_markup, flatten_markup } = await import(pathToFileURL(join(WEB, 'src/shared/markup.js')).href);

const LENGTH = 20000;
const fill = (piece) => piece.repeat(Math.ceil(LENGTH / piece.length)).slice(0, LENGTH);
const BODIES = {
  ordinary: fill('Let us meet on *Thursday* at the usual place, see https://example.org/map for the way.\n'),
  asterisks: fill('*a '),
  pairs: fill('** a'),
  underscores: fill('a_'),
  tildes: fill('~~ x'),
  backticks: fill('`'),
  escapes: fill('\\'),
  links: fill('https://'),
  parentheses: `https://x${')'.repeat(LENGTH - 9)}`,
  openers: fill('*~~**_'),
};

function median_ms(fn, rounds = 15) {
  for (let i = 0; i < 3; i += 1) fn();
  const times = [];
  for (let i = 0; i < rounds; i += 1) {
    const t = process.hrtime.bigint();
    fn();
    times.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  return times.sort((a, b) => a - b)[rounds >> 1];
}

const out = {};
for (const [name, body] of Object.entries(BODIES)) out[name] = +median_ms(() => { parse_markup(body); flatten_markup(body); }).toFixed(3);
const ratios = Object.fromEntries(Object.entries(out).filter(([k]) => k !== 'ordinary').map(([k, v]) => [k, +(v / out.ordinary).toFixed(2)]));
console.log(JSON.stringify({ ms: out, ratio_to_ordinary: ratios }));
