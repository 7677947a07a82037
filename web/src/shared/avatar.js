// Avatar colours, initials and the cache of profile pictures.
import { CommandApi } from '../bridge/commands.js';

export const PALETTE = ['#4a4c47', '#2f5f7c', '#3d6b4f', '#6b4f7c', '#a65e2b', '#7c6a3d', '#8a4a5a', '#3d6b6b'];

export function avatar_color(handle) {
  let h = 7;
  for (const ch of String(handle ?? '')) h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
  return PALETTE[h % 8];
}

export function avatar_initial(handle) {
  let text = String(handle ?? '');
  if (text.startsWith('@')) text = text.slice(1);
  return text.slice(0, 1).toUpperCase();
}

// Only pictures as data URLs of images ever reach an <img>.
export const is_picture_url = (v) => typeof v === 'string' && /^data:image\/[a-z0-9.+-]+;base64,/i.test(v);

export function create_avatar_cache(fetch_avatar) {
  const requests = new Map();
  const pictures = new Map();
  const key = (id, version) => `${id}:${version ?? 0}`;
  return {
    picture(id, version) {
      return pictures.get(key(id, version)) ?? null;
    },
    load(id, version) {
      const k = key(id, version);
      const pending = requests.get(k);
      if (pending) return pending;
      const request = Promise.resolve()
        .then(() => fetch_avatar(id))
        .then(
          (url) => {
            if (is_picture_url(url)) {
              pictures.set(k, url);
              return url;
            }
            requests.delete(k);
            return null;
          },
          (e) => {
            console.warn('profile picture:', e);
            requests.delete(k);
            return null;
          },
        );
      requests.set(k, request);
      return request;
    },
    clear() {
      requests.clear();
      pictures.clear();
    },
  };
}

export const AvatarCache = create_avatar_cache((id) => CommandApi.avatar(id));
