// ts-mls on the operations bench_mls measures for suite 0x0001, in the same
// steady-state trees: prints one JSON object {op: {members: microseconds}}.
//   node bench/js/mls-bench.mjs [--serve] [sizes...]     (default: 2 16 128 1024)
// With --serve it builds the groups once and answers each line read from
// stdin with one such object (bench/mls-compare.sh alternates it with
// bench_mls). MLS_BENCH_MS is each operation's time (default 1000).
// TS_MLS names ts-mls's entry file when this script lies outside its package folder.
const {
  acceptAll, createApplicationMessage, createCommit, createGroup, defaultCapabilities,
  defaultLifetime, emptyPskIndex, generateKeyPackage, getCiphersuiteFromName, getCiphersuiteImpl,
  joinGroup, processMessage,
} = await import(process.env.TS_MLS ?? "ts-mls");

const impl = await getCiphersuiteImpl(getCiphersuiteFromName("MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519"));
const enc = new TextEncoder();
const kp = (i) =>
  generateKeyPackage({ credentialType: "basic", identity: enc.encode("member-" + i) }, defaultCapabilities(), defaultLifetime, [], impl);

async function build(n) {
  const a = await kp(0);
  let alice = await createGroup(enc.encode("bench"), a.publicPackage, a.privatePackage, [], impl);
  const pkgs = [];
  for (let i = 1; i < n; i++) pkgs.push(await kp(i));
  const proposals = pkgs.map((p) => ({ proposalType: "add", add: { keyPackage: p.publicPackage } }));
  const c = await createCommit({ state: alice, cipherSuite: impl }, { extraProposals: proposals, ratchetTreeExtension: true });
  alice = c.newState;
  const members = new Map();
  for (let i = 1; i < n; i++) {
    if (i !== 1 && (i & (i - 1)) !== 0) continue;
    const p = pkgs[i - 1];
    members.set(i, await joinGroup(c.welcome, p.publicPackage, p.privatePackage, emptyPskIndex, impl));
  }
  for (const [leaf, g] of [...members]) {
    if (leaf < 2) continue;
    const cm = await createCommit({ state: members.get(leaf), cipherSuite: impl }, {});
    members.set(leaf, cm.newState);
    for (const [other, og] of [...members])
      if (other !== leaf) members.set(other, (await processMessage(cm.commit, og, emptyPskIndex, acceptAll, impl)).newState);
    alice = (await processMessage(cm.commit, alice, emptyPskIndex, acceptAll, impl)).newState;
  }
  return { alice, bob: members.get(1) };
}

const minMs = Number(process.env.MLS_BENCH_MS ?? 1000);

async function time(fn) {
  let n = 0;
  const start = performance.now();
  while (performance.now() - start < minMs || n < 3) {
    await fn();
    n++;
  }
  return ((performance.now() - start) * 1000) / n;
}

const serve = process.argv.includes("--serve");
const sizes = process.argv.slice(2).filter((a) => a !== "--serve").map(Number);
const groups = new Map();
for (const n of sizes.length ? sizes : [2, 16, 128, 1024]) {
  const { alice, bob } = await build(n);
  const commit = (await createCommit({ state: alice, cipherSuite: impl }, {})).commit;
  // sender and receiver go on from one sample to the next, as in a chat
  groups.set(n, { alice, bob, commit, sender: alice, receiver: bob });
}

async function sample() {
  const out = { commit_create: {}, commit_process: {}, encrypt: {}, decrypt: {} };
  for (const [n, g] of groups) {
    out.commit_create[n] = await time(() => createCommit({ state: g.alice, cipherSuite: impl }, {}));
    out.commit_process[n] = await time(() => processMessage(g.commit, g.bob, emptyPskIndex, acceptAll, impl));
    const data = new Uint8Array(100).fill(120);
    const msgs = [];
    out.encrypt[n] = await time(async () => {
      const r = await createApplicationMessage(g.sender, data, impl);
      g.sender = r.newState;
      msgs.push({ privateMessage: r.privateMessage, wireformat: "mls_private_message", version: "mls10" });
    });
    // every message is decrypted, in order, so the receiver keeps up with the sender
    const t0 = performance.now();
    for (const m of msgs) g.receiver = (await processMessage(m, g.receiver, emptyPskIndex, acceptAll, impl)).newState;
    out.decrypt[n] = ((performance.now() - t0) * 1000) / msgs.length;
  }
  return out;
}

if (serve) {
  const { createInterface } = await import("node:readline");
  for await (const _ of createInterface({ input: process.stdin })) console.log(JSON.stringify(await sample()));
} else {
  console.log(JSON.stringify(await sample()));
}
