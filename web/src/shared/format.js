// Formats of handles, times and server addresses shared by the screens.

export function split_handle(handle) {
  const text = String(handle ?? '');
  const dot = text.indexOf('.');
  return dot < 0 ? { name: text, domain: '' } : { name: text.slice(0, dot), domain: text.slice(dot + 1) };
}

const DAY_MS = 86400000;

function start_of_day(ms) {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

// Whole days between the start of today and the start of the day of `ts`
// (Unix seconds); rounding absorbs daylight-saving days of 23 or 25 hours.
export function days_ago(ts, now = Date.now()) {
  return Math.round((start_of_day(now) - start_of_day(ts * 1000)) / DAY_MS);
}

// Formatters are costly to build and a long chat or the chat list asks for
// thousands of times: one per locale and shape (one of the constant shapes
// below) is kept.
const formatters = new Map();
function formatter(locale, options) {
  let by_locale = formatters.get(options);
  if (!by_locale) formatters.set(options, (by_locale = new Map()));
  const key = locale ?? '';
  let f = by_locale.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, options);
    by_locale.set(key, f);
  }
  return f;
}

const CLOCK = { hour: 'numeric', minute: '2-digit' };
const FULL = { year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: '2-digit', second: '2-digit' };
// Each holds a date field, so a formatter of it formats as toLocaleDateString would.
const WEEKDAY = { weekday: 'short' };
const MONTH_DAY = { month: 'short', day: 'numeric' };
const LONG_DAY = { weekday: 'long', month: 'long', day: 'numeric' };

export function format_clock(ts, locale) {
  return formatter(locale, CLOCK).format(new Date(ts * 1000));
}

/** The full local date and time, for tooltips. */
export function format_full(ts, locale) {
  return formatter(locale, FULL).format(new Date(ts * 1000));
}

export function format_list_time(ts, now = Date.now(), locale) {
  const d = days_ago(ts, now);
  if (d < 1) return format_clock(ts, locale);
  const date = new Date(ts * 1000);
  if (d < 7) return formatter(locale, WEEKDAY).format(date);
  return formatter(locale, MONTH_DAY).format(date);
}

export function format_day(ts, now = Date.now(), locale) {
  const d = days_ago(ts, now);
  if (d < 1) return 'Today';
  if (d < 2) return 'Yesterday';
  return formatter(locale, LONG_DAY).format(new Date(ts * 1000));
}

export function same_day(a, b) {
  return start_of_day(a * 1000) === start_of_day(b * 1000);
}

/** Sizes in decimal units: "999 bytes", "1.5 KB", "15 KB", "2.5 MB", "67 MB". */
export function size_text(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1000) return `${n} bytes`;
  if (n < 1000000) return `${(n / 1000).toFixed(n < 10000 ? 1 : 0)} KB`;
  return `${(n / 1000000).toFixed(n < 10000000 ? 1 : 0)} MB`;
}

/** The base64 text of a file or of a part of one (a Blob), read by the browser. */
export function file_to_base64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error ?? new Error('the file could not be read'));
    reader.readAsDataURL(file);
  });
}

const SCHEME = /^https?:\/\//i;

// The homeserver address sent for a typed server field.
export function server_address(field) {
  const t = String(field ?? '').trim();
  return SCHEME.test(t) ? t : `https://${t}`;
}

// The host shown in texts for a typed server field.
export function server_host(field) {
  const t = String(field ?? '').trim().replace(SCHEME, '');
  const slash = t.indexOf('/');
  const host = slash < 0 ? t : t.slice(0, slash);
  return host === '' ? 'chat.example' : host;
}
