// Profile pictures as values a view reads, for views that draw many faces
// without an avatar component each (the chat list, where a component per row
// costs the page more memory than the row itself).
import { AvatarCache } from './avatar.js';

// Raised when a picture arrives: every face still waiting reads again.
let arrived = $state(0);
const asked = new Set();

/** The picture of `id` at `version` once loaded, else null; the first read of each asks for it. */
export function picture_of(id, version) {
  void arrived;
  if (!id) return null;
  const ready = AvatarCache.picture(id, version);
  if (ready) return ready;
  const key = `${id}:${version ?? 0}`;
  if (!asked.has(key)) {
    asked.add(key);
    AvatarCache.load(id, version).then((url) => {
      if (url) arrived += 1;
    });
  }
  return null;
}
