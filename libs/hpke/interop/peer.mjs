// Independent HPKE peer for the C++ interop test: reads one JSON request
// (file named on the command line), opens what the C++ side sealed, seals
// messages back, and prints one JSON reply.
import { readFileSync } from "node:fs";
import { Aes128Gcm, CipherSuite, DhkemX25519HkdfSha256, HkdfSha256 } from "@hpke/core";
import { XWing } from "@hpke/hybridkem-x-wing";

const fromHex = (h) => Uint8Array.from(Buffer.from(h, "hex"));
const toHex = (b) => Buffer.from(new Uint8Array(b)).toString("hex");

const req = JSON.parse(readFileSync(process.argv[2], "utf8"));
const kem = req.kem === "xwing" ? new XWing() : new DhkemX25519HkdfSha256();
const suite = new CipherSuite({ kem, kdf: new HkdfSha256(), aead: new Aes128Gcm() });
const info = fromHex(req.info);
const aad = fromHex(req.aad);

const kp = await suite.kem.deriveKeyPair(fromHex(req.ikm).buffer);
const reply = {
  kem_id: kem.id,
  public_key: toHex(await suite.kem.serializePublicKey(kp.publicKey)),
  private_key: toHex(await suite.kem.serializePrivateKey(kp.privateKey)),
};

const recipient = await suite.createRecipientContext({
  recipientKey: kp.privateKey,
  enc: fromHex(req.enc).buffer,
  info: info.buffer,
});
reply.opened = [];
for (const ct of req.cts) reply.opened.push(toHex(await recipient.open(fromHex(ct).buffer, aad.buffer)));
const ectx = fromHex(req.export_context).buffer;
reply.receiver_export = toHex(await recipient.export(ectx, req.export_length));

const sender = await suite.createSenderContext({ recipientPublicKey: kp.publicKey, info: info.buffer });
reply.enc = toHex(sender.enc);
reply.cts = [];
for (const pt of req.seals) reply.cts.push(toHex(await sender.seal(fromHex(pt).buffer, aad.buffer)));
reply.sender_export = toHex(await sender.export(ectx, req.export_length));

process.stdout.write(JSON.stringify(reply) + "\n");
