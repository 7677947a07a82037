// Reading request bodies: every refusal is an ApiError that becomes a 4xx
// {"error", "msg"} reply before anything changes.
import { isObject } from './json.js';
import { bytesOf, ACCOUNT_ID, CheckError } from './signed.js';

export class ApiError extends Error {
  constructor(status, code, msg, extra) {
    super(msg);
    this.status = status;
    this.code = code;
    this.extra = extra;
  }
}

export const bad = (msg, code = 'bad-request') => new ApiError(400, code, msg);

// Turns a failed signature or chain check into a refusal with its text.
export function checked(fn, status = 400, code = 'bad-request') {
  try {
    return fn();
  } catch (e) {
    if (e instanceof CheckError) throw new ApiError(status, code, e.message);
    throw e;
  }
}

export function members(body, allowed, required = []) {
  if (!isObject(body)) throw bad('the body must be an object');
  for (const k of Object.keys(body)) if (!allowed.includes(k)) throw bad(`unexpected member ${JSON.stringify(k)}`);
  for (const k of required) if (!(k in body)) throw bad(`missing member ${JSON.stringify(k)}`);
  return body;
}

export function text(obj, name, { max = 4096, optional = false } = {}) {
  const v = obj[name];
  if (v === undefined && optional) return undefined;
  if (typeof v !== 'string') throw bad(`${JSON.stringify(name)} must be text`);
  if (v.length > max) throw bad(`${JSON.stringify(name)} is too long`);
  return v;
}

export function uint(obj, name, { optional = false } = {}) {
  const v = obj[name];
  if (v === undefined && optional) return undefined;
  if (!Number.isInteger(v) || v < 0) throw bad(`${JSON.stringify(name)} must be an unsigned integer`);
  return v;
}

export function bool(obj, name) {
  const v = obj[name];
  if (v === undefined) return false;
  if (typeof v !== 'boolean') throw bad(`${JSON.stringify(name)} must be true or false`);
  return v;
}

export function bytes(obj, name, { len, max = 1 << 20, optional = false } = {}) {
  const v = obj[name];
  if (v === undefined && optional) return undefined;
  const b = bytesOf(v);
  if (!b) throw bad(`${JSON.stringify(name)} must be unpadded base64url`);
  if (len !== undefined && b.length !== len) throw bad(`${JSON.stringify(name)} must be ${len} bytes`);
  if (b.length > max) throw bad(`${JSON.stringify(name)} is too large`);
  return b;
}

export function array(obj, name, { max = 1000, optional = false } = {}) {
  const v = obj[name];
  if (v === undefined && optional) return undefined;
  if (!Array.isArray(v)) throw bad(`${JSON.stringify(name)} must be an array`);
  if (v.length > max) throw bad(`${JSON.stringify(name)} has too many elements`);
  return v;
}

export function accountId(v, what = 'id') {
  if (typeof v !== 'string' || !ACCOUNT_ID.test(v)) throw bad(`${what} isn't an account id`);
  return v;
}

export function object(obj, name) {
  const v = obj[name];
  if (!isObject(v)) throw bad(`${JSON.stringify(name)} must be an object`);
  return v;
}
