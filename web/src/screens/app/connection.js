// The connection footer's texts.
export function server_label(server) {
  const t = String(server ?? '').replace(/^https?:\/\//, '');
  const slash = t.indexOf('/');
  return slash < 0 ? t : t.slice(0, slash);
}

/** How long the stream has been ready: "42s", "5m", "2h 3m". */
export function stream_age(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

export const round_trip = (rtt, unknown = '— ms') => (Number.isFinite(rtt) ? `${Math.round(rtt)} ms` : unknown);
