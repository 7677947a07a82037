import fc from 'fast-check';
import { render } from 'svelte/server';
import { describe, expect, test } from 'vitest';
import MessageBody from '../../src/screens/conversation/MessageBody.svelte';
import { flatten_markup, parse_inline, parse_markup } from '../../src/shared/markup.js';

// Compact forms: a text node is its string, others [kind, …].
function inline(nodes) {
  return nodes.map((n) => {
    switch (n.type) {
      case 'text':
        return n.text;
      case 'code':
        return ['code', n.text];
      case 'link':
        return ['link', n.url];
      case 'br':
        return ['br'];
      default:
        return [n.type, ...inline(n.nodes)];
    }
  });
}
function blocks(body) {
  return parse_markup(body).map((b) => {
    if (b.type === 'code') return ['code', b.text];
    if (b.type === 'blank') return ['blank'];
    return [b.type, ...inline(b.nodes)];
  });
}
const spans = (text) => inline(parse_inline(text));

describe('blocks', () => {
  test.each([
    ['', []],
    ['a\n\nb', [['paragraph', 'a'], ['blank'], ['paragraph', 'b']]],
    ['a\nb', [['paragraph', 'a', ['br'], 'b']]],
    ['a\r\nb\r', [['paragraph', 'a', ['br'], 'b']]],
    ['> a\n>b\nc', [['quote', 'a', ['br'], 'b'], ['paragraph', 'c']]],
    ['a\n> b', [['paragraph', 'a'], ['quote', 'b']]],
    ['>  two blanks', [['quote', ' two blanks']]],
    ['```\nx *y*\n```', [['code', 'x *y*']]],
    ['```js\nlet a;\n\nmore', [['code', 'let a;\n\nmore']]],
    ['```\na\n```   \nafter', [['code', 'a'], ['paragraph', 'after']]],
    ['```\na\n ```\nb', [['code', 'a\n ```\nb']]],
    ['a\n```\nb\n```\nc', [['paragraph', 'a'], ['code', 'b'], ['paragraph', 'c']]],
    [' > not a quote\n ```', [['paragraph', ' > not a quote', ['br'], ' ', ['code', ''], '`']]],
    ['   ', [['paragraph', '   ']]],
    ['\n', [['blank'], ['blank']]],
    ['*a\nb*', [['paragraph', '*a', ['br'], 'b*']]],
  ])('%j', (body, want) => {
    expect(blocks(body)).toEqual(want);
  });
});

describe('inline spans', () => {
  test.each([
    ['\\*x\\*', ['*x*']],
    ['\\a', ['\\a']],
    ['a\\', ['a\\']],
    ['\\\\*x*', ['\\', ['italic', 'x']]],
    ['2*3*4', ['2', ['italic', '3'], '4']],
    ['snake_case_name', ['snake_case_name']],
    ['_italic_', [['italic', 'italic']]],
    ['a _b_ c', ['a ', ['italic', 'b'], ' c']],
    ['_a_b', ['_a_b']],
    ['é_a_', ['é_a_']],
    ['** x**', ['** x**']],
    ['**x **', ['**x **']],
    ['~~gone~~', [['strike', 'gone']]],
    ['~~ gone~~', ['~~ gone~~']],
    ['****', ['****']],
    ['**bold *and* more**', [['bold', 'bold ', ['italic', 'and'], ' more']]],
    ['**bold *and italic***', [['bold', 'bold *and italic'], '*']],
    ['*it **bold** it*', [['italic', 'it ', ['bold', 'bold'], ' it']]],
    ['__x__', [['italic', '_x'], '_']],
    ['*a `*` b*', [['italic', 'a ', ['code', '*'], ' b']]],
    ['*a \\* b*', [['italic', 'a * b']]],
    ['*a**b*', [['italic', 'a**b']]],
    ['**a*b**', [['bold', 'a*b']]],
    ['`code *x*` after', [['code', 'code *x*'], ' after']],
    ['``', [['code', '']]],
    ['`open *x*', ['`open ', ['italic', 'x']]],
    ['*x* *', [['italic', 'x'], ' *']],
    ['*_x_*', [['italic', '_x_']]],
    ['~~a **b** c~~', [['strike', 'a ', ['bold', 'b'], ' c']]],
  ])('%j', (text, want) => {
    expect(spans(text)).toEqual(want);
  });
});

describe('links', () => {
  test.each([
    ['see https://a.example/x).', ['see ', ['link', 'https://a.example/x'], ').']],
    ['(https://a.example/x)', ['(', ['link', 'https://a.example/x'], ')']],
    ['https://a.example/(x)', [['link', 'https://a.example/(x)']]],
    ['https://w.example/a_(b))', [['link', 'https://w.example/a_(b)'], ')']],
    ['https://a.example/?q="x",!', [['link', 'https://a.example/?q="x'], '",!']],
    ['https://', ['https://']],
    ['https://.', ['https://.']],
    ['https://x', [['link', 'https://x']]],
    ['http://a.example', ['http://a.example']],
    ['HTTPS://a.example', ['HTTPS://a.example']],
    ['xhttps://a.example y', ['x', ['link', 'https://a.example'], ' y']],
    ['https://a.example\tb', [['link', 'https://a.example'], '\tb']],
    ['*https://a.example/*x*', [['italic', ['link', 'https://a.example/']], 'x*']],
    ['https://a.example/_x_', [['link', 'https://a.example/_x_']]],
  ])('%j', (text, want) => {
    expect(spans(text)).toEqual(want);
  });
});

describe('flatten_markup', () => {
  test.each([
    ['> quoted\n>tight\nplain', 'quoted tight plain'],
    ['**bold** and *it* and ~~x~~ and `c`', 'bold and it and x and c'],
    ['**a*', '*a'],
    ['``', '``'],
    ['```js\ncode\n```', '``js code ``'],
    ['2*3*4', '234'],
    ['***x***', '*x*'],
    ['~~~', '~~~'],
    ['', ''],
  ])('%j', (text, want) => {
    expect(flatten_markup(text)).toBe(want);
  });
});

// Only the fixed elements: no element or attribute comes from the body.
const ALLOWED = new Set(['div', 'span', 'br', 'code', 'a', 'strong', 'em', 's', 'pre', 'img']);
const ATTRIBUTES = ['class', 'href', 'target', 'rel', 'src', 'alt', 'title', 'width', 'height', 'draggable'];
function check_html(html) {
  // Text from the body arrives escaped, so every tag is the component's own.
  for (const [tag, name, attrs] of html.matchAll(/<\/?([a-zA-Z][\w-]*)([^>]*)>/g)) {
    expect(ALLOWED.has(name), name).toBe(true);
    for (const [, attr] of attrs.matchAll(/\s([^\s=]+)=/g)) expect(ATTRIBUTES).toContain(attr);
    expect(tag).not.toMatch(/\son\w+=/i);
  }
  for (const [, href] of html.matchAll(/href="([^"]*)"/g)) expect(href.startsWith('https://')).toBe(true);
}

function check_nodes(nodes, active = new Set()) {
  let previous = null;
  for (const n of nodes) {
    if (n.type === 'text') {
      expect(n.text).not.toBe('');
      expect(previous?.type).not.toBe('text');
    } else if (n.type === 'link') expect(n.url.startsWith('https://') && n.url.length > 8).toBe(true);
    else if (['bold', 'italic', 'strike'].includes(n.type)) {
      expect(active.has(n.type)).toBe(false);
      check_nodes(n.nodes, new Set(active).add(n.type));
    }
    previous = n;
  }
}

const PIECES = fc.constantFrom('*', '**', '_', '~~', '~', '`', '```', '\\', '>', '> ', '\n', '\r\n', ' ', '\t', 'a', 'é',
  'https://', 'https://x.example/(a)', ')', '(', '.', '<script>alert(1)</script>', '<img src=x onerror=alert(1)>',
  'javascript:alert(1)', 'http://x.example', '\u202E', '\u{1F642}', '"', "'", '&amp;');
const BODY = fc.oneof(fc.array(PIECES, { maxLength: 40 }).map((p) => p.join('')), fc.string({ unit: 'binary', maxLength: 60 }));


// The rules read literally, rescanning from every opening: slow, but a check
// on the linear parser.
function reference_inline(text, active = new Set()) {
  const ESC = '\\*_~`>';
  const space = (c) => c === ' ' || c === '\t';
  const word = (c) => c !== undefined && (c.charCodeAt(0) >= 128 || /[A-Za-z0-9]/.test(c));
  const out = [];
  const put = (t) => {
    if (out.length && out[out.length - 1].type === 'text') out[out.length - 1].text += t;
    else if (t) out.push({ type: 'text', text: t });
  };
  const find_close = (s, d) => {
    for (let r = s; r < text.length; ) {
      if (text[r] === '\\' && ESC.includes(text[r + 1] ?? '\0')) { r += 2; continue; }
      if (text[r] === '`' && text.indexOf('`', r + 1) >= 0) { r = text.indexOf('`', r + 1) + 1; continue; }
      if (d === '*' && text.startsWith('**', r)) { r += 2; continue; }
      if (text.startsWith(d, r) && r > s && !space(text[r - 1]) && (d !== '_' || !word(text[r + 1]))) return r;
      r += 1;
    }
    return -1;
  };
  for (let i = 0; i < text.length; ) {
    if (text[i] === '\\' && ESC.includes(text[i + 1] ?? '\0')) { put(text[i + 1]); i += 2; continue; }
    if (text[i] === '`' && text.indexOf('`', i + 1) >= 0) {
      const e = text.indexOf('`', i + 1);
      out.push({ type: 'code', text: text.slice(i + 1, e) });
      i = e + 1;
      continue;
    }
    if (text.startsWith('https://', i)) {
      let c = text.slice(i).split(/[ \t]/)[0];
      for (;;) {
        const count = (ch) => c.split(ch).length - 1;
        if ('.,:;!?\'"'.includes(c[c.length - 1])) c = c.slice(0, -1);
        else if (c.endsWith(')') && count('(') < count(')')) c = c.slice(0, -1);
        else break;
      }
      if (c.length > 8) { out.push({ type: 'link', url: c }); i += c.length; continue; }
    }
    const span = [['**', 'bold'], ['~~', 'strike'], ['*', 'italic'], ['_', 'italic']].find(([d]) => text.startsWith(d, i));
    if (span) {
      const [d, kind] = span;
      const after = text[i + d.length];
      if (!active.has(kind) && after !== undefined && !space(after) && (d !== '_' || !word(text[i - 1]))) {
        const e = find_close(i + d.length, d);
        if (e >= 0) {
          out.push({ type: kind, nodes: reference_inline(text.slice(i + d.length, e), new Set(active).add(kind)) });
          i = e + d.length;
          continue;
        }
      }
      put(d);
      i += d.length;
      continue;
    }
    put(text[i]);
    i += 1;
  }
  return out;
}

describe('hostile bodies', () => {
  test('any body parses to well-formed nodes and renders only the fixed elements', () => {
    fc.assert(
      fc.property(BODY, (body) => {
        const parsed = parse_markup(body);
        for (const b of parsed) if (b.nodes) check_nodes(b.nodes);
        for (const line of body.split('\n')) check_nodes(parse_inline(line));
        check_html(render(MessageBody, { props: { body } }).body);
      }),
      { numRuns: 400 },
    );
  });

  test('the linear parser gives what the rules read literally give', () => {
    const LINE = fc.array(fc.constantFrom('*', '**', '_', '~~', '~', '`', '\\', ' ', 'a', 'é', 'https://', 'x.y', ')', '(', '.', '>'), { maxLength: 30 }).map((p) => p.join(''));
    fc.assert(fc.property(LINE, (text) => {
      expect(parse_inline(text)).toEqual(reference_inline(text));
    }), { numRuns: 3000 });
  });

  test('text is kept: without delimiters a line comes back unchanged', () => {
    fc.assert(
      fc.property(fc.string({ unit: 'grapheme', maxLength: 80 }).filter((s) => !/[\\*_~`\n]|https:\/\//.test(s)), (text) => {
        expect(spans(text)).toEqual(text === '' ? [] : [text]);
      }),
    );
  });

  test.each([
    ['unmatched asterisks', '*a '.repeat(7000), [['paragraph', '*a '.repeat(7000)]]],
    ['unmatched pairs', '** a'.repeat(5000), [['paragraph', '** a'.repeat(5000)]]],
    ['underscores in words', 'a_'.repeat(10000), [['paragraph', 'a_'.repeat(10000)]]],
    ['parentheses', `https://x${')'.repeat(20000)}`, [['paragraph', ['link', 'https://x'], ')'.repeat(20000)]]],
    ['escapes', '\\'.repeat(20000), [['paragraph', '\\'.repeat(10000)]]],
  ])('%s: 20,000 characters of delimiters stay text', (_, body, want) => {
    expect(blocks(body)).toEqual(want);
  });
});
