// Versions as users see them: 0.1.1-rc.6 is "Alpha-0.1.1-RC6".
const SHAPE = /^v?(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?/;

export function display_version(text) {
  if (text === undefined || text === null || text === '') return '';
  const trimmed = String(text).trim();
  const m = SHAPE.exec(trimmed);
  if (!m) return String(text);
  let out = `${m[1]}.${m[2]}.${m[3]}`;
  if (m[4] !== undefined) {
    const rc = /^rc\.?(\d+)$/i.exec(m[4]);
    const beta = /^beta\.?(\d+)$/i.exec(m[4]);
    out += `-${rc ? `RC${rc[1]}` : beta ? `Beta${beta[1]}` : m[4]}`;
  }
  return m[1] === '0' ? `Alpha-${out}` : out;
}
