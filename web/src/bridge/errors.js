// Failed commands in the page's own words. The shell sends, beside an error's
// text, the facts of its kind ("kind", and "status" and "code" of a server's
// refusal, "word" of an unknown recovery word); the words are chosen from
// those, never from the text, which stays one click away (and in the
// diagnostics).
import WORDS from './error_words.json';

/**
 * @typedef {{ kind: string, status?: number, code?: string, word?: number }} ErrorFacts
 * @typedef {{ text: string, hint: string, detail: string, kind: string | null }} ErrorDescription
 */

/** A failed command: `message` is the error's text, `facts` its kind when the shell told it. */
export class CommandError extends Error {
  /** @param {string} message @param {ErrorFacts | null} [facts] */
  constructor(message, facts = null) {
    super(message);
    this.name = 'CommandError';
    /** @type {ErrorFacts | null} */
    this.facts = facts;
  }
  get kind() {
    return this.facts?.kind ?? null;
  }
  toString() {
    return this.message;
  }
}

/** @param {unknown} e @returns {string} */
function raw_text(e) {
  const text =
    typeof e === 'string'
      ? e
      : e && typeof (/** @type {any} */ (e).message) === 'string'
        ? /** @type {any} */ (e).message
        : String(e);
  return text.startsWith('Error: ') ? text.slice(7) : text;
}

/**
 * What a rejection of the bridge becomes: a text stays a text's error, an
 * object with a `kind` keeps its facts.
 * @param {unknown} e
 * @returns {CommandError}
 */
export function command_error(e) {
  if (e instanceof CommandError) return e;
  const any = /** @type {any} */ (e);
  if (any && typeof any === 'object' && typeof any.kind === 'string') {
    /** @type {ErrorFacts} */
    const facts = { kind: any.kind };
    if (typeof any.status === 'number') facts.status = any.status;
    if (typeof any.code === 'string') facts.code = any.code;
    if (typeof any.word === 'number') facts.word = any.word;
    return new CommandError(raw_text(e), facts);
  }
  return new CommandError(raw_text(e));
}

/**
 * A rejection of the bridge as the page passes it on: an error of a known
 * kind as a CommandError, anything else as it came.
 * @param {unknown} e
 */
export function with_kind(e) {
  const any = /** @type {any} */ (e);
  return any && typeof any === 'object' && typeof any.kind === 'string' ? command_error(e) : e;
}

/** The kind of a failed command, or null. @param {unknown} e */
export const error_kind = (e) => command_error(e).kind;

/** The key of the page's words for these facts. @param {ErrorFacts} facts */
export function words_key(facts) {
  if (facts.kind !== 'api') return facts.kind in WORDS ? facts.kind : null;
  const code = `api.${facts.code ?? ''}`;
  if (code in WORDS) return code;
  return (facts.status ?? 0) >= 500 ? 'api.5xx' : 'api';
}

/** Every kind and server code the page has words for. */
export const WORDED_KINDS = Object.keys(WORDS);

/**
 * @param {unknown} e
 * @returns {ErrorDescription}
 */
export function describe_error(e) {
  const err = command_error(e);
  const key = err.facts ? words_key(err.facts) : null;
  if (!key) return { text: err.message, hint: '', detail: '', kind: err.kind };
  const [what, hint] = /** @type {Record<string, string[]>} */ (WORDS)[key];
  const text = what.replace('{word}', String(err.facts?.word ?? '?'));
  return { text, hint, detail: err.message, kind: err.kind };
}

// The technical texts of the errors lately shown in the page's words, by the
// words: any place that shows the words can open them.
const DETAILS_KEPT = 50;
const details = new Map();

/** @param {string} shown @param {string} detail */
function keep_detail(shown, detail) {
  details.delete(shown);
  details.set(shown, detail);
  while (details.size > DETAILS_KEPT) details.delete(details.keys().next().value);
}

/** The technical text behind words the page showed, or ''. @param {string} shown */
export const error_detail = (shown) => details.get(shown) ?? '';

/**
 * The text a screen shows for a failed command: its own words (what
 * happened, what to do) for an error of a known kind, else the error's text.
 * @param {unknown} e
 * @returns {string}
 */
export function error_text(e) {
  const d = describe_error(e);
  if (!d.detail) return d.text;
  const shown = d.hint ? `${d.text} ${d.hint}` : d.text;
  keep_detail(shown, d.detail);
  return shown;
}
