// The public profile's rules that need no page: which pictures may go, how
// the links text splits, and what a publish reports.

export const PROFILE_PICTURE_TYPES = ['image/png', 'image/jpeg', 'image/webp', 'image/gif'];
export const PROFILE_PICTURE_MAX_BYTES = 1000000;

// The error a chosen picture gets before anything is sent, or ''.
export function picture_problem(file) {
  if (!PROFILE_PICTURE_TYPES.includes(file?.type)) return 'A profile picture is a PNG, JPEG, WebP, or GIF.';
  if (!(file.size <= PROFILE_PICTURE_MAX_BYTES)) return 'A profile picture can be at most 1 MB.';
  return '';
}

// Any white space separates links, not only line breaks.
export const split_links = (text) =>
  String(text ?? '')
    .split(/\s+/)
    .filter((s) => s !== '');

export function published_text(reply) {
  return `Published. Anyone can see it${reply?.invite ? ', and add you with its invite code' : ''}.`;
}

// The edit fields a loaded profile gives (an absent one empties them).
export function profile_fields(profile) {
  const p = profile && typeof profile === 'object' ? profile : {};
  const links = Array.isArray(p.links) ? p.links : [];
  return {
    name: typeof p.name === 'string' ? p.name : '',
    bio: typeof p.bio === 'string' ? p.bio : '',
    links: links
      .map((l) => (typeof l === 'string' ? l : l?.url))
      .filter((u) => typeof u === 'string')
      .join('\n'),
    invite: !!p.invite,
  };
}
