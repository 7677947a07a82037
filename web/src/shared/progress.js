// Long work the page watches: a file handed to the shell slice by slice,
// and the progress the shell tells under a job's name ("lorvane://progress").
// The page never holds a file's data whole: each slice is read by the
// browser (off the page's thread) when it is sent.
import { CommandApi } from '../bridge/commands.js';
import { listen_progress } from '../bridge/invoke.js';
import { CommandError } from '../bridge/errors.js';
// A slice is read as any file is: its base64 text, by the browser.
import { size_text, file_to_base64 as slice_base64 } from './format.js';

/**
 * Bytes per slice: small enough that no message of the bridge stalls the
 * page, and that its texts (the slice's base64, the command's JSON) stay
 * young-generation objects, which the JS engine frees cheaply; a larger
 * slice's texts go to its large-object space and bring on full collections
 * that stall the page for longer as the send goes on.
 */
export const SLICE_BYTES = 64 * 1024;

/** The kind of a transfer the person stopped (the shell's too). */
export const CANCELLED = 'transfer.cancelled';
export const cancelled_error = () => new CommandError('the transfer was stopped', { kind: CANCELLED });

let jobs_made = 0;
/** A job name no other page or job of this page uses. @param {string} what */
export function job_name(what) {
  jobs_made += 1;
  const rand = Math.floor(Math.random() * 2 ** 32).toString(36);
  return `${what}-${Date.now().toString(36)}-${jobs_made}-${rand}`;
}

/**
 * Hands `file` to the shell in slices: the upload's id. `on_progress` gets
 * the bytes handed over after each slice. An abort (or any failure) cancels
 * the upload in the shell.
 * @param {Blob} file
 * @param {{ api?: any, signal?: AbortSignal, on_progress?: (done: number) => void, slice?: number, read?: (b: Blob) => Promise<string> }} [options]
 * @returns {Promise<string>}
 */
export async function upload_file(file, { api = CommandApi, signal, on_progress, slice = SLICE_BYTES, read = slice_base64 } = {}) {
  if (signal?.aborted) throw cancelled_error();
  const id = await api.upload_begin(file.size);
  try {
    for (let at = 0; at < file.size; at += slice) {
      if (signal?.aborted) throw cancelled_error();
      const data = await read(file.slice(at, Math.min(at + slice, file.size)));
      if (signal?.aborted) throw cancelled_error();
      await api.upload_chunk(id, at, data);
      on_progress?.(Math.min(at + slice, file.size));
    }
  } catch (e) {
    api.upload_cancel(id).catch(() => {});
    throw e;
  }
  return id;
}

/**
 * Sends files with a caption as one message: each is handed over in slices,
 * then the shell sends them under a job whose upload it reports. `report`
 * gets {phase, done, total} ("reading" while handing over, "uploading"
 * while the shell sends). An abort stops the work: before the send, at
 * once; during it, the shell's transfers (the message is then not sent).
 * @param {{ chat: string, files: File[], caption: string, api?: any, board?: ProgressBoard, signal?: AbortSignal, report?: (p: Progress) => void, read?: (b: Blob) => Promise<string> }} job
 */
export async function send_files_job({ chat, files, caption, api = CommandApi, board = Progress, signal, report = () => {}, read = slice_base64 }) {
  const total = files.reduce((n, f) => n + f.size, 0);
  const job = job_name('send');
  const stop = () => {
    api.cancel_job(job).catch(() => {});
  };
  signal?.addEventListener('abort', stop, { once: true });
  /** @type {string[]} */
  const uploads = [];
  try {
    let handed = 0;
    report({ phase: 'reading', unit: 'bytes', done: 0, total });
    for (const f of files) {
      const id = await upload_file(f, { api, signal, read, on_progress: (n) => report({ phase: 'reading', unit: 'bytes', done: handed + n, total }) });
      uploads.push(id);
      handed += f.size;
    }
    if (signal?.aborted) throw cancelled_error();
    const unwatch = board.watch(job, (p) => {
      if (p.unit === 'bytes') report({ phase: 'uploading', unit: 'bytes', done: p.done, total: p.total });
    });
    try {
      const named = files.map((f, i) => ({ name: f.name, mime: f.type, upload: uploads[i] }));
      return await api.send_files(chat, named, caption, job);
    } finally {
      unwatch();
    }
  } catch (e) {
    // The shell forgets what a send named; what never got that far goes here.
    for (const id of uploads) api.upload_cancel(id).catch(() => {});
    throw e;
  } finally {
    signal?.removeEventListener('abort', stop);
  }
}

/**
 * @typedef {{ job: string, unit: string, done: number, total: number }} ProgressEvent
 * @typedef {{ phase?: string, unit: string, done: number, total: number }} Progress
 * @typedef {{ watch: (job: string, handler: (p: ProgressEvent) => void) => () => void }} ProgressBoard
 */

/**
 * The page's one listener of progress events, handing each to the watcher
 * of its job.
 * @param {(handler: (payload: any) => void) => Promise<any>} [listen]
 * @returns {ProgressBoard}
 */
export function create_progress_board(listen = listen_progress) {
  /** @type {Map<string, Set<(p: ProgressEvent) => void>>} */
  const watchers = new Map();
  /** @type {Promise<any> | null} */
  let listening = null;
  /** @param {any} payload */
  function hand(payload) {
    if (!payload || typeof payload.job !== 'string') return;
    const done = Number(payload.done);
    const total = Number(payload.total);
    if (!Number.isFinite(done) || !Number.isFinite(total)) return;
    const event = { job: payload.job, unit: String(payload.unit ?? 'bytes'), done, total };
    for (const h of [...(watchers.get(payload.job) ?? [])]) h(event);
  }
  return {
    watch(job, handler) {
      if (!listening) listening = Promise.resolve(listen(hand)).catch(() => (listening = null));
      let set = watchers.get(job);
      if (!set) watchers.set(job, (set = new Set()));
      set.add(handler);
      return () => {
        set.delete(handler);
        if (set.size === 0 && watchers.get(job) === set) watchers.delete(job);
      };
    },
  };
}

export const Progress = create_progress_board();

/** Whole percent of done in total, 0 to 100. @param {number} done @param {number} total */
export function percent(done, total) {
  if (!(total > 0)) return 0;
  return Math.max(0, Math.min(100, Math.floor((done * 100) / total)));
}

/**
 * "12 MB of 30 MB · 40%", "1,200 of 5,000 lines · 24%".
 * @param {Progress} p
 */
export function progress_text(p) {
  const pc = `${percent(p.done, p.total)}%`;
  if (p.unit === 'lines') {
    const n = (/** @type {number} */ v) => Math.round(v).toLocaleString('en-US');
    return p.total > 0 ? `${n(p.done)} of ${n(p.total)} lines · ${pc}` : `${n(p.done)} lines`;
  }
  return p.total > 0 ? `${size_text(Math.min(p.done, p.total))} of ${size_text(p.total)} · ${pc}` : size_text(p.done);
}
