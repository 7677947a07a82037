// An MLS peer on ts-mls, driven over stdin/stdout: one JSON command per line
// in, one JSON reply per line out. Bytes travel as hex.
import readline from "node:readline";
import {
  acceptAll,
  createApplicationMessage,
  createCommit,
  createGroup,
  decodeMlsMessage,
  defaultCapabilities,
  defaultLifetime,
  emptyPskIndex,
  encodeMlsMessage,
  generateKeyPackage,
  getCiphersuiteFromName,
  getCiphersuiteImpl,
  joinGroup,
  processMessage,
} from "ts-mls";

const hex = (b) => Buffer.from(b).toString("hex");
const unhex = (s) => new Uint8Array(Buffer.from(s, "hex"));

const impl = await getCiphersuiteImpl(
  getCiphersuiteFromName("MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519"),
);
let own = null; // { publicPackage, privatePackage }
let state = null;

function authenticator() {
  return state ? hex(state.keySchedule.epochAuthenticator) : null;
}

function decode(h) {
  const got = decodeMlsMessage(unhex(h), 0);
  if (!got) throw new Error("undecodable MLSMessage");
  return got[0];
}

async function handle(cmd) {
  switch (cmd.op) {
    case "key_package": {
      const credential = { credentialType: "basic", identity: new TextEncoder().encode(cmd.name) };
      own = await generateKeyPackage(credential, defaultCapabilities(), defaultLifetime, [], impl);
      const msg = encodeMlsMessage({ keyPackage: own.publicPackage, wireformat: "mls_key_package", version: "mls10" });
      return { key_package: hex(msg) };
    }
    case "create": {
      state = await createGroup(unhex(cmd.group_id), own.publicPackage, own.privatePackage, [], impl);
      return { epoch_authenticator: authenticator() };
    }
    case "join": {
      const m = decode(cmd.welcome);
      if (m.wireformat !== "mls_welcome") throw new Error("not a Welcome");
      state = await joinGroup(m.welcome, own.publicPackage, own.privatePackage, emptyPskIndex, impl);
      return { epoch_authenticator: authenticator(), leaf: state.privatePath.leafIndex };
    }
    case "commit": {
      const proposals = [];
      for (const kp of cmd.add ?? []) {
        const m = decode(kp);
        proposals.push({ proposalType: "add", add: { keyPackage: m.keyPackage } });
      }
      for (const leaf of cmd.remove ?? []) proposals.push({ proposalType: "remove", remove: { removed: leaf } });
      const r = await createCommit(
        { state, cipherSuite: impl },
        { extraProposals: proposals, ratchetTreeExtension: true },
      );
      state = r.newState;
      const welcome = r.welcome
        ? hex(encodeMlsMessage({ welcome: r.welcome, wireformat: "mls_welcome", version: "mls10" }))
        : null;
      return { commit: hex(encodeMlsMessage(r.commit)), welcome, epoch_authenticator: authenticator() };
    }
    case "send": {
      const r = await createApplicationMessage(state, unhex(cmd.data), impl);
      state = r.newState;
      const msg = encodeMlsMessage({ privateMessage: r.privateMessage, wireformat: "mls_private_message", version: "mls10" });
      return { message: hex(msg) };
    }
    case "process": {
      const m = decode(cmd.message);
      const r = await processMessage(m, state, emptyPskIndex, acceptAll, impl);
      state = r.newState;
      const out = { kind: r.kind, epoch_authenticator: authenticator(), epoch: Number(state.groupContext.epoch) };
      if (r.kind === "applicationMessage") out.data = hex(r.message);
      return out;
    }
    case "leaf":
      return { leaf: state.privatePath.leafIndex };
    default:
      throw new Error("unknown op " + cmd.op);
  }
}

const rl = readline.createInterface({ input: process.stdin });
for await (const line of rl) {
  if (!line.trim()) continue;
  let reply;
  try {
    reply = { ok: true, ...(await handle(JSON.parse(line))) };
  } catch (e) {
    reply = { ok: false, error: String(e && e.message ? e.message : e) };
  }
  process.stdout.write(JSON.stringify(reply) + "\n");
}
