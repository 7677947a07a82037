// split_emoji_runs over 1 MiB of chat-like text beside @twemoji/parser on the
// same text in the same process; prints one JSON object of MiB/s medians.
//   node bench/js/emoji-runs.mjs            (after `npm ci` and `npm run build` in web/)
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const WEB = resolve(dirname(fileURLToPath(import.meta.url)), '../../web');
const require = createRequire(join(WEB, 'package.json'));
const { split_emoji_runs } = await import(pathToFileURL(join(WEB, 'src/emoji/emoji.js')).href);
const { parse } = require('@twemoji/parser');

// Lines as people write them: several scripts, single emoji, tones, ZWJ
// families, flags, keycaps, a shortcode-looking word.
const PIECES = [
  'see you at 8 ', 'ok ', 'Привет, как дела? ', 'こんにちは ', 'مرحبا بك ', 'שלום ', 'नमस्ते ', '你好，朋友 ',
  '\u{1F642} ', '\u{1F602}\u{1F602} ', '\u{1F44D}\u{1F3FD} ', '\u{1F468}\u200D\u{1F469}\u200D\u{1F467}\u200D\u{1F466} ',
  '\u{1F1E9}\u{1F1EA}\u{1F1EB}\u{1F1F7} ', '3\uFE0F\u20E3 ', '\u2764\uFE0F ', '\u{1F3F3}\uFE0F\u200D\u{1F308} ',
  ':party: ', 'lol\n', 'the meeting moved to Thursday, 14:30. ',
];
let seed = 7;
const rand = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
let text = '';
let bytes = 0; // counted piece by piece: measuring the whole text each time is quadratic
while (bytes < 1 << 20) {
  const piece = PIECES[Math.floor(rand() * PIECES.length)];
  text += piece;
  bytes += Buffer.byteLength(piece);
}
const mib = bytes / (1 << 20);

function median_rate(fn, rounds = 7) {
  fn(); // warm-up
  const times = [];
  for (let i = 0; i < rounds; i += 1) {
    const t = process.hrtime.bigint();
    fn();
    times.push(Number(process.hrtime.bigint() - t) / 1e9);
  }
  times.sort((a, b) => a - b);
  return +(mib / times[rounds >> 1]).toFixed(2);
}

const runs = split_emoji_runs(text).filter((r) => r.emoji).length;
const found = parse(text).length;
console.log(JSON.stringify({
  mib: +mib.toFixed(2),
  emoji_runs: runs,
  twemoji_parser_entities: found,
  split_emoji_runs_mib_s: median_rate(() => split_emoji_runs(text)),
  twemoji_parser_mib_s: median_rate(() => parse(text)),
}));
