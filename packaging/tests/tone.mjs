// Whether a recording holds a tone: raw 16-bit little-endian mono samples at
// 48 kHz on standard input, cut into blocks of 0.1 s. A block holds the tone
// when it is louder than -40 dBFS and at least half its power lies at the
// tone's frequency (a whole number of cycles per block, so no leakage).
//
//   parec ... | node tone.mjs HZ heard|silent
//
// "heard": exits 0 when at least 3 blocks hold the tone (a loaded machine
// delays packets, and the receiver fills the gaps with near silence);
// "silent": when no block is louder than -60 dBFS. Prints what it measured.
const [hz, want] = process.argv.slice(2).map((a, i) => (i === 0 ? Number(a) : a));
const RATE = 48000;
const BLOCK = RATE / 10;
if (!(hz > 0) || (hz * BLOCK) % RATE !== 0 || !['heard', 'silent'].includes(want)) {
  console.error('usage: node tone.mjs HZ heard|silent (HZ a multiple of 10)');
  process.exit(2);
}

const chunks = [];
for await (const c of process.stdin) chunks.push(c);
const bytes = Buffer.concat(chunks);
const samples = new Int16Array(bytes.buffer, bytes.byteOffset, bytes.length >> 1);

let blocks = 0;
let toned = 0;
let loudest = 0;
for (let at = 0; at + BLOCK <= samples.length; at += BLOCK) {
  let power = 0;
  let re = 0;
  let im = 0;
  for (let i = 0; i < BLOCK; i += 1) {
    const x = samples[at + i] / 32768;
    power += x * x;
    const phase = (2 * Math.PI * hz * i) / RATE;
    re += x * Math.cos(phase);
    im += x * Math.sin(phase);
  }
  const ms = power / BLOCK;
  loudest = Math.max(loudest, ms);
  // A sine of amplitude A: mean square A²/2, and 2|X|²/N² = A²/2.
  const share = ms > 0 ? (2 * (re * re + im * im)) / (BLOCK * BLOCK) / ms : 0;
  blocks += 1;
  if (ms > 1e-4 && share > 0.5) toned += 1;
}
const dbfs = loudest > 0 ? (10 * Math.log10(loudest)).toFixed(1) : '-inf';
console.log(`tone.mjs: ${toned} of ${blocks} blocks hold ${hz} Hz; the loudest block ${dbfs} dBFS`);
if (blocks === 0) process.exit(1);
process.exit(want === 'heard' ? (toned >= 3 ? 0 : 1) : loudest < 1e-6 ? 0 : 1);
