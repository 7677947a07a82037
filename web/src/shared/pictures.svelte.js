// Profile pictures as values a view reads, for views that draw many faces
// without an avatar component each (the chat list, where a component per row
// costs the page more memory than the row itself).
import { AvatarCache } from './avatar.js';

/** `cache` is an avatar cache (avatar.js); the reader asks it once per id and version. */
export function create_picture_reader(cache) {
  // Raised when a picture arrives: every face still waiting reads again.
  let arrived = $state(0);
  const asked = new Set();

  /** The picture of `id` at `version` once loaded, else null; the first read of each asks for it. */
  return function picture_of(id, version) {
    void arrived;
    if (!id) return null;
    const ready = cache.picture(id, version);
    if (ready) return ready;
    const key = `${id}:${version ?? 0}`;
    if (!asked.has(key)) {
      asked.add(key);
      cache.load(id, version).then((url) => {
        if (url) arrived += 1;
      });
    }
    return null;
  };
}

export const picture_of = create_picture_reader(AvatarCache);
