export const PRESENCE = {
  available: { label: 'Available', color: 'var(--color-avail)' },
  online: { label: 'Online', color: 'var(--color-ok)' },
  away: { label: 'Away', color: 'var(--color-away)' },
  busy: { label: 'Busy', color: 'var(--color-busy)' },
  offline: { label: 'Offline', color: null },
};

export const presence_label = (state) => (Object.hasOwn(PRESENCE, state ?? '') ? PRESENCE[state].label : 'Offline');
export const presence_color = (state) => (Object.hasOwn(PRESENCE, state ?? '') ? PRESENCE[state].color : null);
