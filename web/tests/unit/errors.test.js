import { describe, expect, test } from 'vitest';
import { CommandError, describe_error, error_detail, error_kind, error_text, with_kind, WORDED_KINDS } from '../../src/bridge/errors.js';

// What the shell's bridge rejects with for an error of a known kind.
const kinded = (message, facts) => Object.freeze({ ...facts, message });

describe('errors in the page\'s words', () => {
  test.each([
    ['plain http', kinded('transport: OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number', { kind: 'transport.plain-http' }), 'This server answered without encryption (plain http).'],
    ['known code', kinded('403 bad-invite: nope', { kind: 'api', status: 403, code: 'bad-invite' }), "That invite isn't valid or has been used up."],
    ['unknown 4xx code', kinded('400 bad-request: missing x', { kind: 'api', status: 400, code: 'bad-request' }), 'The server refused this.'],
    ['unknown 5xx code', kinded('502 gateway: down', { kind: 'api', status: 502, code: 'gateway' }), 'The server had a problem.'],
    ['a word counted from 1', kinded('mnemonic contains an unknown word (word 4)', { kind: 'words.unknown', word: 5 }), "Word 5 isn't one of the recovery words."],
  ])('%s', (_, e, what) => {
    const d = describe_error(e);
    expect(d.text).toBe(what);
    expect(d.hint).not.toBe('');
    expect(d.detail).toBe(e.message);
    const shown = error_text(e);
    expect(shown).toBe(`${d.text} ${d.hint}`);
    expect(shown).not.toContain(e.message);
    expect(error_detail(shown)).toBe(e.message);
  });

  test('an error of no kind, or of a kind the page has no words for, shows its text', () => {
    expect(error_text('no such chat')).toBe('no such chat');
    expect(error_text(new Error('boom'))).toBe('boom');
    expect(error_text('Error: offline')).toBe('offline');
    expect(error_text(kinded('a new thing', { kind: 'something.new' }))).toBe('a new thing');
    expect(error_detail('no such chat')).toBe('');
  });

  test('with_kind turns only a kinded rejection into a CommandError', () => {
    const e = with_kind(kinded('this file has expired', { kind: 'file.gone', extra: 1 }));
    expect(e).toBeInstanceOf(CommandError);
    expect([e.message, e.kind, String(e), error_kind(e)]).toEqual(['this file has expired', 'file.gone', 'this file has expired', 'file.gone']);
    expect(e.facts).toEqual({ kind: 'file.gone' });
    expect(with_kind('plain text')).toBe('plain text');
    expect(error_kind('plain text')).toBe(null);
  });

  test('no words of the page carry technical text or a server code', () => {
    for (const key of WORDED_KINDS) {
      const facts = key.startsWith('api.') && key !== 'api.5xx' ? { kind: 'api', status: 400, code: key.slice(4) } : key === 'api.5xx' ? { kind: 'api', status: 500, code: 'x' } : { kind: key, word: 3 };
      const shown = error_text(kinded('raw', facts));
      expect(shown, key).not.toMatch(/transport|TLS|SSL|\b[45]\d\d\b|[a-z]+-[a-z]+:|\{word\}/);
    }
  });
});
