// Prints what the page sends, as JSON: {commands: [{name, keys, direct}],
// direct: [name]}. The commands are every wrapper of src/bridge/commands.js
// called once against a recording bridge, the keys being the argument
// object's members; direct lists the names the page sends as themselves
// rather than inside `call`. The native side's tests compare it with their
// command tables.
import { register } from 'node:module';

// The page's modules import JSON the way the bundler does, without attributes.
register(
  'data:text/javascript,' +
    encodeURIComponent(
      'export async function load(url, context, next) {' +
        " if (url.endsWith('.json')) return next(url, { ...context, importAttributes: { type: 'json' } });" +
        ' return next(url, context); }',
    ),
);

const sent = [];
globalThis.__LORVANE__ = {
  invoke: (name, args) => {
    sent.push([name, args]);
    return Promise.resolve(null);
  },
  listen: () => Promise.resolve(() => {}),
};

const tables = await import('../src/bridge/commands.js');
const { DIRECT_COMMANDS } = await import('../src/bridge/invoke.js');
// A text for every parameter, and more of them than any wrapper takes, so
// that each optional part of an argument object is there too.
const filler = Array(8).fill('x');
for (const [table, wrappers] of Object.entries(tables)) {
  for (const [name, wrapper] of Object.entries(wrappers)) {
    if (typeof wrapper !== 'function') continue;
    try {
      await wrapper(...filler);
    } catch (e) {
      console.error(`${table}.${name}: ${e}`);
      process.exitCode = 1;
    }
  }
}

const out = new Map();
for (const [name, args] of sent) {
  const direct = name !== 'call';
  const command = direct ? name : args.cmd;
  const inner = direct ? args : args.args;
  const keys = inner && typeof inner === 'object' && !Array.isArray(inner) ? Object.keys(inner) : [];
  const entry = out.get(command) ?? { name: command, keys: [], direct };
  for (const k of keys) if (!entry.keys.includes(k)) entry.keys.push(k);
  out.set(command, entry);
}
console.log(JSON.stringify({ commands: [...out.values()], direct: [...DIRECT_COMMANDS] }));
