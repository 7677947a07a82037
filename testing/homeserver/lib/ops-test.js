// Switches that make this server misbehave on purpose, for tests of how
// clients cope. They exist only when the server was started with
// --test-switches, and every one starts off.
import { ApiError, members, text, bool, uint, array } from './request.js';

export const SWITCHES = {
  // As hub, also accept (with a receipt) and route a commit for an epoch
  // that has already passed, leaving the group's own record as it was: the
  // hub shows members different histories.
  'passed-epochs': false,
  // Every chain request (GET chain/{id}) fails as if the server were down.
  'chains-fail': false,
};

export function testRoutes(hs) {
  if (!hs.switches) return [];
  return [
    ['POST', 'test/switch', false, (c) => setSwitch(hs, c)],
    ['POST', 'test/fail-backup-put', false, (c) => failBackupPut(hs, c)],
    ['POST', 'test/backup-list', false, (c) => setBackupList(hs, c)],
  ];
}

// From now on the backup lists leave the segments `omit` out and flag those
// of `flag` as snapshots, as a server that hides history would.
function setBackupList(hs, { body }) {
  members(body, ['omit', 'flag'], ['omit', 'flag']);
  const seqs = (name) => new Set(array(body, name).map((v, i) => {
    if (!Number.isSafeInteger(v) || v < 0) throw new ApiError(400, 'bad-request', `${name}[${i}] isn't a uint`);
    return v;
  }));
  hs.backupList = { omit: seqs('omit'), flag: seqs('flag') };
  return {};
}

// The list as the switches above make it.
export function tamperedBackupList(hs, segments) {
  const t = hs.backupList;
  if (!t) return segments;
  return segments.filter((s) => !t.omit.has(s.seq)).map((s) => (t.flag.has(s.seq) ? { ...s, snapshot: true } : s));
}

// The backup upload after the next `after` ones fails once, as if the server
// had gone down in the middle of a snapshot or a flush.
function failBackupPut(hs, { body }) {
  members(body, ['after'], ['after']);
  hs.failBackupPutAfter = uint(body, 'after');
  return {};
}

// Whether this upload is the one to fail (counting it otherwise).
export function backupPutFails(hs) {
  if (hs.failBackupPutAfter === undefined) return false;
  if (hs.failBackupPutAfter === 0) {
    hs.failBackupPutAfter = undefined;
    return true;
  }
  hs.failBackupPutAfter -= 1;
  return false;
}

function setSwitch(hs, { body }) {
  members(body, ['name', 'on'], ['name', 'on']);
  const name = text(body, 'name', { max: 64 });
  if (!(name in hs.switches)) throw new ApiError(404, 'unknown-switch', `no switch ${name}`);
  hs.switches[name] = bool(body, 'on');
  return {};
}
