// JavaScript side of bench/hpke-compare.sh: the same operations as
// bench/bench_hpke.cpp with @noble/post-quantum (ML-KEM-768, X-Wing) and
// @hpke/core + @hpke/hybridkem-x-wing (HPKE seal/open of 1 KiB).
// Prints one JSON object {name: nanoseconds per operation}. With --serve it
// prepares once and answers each line read from stdin with one such object
// of one round each (bench/hpke-compare.sh alternates it with bench_hpke).
import { randomBytes } from "node:crypto";
import { ml_kem768 } from "@noble/post-quantum/ml-kem.js";
import { ml_kem768_x25519 as xwing } from "@noble/post-quantum/hybrid.js";
import { Aes128Gcm, CipherSuite, DhkemX25519HkdfSha256, HkdfSha256 } from "@hpke/core";
import { XWing } from "@hpke/hybridkem-x-wing";

// Best of several short rounds: the figure least disturbed by other load on
// the machine, measured the same way as the C++ side (see hpke-compare.sh).
const rounds = Number(process.env.BENCH_ROUNDS ?? 15);
const roundMs = Number(process.env.BENCH_ROUND_MS ?? 60);

async function measure(fn, roundsEach) {
  for (let i = 0; i < 20; i++) await fn();  // warm-up for the JIT
  let best = Infinity;
  for (let r = 0; r < roundsEach; r++) {
    let n = 0;
    const start = process.hrtime.bigint();
    let elapsed = 0n;
    do {
      for (let i = 0; i < 5; i++) await fn();
      n += 5;
      elapsed = process.hrtime.bigint() - start;
    } while (elapsed < BigInt(roundMs) * 1000000n);
    best = Math.min(best, Number(elapsed) / n);
  }
  return best;
}

const u8 = (n) => new Uint8Array(randomBytes(n));
const ops = {};

{
  const seed = u8(64);
  const kp = ml_kem768.keygen(seed);
  const m = u8(32);
  const { cipherText } = ml_kem768.encapsulate(kp.publicKey);
  ops.mlkem768_keygen = () => ml_kem768.keygen(seed);
  ops.mlkem768_encaps = () => ml_kem768.encapsulate(kp.publicKey, m);
  ops.mlkem768_decaps = () => ml_kem768.decapsulate(cipherText, kp.secretKey);
}
{
  const seed = u8(32);
  const kp = xwing.keygen(seed);
  const { cipherText } = xwing.encapsulate(kp.publicKey);
  ops.xwing_keygen = () => xwing.keygen(seed);
  ops.xwing_encaps = () => xwing.encapsulate(kp.publicKey);
  ops.xwing_decaps = () => xwing.decapsulate(cipherText, kp.secretKey);
}
for (const [name, kem] of [["xwing", new XWing()], ["x25519", new DhkemX25519HkdfSha256()]]) {
  const suite = new CipherSuite({ kem, kdf: new HkdfSha256(), aead: new Aes128Gcm() });
  const kp = await suite.kem.generateKeyPair();
  const pt = u8(1024).buffer, info = u8(20).buffer, aad = u8(16).buffer;
  const sealed = await suite.seal({ recipientPublicKey: kp.publicKey, info }, pt, aad);
  ops[`hpke_${name}_seal_1k`] = () => suite.seal({ recipientPublicKey: kp.publicKey, info }, pt, aad);
  ops[`hpke_${name}_open_1k`] = () =>
    suite.open({ recipientKey: kp.privateKey, enc: sealed.enc, info }, sealed.ct, aad);
}

async function sample(roundsEach) {
  const out = {};
  for (const [name, fn] of Object.entries(ops)) out[name] = await measure(fn, roundsEach);
  return out;
}

if (process.argv.includes("--serve")) {
  const { createInterface } = await import("node:readline");
  for await (const _ of createInterface({ input: process.stdin }))
    process.stdout.write(JSON.stringify(await sample(1)) + "\n");
} else {
  process.stdout.write(JSON.stringify(await sample(rounds)) + "\n");
}
