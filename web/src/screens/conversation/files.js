// Files of messages: their types, sizes, and the page's cache of the object
// URLs their data is shown through.
import { CommandApi } from '../../bridge/commands.js';
import { error_text } from '../../bridge/invoke.js';
import { error_kind } from '../../bridge/errors.js';

export const PICTURE_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];
export const VIDEO_TYPES = ['video/mp4', 'video/webm', 'video/quicktime'];
export const INLINE_MAX_BYTES = 16000000;

const PICTURE_EXT = { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp' };
const VIDEO_EXT = { mp4: 'video/mp4', m4v: 'video/mp4', webm: 'video/webm', mov: 'video/quicktime' };

function extension(name) {
  const n = String(name ?? '');
  const dot = n.lastIndexOf('.');
  return dot < 0 ? '' : n.slice(dot + 1).toLowerCase();
}

/** The picture type of a file: its own when it names one, else by its name when the type says nothing. */
export function picture_type(file) {
  const mime = file?.mime;
  if (PICTURE_TYPES.includes(mime)) return mime;
  if (mime && mime !== 'application/octet-stream') return null;
  return PICTURE_EXT[extension(file?.name)] ?? null;
}

export function video_type(file) {
  if (VIDEO_TYPES.includes(file?.mime)) return file.mime;
  return VIDEO_EXT[extension(file?.name)] ?? null;
}

export { size_text } from '../../shared/format.js';

/** The last part of a saved file's path. */
export const saved_name = (path) => String(path ?? '').split(/[/\\]/).pop();

/** A fetch failure that says the file is gone from its server: nothing to save then. */
export const file_gone = (error) => error_kind(error) === 'file.gone';

export const file_key = (chat, msg, index) => `${chat}/${msg}/${index}`;
export const preview_key = (chat, msg, index) => `preview/${chat}/${msg}/${index}`;

/** @returns {Uint8Array<ArrayBuffer>} */
function base64_bytes(data) {
  if (typeof data !== 'string') throw 'the file data is missing';
  let bin;
  try {
    bin = atob(data);
  } catch {
    throw 'the file data is malformed';
  }
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i += 1) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

export function base64_blob(data, type) {
  return new Blob([base64_bytes(data)], { type });
}

/** Bytes per slice of a file read from the shell: the size the page sends in (progress.js). */
export const FETCH_SLICE_BYTES = 64 * 1024;
/** Slices asked for at once: the bridge's round trips overlap. */
export const FETCH_IN_FLIGHT = 4;
/** Bytes gathered in one buffer before they become a Blob, whose copy is then short. */
export const FETCH_PART_BYTES = 2 * 1024 * 1024;

/**
 * Decodes base64 `data` into `into`, which it must fill exactly: straight
 * into the buffer where the engine can, so no binary text is made per slice.
 */
export function base64_into(data, into) {
  if (typeof data !== 'string') throw 'the file data is missing';
  if (typeof into.setFromBase64 === 'function') {
    let done;
    try {
      done = into.setFromBase64(data);
    } catch {
      throw 'the file data is malformed';
    }
    // Fewer bytes than asked for, or more in the text than fit.
    if (done.written !== into.length || done.read < data.length) throw 'the file data is malformed';
    return;
  }
  let bin;
  try {
    bin = atob(data);
  } catch {
    throw 'the file data is malformed';
  }
  if (bin.length !== into.length) throw 'the file data is malformed';
  for (let i = 0; i < bin.length; i += 1) into[i] = bin.charCodeAt(i);
}

/**
 * A message's file as a Blob, taken from the shell in slices: no bridge
 * reply and no text of the page holds it whole, and each slice's work is
 * short, so a large picture never stalls the page. The slices are decoded
 * into a buffer per part of the file, which becomes a Blob once full and
 * is then used again for a later part: a few objects, not one per slice.
 * A Blob per slice had the browser spend tens of milliseconds on the page's
 * thread putting hundreds of them together, and an array per slice brought
 * on full collections; one buffer for a whole picture made one long copy.
 * @returns {Promise<Blob>}
 */
export async function fetch_file_blob(chat, msg, index, type, cmds = CommandApi, slice = FETCH_SLICE_BYTES, part_bytes = FETCH_PART_BYTES) {
  const opened = await cmds.file_open(chat, msg, index);
  const id = opened?.download;
  const size = opened?.size;
  if (typeof id !== 'string' || !Number.isSafeInteger(size) || size < 0) throw 'the file data is missing';
  try {
    const part = slice * Math.max(1, Math.floor(part_bytes / slice)); // a slice never straddles two parts
    /** @type {Blob[]} */
    const parts = new Array(Math.ceil(size / part));
    /** @type {Map<number, {bytes: Uint8Array<ArrayBuffer>, filled: number}>} */
    const filling = new Map();
    /** @type {Uint8Array<ArrayBuffer>[]} */
    const spare = [];
    const slices = Math.ceil(size / slice);
    let next = 0;
    const take = async () => {
      try {
        while (next < slices) {
          const at = next++ * slice;
          const want = Math.min(slice, size - at);
          const reply = await cmds.file_slice(id, at, want);
          const p = Math.floor(at / part);
          let into = filling.get(p);
          if (!into) {
            const length = Math.min(part, size - p * part);
            const reused = spare.pop();
            into = { bytes: reused ? reused.subarray(0, length) : new Uint8Array(length), filled: 0 };
            filling.set(p, into);
          }
          const from = at - p * part;
          base64_into(reply?.data, into.bytes.subarray(from, from + want));
          into.filled += want;
          if (into.filled === into.bytes.length) {
            parts[p] = new Blob([into.bytes]); // copies: the buffer is free again
            filling.delete(p);
            spare.push(new Uint8Array(into.bytes.buffer));
          }
        }
      } catch (e) {
        next = slices; // the other takers stop too
        throw e;
      }
    };
    await Promise.all(Array.from({ length: Math.min(FETCH_IN_FLIGHT, slices) }, take));
    return new Blob(parts, { type });
  } finally {
    cmds.file_close(id).catch(() => {});
  }
}

// The cache holds at most `budget` bytes of data behind object URLs. When a
// new one passes it, the least recently used URLs that no component shows are
// revoked, so a page that lives for weeks in the tray stays small; what is
// shown is never taken away, and a revoked file is fetched again when shown.
export const BLOB_BUDGET = 192 * 1024 * 1024;

export function create_file_blob_cache({ budget = BLOB_BUDGET, urls = globalThis.URL } = {}) {
  const requests = new Map();
  const ready = new Map(); // key -> {url, bytes, used, holders}; insertion order is use order
  let total = 0;

  function touch(key) {
    const entry = ready.get(key);
    if (!entry) return null;
    ready.delete(key);
    ready.set(key, entry);
    return entry;
  }

  function trim(keep = null) {
    for (const [key, entry] of ready) {
      if (total <= budget) break;
      if (entry.holders > 0 || key === keep) continue;
      ready.delete(key);
      requests.delete(key);
      total -= entry.bytes;
      urls.revokeObjectURL(entry.url);
    }
  }

  function blob_url(key, fetch) {
    if (requests.has(key)) {
      touch(key);
      return requests.get(key);
    }
    const request = (async () => {
      const blob = await fetch();
      const url = urls.createObjectURL(blob);
      ready.set(key, { url, bytes: blob.size ?? 0, holders: 0 });
      total += blob.size ?? 0;
      trim(key);
      return url;
    })();
    requests.set(key, request);
    request.catch(() => {
      if (requests.get(key) === request) requests.delete(key);
    });
    return request;
  }

  return {
    blob_url,
    ready_blob_url: (key) => touch(key)?.url ?? null,
    /** Marks the key's URL as shown until the returned function is called. */
    hold(key) {
      const entry = touch(key);
      if (!entry) return () => {};
      entry.holders += 1;
      let held = true;
      return () => {
        if (!held) return;
        held = false;
        entry.holders -= 1;
        trim();
      };
    },
    total: () => total,
    size: () => ready.size,
  };
}

export const FileBlobCache = create_file_blob_cache();

export function file_blob_url(chat, msg, index, type, cache = FileBlobCache, cmds = CommandApi) {
  return cache.blob_url(file_key(chat, msg, index), () => fetch_file_blob(chat, msg, index, type ?? 'application/octet-stream', cmds));
}

export function preview_blob_url(chat, msg, index, cache = FileBlobCache, cmds = CommandApi) {
  return cache.blob_url(preview_key(chat, msg, index), async () => {
    const reply = await cmds.preview_image(chat, msg, index);
    return base64_blob(reply?.data, String(reply?.mime ?? 'application/octet-stream'));
  });
}

export { error_text };
