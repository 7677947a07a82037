// Strict JSON reading and canonical writing. Clients sign and send canonical
// text, so this server reads with the same strictness (integers only, unique
// member names, bounded depth) and writes byte-identical canonical text.

const MAX_INT = 9007199254740991;
const MAX_DEPTH = 64;
const utf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

export class JsonError extends Error {}

// Objects are prototype-free so that member names such as "__proto__" stay
// plain data.
export function newObject() {
  return Object.create(null);
}

export function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v) && !(v instanceof Uint8Array);
}

function setMember(obj, key, value) {
  Object.defineProperty(obj, key, { value, enumerable: true, writable: true, configurable: true });
}

export function parseJson(bytes) {
  let text;
  try {
    text = typeof bytes === 'string' ? bytes : utf8.decode(bytes);
  } catch {
    throw new JsonError('json: invalid UTF-8');
  }
  const p = { s: text, i: 0, depth: 0 };
  skipWs(p);
  const v = parseValue(p);
  skipWs(p);
  if (p.i < p.s.length) throw new JsonError(`json: trailing data at ${p.i}`);
  return v;
}

function skipWs(p) {
  while (p.i < p.s.length) {
    const c = p.s.charCodeAt(p.i);
    if (c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d) p.i++;
    else break;
  }
}

function parseValue(p) {
  if (++p.depth > MAX_DEPTH) throw new JsonError('json: nested too deeply');
  const c = p.s[p.i];
  let v;
  if (c === '"') v = parseString(p);
  else if (c === '-' || (c >= '0' && c <= '9')) v = parseNumber(p);
  else if (c === '[') v = parseArray(p);
  else if (c === '{') v = parseObjectValue(p);
  else if (c === 't') v = literal(p, 'true', true);
  else if (c === 'f') v = literal(p, 'false', false);
  else if (c === 'n') v = literal(p, 'null', null);
  else throw new JsonError(`json: unexpected input at ${p.i}`);
  p.depth--;
  return v;
}

function literal(p, word, value) {
  if (p.s.startsWith(word, p.i)) {
    p.i += word.length;
    return value;
  }
  throw new JsonError(`json: bad literal at ${p.i}`);
}

function parseNumber(p) {
  const start = p.i;
  if (p.s[p.i] === '-') p.i++;
  if (p.s[p.i] === '0') p.i++;
  else if (p.s[p.i] >= '1' && p.s[p.i] <= '9') {
    while (p.s[p.i] >= '0' && p.s[p.i] <= '9') p.i++;
  } else throw new JsonError(`json: bad number at ${start}`);
  const n = p.s[p.i];
  if (n === '.' || n === 'e' || n === 'E') throw new JsonError(`json: numbers must be integers (${start})`);
  const digits = p.s.slice(start, p.i);
  if (digits.replace('-', '').length > 16) throw new JsonError('json: integer out of range');
  const v = Number(digits);
  if (!Number.isSafeInteger(v)) throw new JsonError('json: integer out of range');
  return v === 0 ? 0 : v; // -0 becomes 0
}

function parseString(p) {
  p.i++; // opening quote
  let out = '';
  let run = p.i;
  for (;;) {
    if (p.i >= p.s.length) throw new JsonError('json: unterminated string');
    const c = p.s.charCodeAt(p.i);
    if (c === 0x22) {
      out += p.s.slice(run, p.i);
      p.i++;
      return out;
    }
    if (c < 0x20) throw new JsonError('json: raw control character in a string');
    if (c !== 0x5c) {
      p.i++;
      continue;
    }
    out += p.s.slice(run, p.i);
    p.i++;
    if (p.i >= p.s.length) throw new JsonError('json: unterminated string');
    const e = p.s[p.i++];
    const simple = { '"': '"', '\\': '\\', '/': '/', b: '\b', f: '\f', n: '\n', r: '\r', t: '\t' };
    if (e in simple) out += simple[e];
    else if (e === 'u') {
      const u = hex4(p);
      if (u >= 0xd800 && u <= 0xdbff) {
        if (p.s[p.i] !== '\\' || p.s[p.i + 1] !== 'u') throw new JsonError('json: lone surrogate');
        p.i += 2;
        const lo = hex4(p);
        if (lo < 0xdc00 || lo > 0xdfff) throw new JsonError('json: lone surrogate');
        out += String.fromCharCode(u, lo);
      } else if (u >= 0xdc00 && u <= 0xdfff) {
        throw new JsonError('json: lone surrogate');
      } else out += String.fromCharCode(u);
    } else throw new JsonError('json: bad escape');
    run = p.i;
  }
}

function hex4(p) {
  if (p.i + 4 > p.s.length) throw new JsonError('json: short \\u escape');
  const h = p.s.slice(p.i, p.i + 4);
  if (!/^[0-9a-fA-F]{4}$/.test(h)) throw new JsonError('json: bad \\u escape');
  p.i += 4;
  return parseInt(h, 16);
}

function parseArray(p) {
  p.i++;
  const out = [];
  skipWs(p);
  if (p.s[p.i] === ']') {
    p.i++;
    return out;
  }
  for (;;) {
    skipWs(p);
    out.push(parseValue(p));
    skipWs(p);
    const c = p.s[p.i++];
    if (c === ']') return out;
    if (c !== ',') throw new JsonError(`json: expected , or ] at ${p.i - 1}`);
  }
}

function parseObjectValue(p) {
  p.i++;
  const out = newObject();
  skipWs(p);
  if (p.s[p.i] === '}') {
    p.i++;
    return out;
  }
  for (;;) {
    skipWs(p);
    if (p.s[p.i] !== '"') throw new JsonError(`json: expected '"' at ${p.i}`);
    const key = parseString(p);
    if (Object.prototype.hasOwnProperty.call(out, key)) throw new JsonError(`json: duplicate member name ${JSON.stringify(key)}`);
    skipWs(p);
    if (p.s[p.i] !== ':') throw new JsonError(`json: expected ':' at ${p.i}`);
    p.i++;
    skipWs(p);
    setMember(out, key, parseValue(p));
    skipWs(p);
    const c = p.s[p.i++];
    if (c === '}') return out;
    if (c !== ',') throw new JsonError(`json: expected , or } at ${p.i - 1}`);
  }
}

// Canonical text: members sorted by UTF-16 code units (JavaScript's own string
// order), no white space, integers only, byte strings as unpadded base64url.
export function writeJson(v) {
  if (v === null) return 'null';
  if (v === true) return 'true';
  if (v === false) return 'false';
  if (typeof v === 'number') {
    if (!Number.isSafeInteger(v)) throw new Error(`not a JSON integer: ${v}`);
    return String(v);
  }
  if (typeof v === 'string') return JSON.stringify(v);
  if (v instanceof Uint8Array) return JSON.stringify(b64u(v));
  if (Array.isArray(v)) return '[' + v.map(writeJson).join(',') + ']';
  if (typeof v === 'object') {
    const keys = Object.keys(v).filter((k) => v[k] !== undefined);
    keys.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    return '{' + keys.map((k) => JSON.stringify(k) + ':' + writeJson(v[k])).join(',') + '}';
  }
  throw new Error(`not a JSON value: ${typeof v}`);
}

export function b64u(bytes) {
  return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('base64url');
}

// Strict unpadded base64url: no padding, no white space, zero trailing bits.
export function fromB64u(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) return null;
  const buf = Buffer.from(text, 'base64url');
  if (b64u(buf) !== text) return null;
  return new Uint8Array(buf.buffer, buf.byteOffset, buf.byteLength);
}

export { MAX_INT };
