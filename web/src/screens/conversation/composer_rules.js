// The composer's rules that need no screen: the preview candidate of a text
// and the limits on files.
import { size_text } from './files.js';

export const MAX_FILE_BYTES = 67108864;
export const MAX_FILES = 10;

const TRAILING = /[.,;:!?)\]'"*_~`>]+$/;

/** The first https link of the text, without the punctuation that closes a sentence. */
export function preview_candidate(text) {
  const m = /https:\/\/[^\s<>]*/.exec(String(text ?? ''));
  return m ? m[0].replace(TRAILING, '') : null;
}

/** The host named in "Getting a preview of {host}" and on preview cards. */
export function url_host(url) {
  const rest = String(url ?? '').replace(/^https:\/\//, '');
  const cut = rest.search(/[/?#]/);
  return cut < 0 ? rest : rest.slice(0, cut);
}

/** The chosen files after adding `incoming`, with the refusals in order. */
export function add_files(chosen, incoming) {
  const files = [...chosen];
  const refused = [];
  for (const f of incoming) {
    if (f.size > MAX_FILE_BYTES) refused.push(`${f.name} is ${size_text(f.size)}: files can be at most 64 MiB.`);
    else if (files.length >= MAX_FILES) refused.push('At most 10 files at a time.');
    else files.push(f);
  }
  return { files, refused };
}
