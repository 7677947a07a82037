// Builds the emoji set from the two pinned npm packages: the image index (part
// of the main script), the table module (loaded by the picker) and the images
// in static/emoji/, which Vite copies into dist/emoji/. Rasterised images are
// cached per package version and conversion settings under .cache/, so a
// rebuild with unchanged inputs only re-files them.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const WEB = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const SIZE = 128;
// Lossless effort 3: a quarter less encoding time than 6 on this set, for
// files about 2 % larger; a fresh clone draws the whole set.
const CWEBP_ARGS = ['-quiet', '-lossless', '-exact', '-z', '3', '-metadata', 'none'];
const FE0F = 0xfe0f;
const ZWJ = 0x200d;

const cps_of = (text) => [...text].map((c) => c.codePointAt(0));
const name_of = (cps) => cps.map((c) => c.toString(16)).join('-');
const hex_cps = (hexcode) => hexcode.split('-').map((h) => parseInt(h, 16));

// The artwork set names a file by its code points, dropping U+FE0F outside ZWJ
// sequences and in a few inside, so a row is looked up under each spelling.
function file_candidates(row) {
  const full = cps_of(row.emoji);
  const spellings = [full, full.filter((c) => c !== FE0F), hex_cps(row.hexcode), hex_cps(row.hexcode).filter((c) => c !== FE0F)];
  return [...new Set(spellings.map(name_of))];
}

// Skin tone 1..5 (light..dark) is written h5..h1: h1 is U+1F3FF.
function tone_code(tone) {
  if (Array.isArray(tone)) return tone.every((t) => t === tone[0]) ? `h${6 - tone[0]}` : '';
  return `h${6 - tone}`;
}

function clean_shortcode(code) {
  return String(code).toLowerCase().replace(/[^a-z0-9_]+/g, '_').replace(/^_+|_+$/g, '');
}

/** The table from the packages' data: pure, so tests can feed it small inputs. */
export function build_table({ data, groups, joypixels, emojibase, svg_names, categories }) {
  const svg = new Set(svg_names);
  const used = new Set();
  const taken = new Set();
  const rows = [];
  const files = []; // [svg file name, image name]
  const category_roots = new Map(categories.order.map(([id]) => [id, []]));

  function shortcode_for(row, base_code, tone) {
    const lists = [joypixels[row.hexcode], emojibase[row.hexcode]].map((l) => (l == null ? [] : [].concat(l)));
    for (const c of lists.flat().map(clean_shortcode)) if (c && !taken.has(c)) return c;
    let stem = base_code ? `${base_code}_${tone || 'mixed'}` : clean_shortcode(row.label) || 'emoji';
    let code = stem;
    for (let n = 2; taken.has(code); n += 1) code = `${stem}_${n}`;
    return code;
  }

  function add_row(row, tone, base_code) {
    const file = file_candidates(row).find((f) => svg.has(f) && !used.has(f));
    if (!file) return -1;
    used.add(file);
    const name = name_of(cps_of(row.emoji));
    const shortcode = shortcode_for(row, base_code, tone);
    taken.add(shortcode);
    files.push([file, name]);
    rows.push([row.emoji, shortcode, row.label.toLowerCase(), tone, '', name]);
    return rows.length - 1;
  }

  const ordered = [...data].sort((a, b) => (a.order ?? 1e9) - (b.order ?? 1e9) || a.hexcode.localeCompare(b.hexcode));
  for (const row of ordered) {
    const group = row.group === undefined ? '' : groups.groups[row.group];
    const subgroup = row.subgroup === undefined ? '' : groups.subgroups[row.subgroup];
    const category = categories.hexcodes[row.hexcode] ?? categories.subgroups[subgroup] ?? categories.groups[group];
    if (!category_roots.has(category)) throw new Error(`no category for ${row.hexcode} (${group}/${subgroup})`);
    const skins = row.skins ?? [];
    const first = add_row(row, skins.length ? 'default' : '', '');
    if (first < 0) continue;
    const root = [first];
    for (const skin of skins) {
      const n = add_row(skin, tone_code(skin.tone), rows[first][1]);
      if (n >= 0) root.push(n);
    }
    if (root.length === 1 && skins.length) rows[first][3] = '';
    category_roots.get(category).push(root);
  }
  const table_categories = categories.order
    .map(([id, name]) => ({ id, name, roots: category_roots.get(id) }))
    .filter((c) => c.roots.length > 0);
  const left_out = svg_names.filter((f) => !used.has(f)).sort();
  return { rows, categories: table_categories, files, left_out };
}

function package_dir(name) {
  return path.join(WEB, 'node_modules', name);
}

function read_json(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

function run(cmd, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', reject);
    child.on('close', (code) => (code === 0 ? resolve() : reject(new Error(`${cmd} ${args.join(' ')}: ${err.trim() || code}`))));
  });
}

// One rsvg-convert per image costs more in start-up than in drawing, so images
// are drawn in sheets: each SVG, given the output size as its own, becomes an
// <image> at a whole-pixel offset, which draws the same pixels as drawing it
// alone; cwebp then encodes each tile straight from the sheet.
const SHEET_SIDE = 4;

function sized_svg(text) {
  return text.replace(/<svg\b([^>]*)>/, (_, attrs) =>
    `<svg${attrs.replace(/\s(width|height)="[^"]*"/g, '')} width="${SIZE}" height="${SIZE}">`);
}

function sheet_svg(svg_dir, names) {
  const side = SIZE * SHEET_SIDE;
  const cells = names.map((n, i) => {
    const data = Buffer.from(sized_svg(fs.readFileSync(path.join(svg_dir, `${n}.svg`), 'utf8'))).toString('base64');
    const x = (i % SHEET_SIDE) * SIZE;
    const y = Math.floor(i / SHEET_SIDE) * SIZE;
    return `<image x="${x}" y="${y}" width="${SIZE}" height="${SIZE}" href="data:image/svg+xml;base64,${data}"/>`;
  });
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${side}" height="${side}">${cells.join('')}</svg>`;
}

function default_workers() {
  return Math.max(1, os.availableParallelism?.() ?? os.cpus().length);
}

async function rasterise(svg_dir, cache, names, workers) {
  const todo = names.filter((n) => !fs.existsSync(path.join(cache, `${n}.webp`)));
  const per_sheet = SHEET_SIDE * SHEET_SIDE;
  const sheets = [];
  for (let i = 0; i < todo.length; i += per_sheet) sheets.push(todo.slice(i, i + per_sheet));
  let next = 0;
  async function worker(id) {
    const svg = path.join(cache, `sheet-${id}.svg.tmp`);
    const png = path.join(cache, `sheet-${id}.png.tmp`);
    while (next < sheets.length) {
      const sheet = sheets[next++];
      fs.writeFileSync(svg, sheet_svg(svg_dir, sheet));
      await run('rsvg-convert', ['-f', 'png', '-o', png, svg]);
      for (const [i, n] of sheet.entries()) {
        const crop = ['-crop', String((i % SHEET_SIDE) * SIZE), String(Math.floor(i / SHEET_SIDE) * SIZE), String(SIZE), String(SIZE)];
        const tmp = path.join(cache, `${n}.webp.tmp`);
        await run('cwebp', [...CWEBP_ARGS, ...crop, png, '-o', tmp]);
        fs.renameSync(tmp, path.join(cache, `${n}.webp`)); // whole files only, so an interrupted run resumes
      }
    }
    fs.rmSync(svg, { force: true });
    fs.rmSync(png, { force: true });
  }
  await Promise.all(Array.from({ length: workers }, (_, id) => worker(id)));
  return todo.length;
}

function write_if_changed(file, text) {
  if (fs.existsSync(file) && fs.readFileSync(file, 'utf8') === text) return;
  fs.writeFileSync(file, text);
}

async function main() {
  const started = Date.now();
  const svg_pkg = read_json(path.join(package_dir('@twemoji/svg'), 'package.json'));
  const data_pkg = read_json(path.join(package_dir('emojibase-data'), 'package.json'));
  const svg_dir = package_dir('@twemoji/svg');
  const data_dir = package_dir('emojibase-data');
  const svg_names = fs.readdirSync(svg_dir).filter((f) => f.endsWith('.svg')).map((f) => f.slice(0, -4)).sort();
  const table = build_table({
    data: read_json(path.join(data_dir, 'en/data.json')),
    groups: read_json(path.join(data_dir, 'meta/groups.json')),
    joypixels: read_json(path.join(data_dir, 'en/shortcodes/joypixels.json')),
    emojibase: read_json(path.join(data_dir, 'en/shortcodes/emojibase.json')),
    svg_names,
    categories: read_json(path.join(WEB, 'scripts/emoji-categories.json')),
  });

  const key = createHash('sha256')
    .update(JSON.stringify([svg_pkg.version, SIZE, CWEBP_ARGS]))
    .digest('hex')
    .slice(0, 16);
  // EMOJI_CACHE moves the cache (a clean-clone timing uses an empty one);
  // EMOJI_JOBS sets the number of images drawn at once.
  const cache_root = process.env.EMOJI_CACHE || path.join(WEB, '.cache', 'emoji');
  const cache = path.join(cache_root, `${svg_pkg.version}-${key}`);
  fs.mkdirSync(cache, { recursive: true });
  const workers = Number(process.env.EMOJI_JOBS) > 0 ? Math.floor(Number(process.env.EMOJI_JOBS)) : default_workers();
  const drawn = await rasterise(svg_dir, cache, table.files.map(([f]) => f), workers);

  // Two builds of the page may run at once (the package's beside the browser
  // suite's): a folder already made from this cache is left as it is, and a
  // new one is filled beside it and swapped in, so neither build sees it half
  // made or removes files under the other.
  const final_out = path.join(WEB, 'static', 'emoji');
  // Which images go where: a change of names or set makes the folder anew.
  const placed_files = createHash('sha256').update(JSON.stringify(table.files)).digest('hex').slice(0, 16);
  const stamp = `${svg_pkg.version}-${key} ${placed_files}\n`;
  // Kept outside static/, whose every file Vite copies into the page.
  const stamp_file = path.join(cache_root, 'placed');
  let current = null;
  try {
    if (fs.existsSync(path.join(final_out, 'CREDITS.txt'))) current = fs.readFileSync(stamp_file, 'utf8');
  } catch {}
  const fresh = current !== stamp;
  const out = fresh ? `${final_out}.new-${process.pid}` : null;
  if (fresh) {
    fs.rmSync(out, { recursive: true, force: true });
    fs.mkdirSync(out, { recursive: true });
  }
  // Hard links: the cache already holds the bytes; copy where links aren't possible.
  const place = (from, to) => {
    try {
      fs.linkSync(from, to);
    } catch {
      fs.copyFileSync(from, to);
    }
  };
  if (fresh) {
    for (const [file, name] of table.files) place(path.join(cache, `${file}.webp`), path.join(out, `${name}.webp`));
    fs.copyFileSync(path.join(WEB, 'src/emoji/CREDITS.txt'), path.join(out, 'CREDITS.txt'));
    fs.copyFileSync(path.join(svg_dir, 'license'), path.join(out, 'LICENSE-twemoji-svg.txt'));
    fs.copyFileSync(path.join(data_dir, 'LICENSE'), path.join(out, 'LICENSE-emojibase-data.txt'));
    const old = `${final_out}.old-${process.pid}`;
    try {
      fs.renameSync(final_out, old);
    } catch {}
    try {
      fs.renameSync(out, final_out);
    } catch (e) {
      // Another build swapped its own in first: the same files.
      if (!fs.existsSync(path.join(final_out, 'CREDITS.txt'))) throw e;
      fs.rmSync(out, { recursive: true, force: true });
    }
    fs.rmSync(old, { recursive: true, force: true });
    fs.writeFileSync(stamp_file, stamp);
  }

  const gen = path.join(WEB, 'src/emoji/generated');
  fs.mkdirSync(gen, { recursive: true });
  const names = table.rows.filter((r) => !r[5].startsWith('s/')).map((r) => r[5]).sort();
  const shortcodes = table.rows.filter((r) => r[5].startsWith('s/')).map((r) => r[1]).sort();
  const header = `// Generated by scripts/emoji-generate.mjs from @twemoji/svg ${svg_pkg.version} and emojibase-data ${data_pkg.version}.\n`;
  write_if_changed(path.join(gen, 'index.js'),
    `${header}export const CODEPOINT_NAMES = ${JSON.stringify(names.join(' '))};\nexport const SHORTCODE_NAMES = ${JSON.stringify(shortcodes.join(' '))};\n`);
  write_if_changed(path.join(WEB, 'src/emoji/table.js'),
    // JSON text parses several times faster than the same data as a literal.
    `${header}export const ROWS = JSON.parse(${JSON.stringify(JSON.stringify(table.rows))});\n` +
      `export const CATEGORIES = JSON.parse(${JSON.stringify(JSON.stringify(table.categories))});\n`);
  write_if_changed(path.join(gen, 'left-out.json'), `${JSON.stringify(table.left_out, null, 1)}\n`);
  const secs = ((Date.now() - started) / 1000).toFixed(1);
  console.log(`emoji: ${table.rows.length} rows, ${drawn} images drawn, ${table.left_out.length} files left out (${secs} s)`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((e) => {
    console.error(e.message);
    process.exit(1);
  });
}
