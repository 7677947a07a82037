// A group's picture travels inside the group's own messages, so it is kept
// small: files over the limit are drawn again smaller, trying the compact
// encodings before giving up.
import { file_to_base64 } from '../../shared/format.js';

export const GROUP_PICTURE_LIMIT = 262144;
export const GROUP_PICTURE_TYPES = ['image/png', 'image/jpeg', 'image/webp', 'image/gif'];
// Longest sides, largest first; for each, the encodings in the order tried.
export const SHRINK_SIDES = [512, 384, 256, 192];
export const SHRINK_ENCODINGS = [
  ['image/webp', 0.85],
  ['image/jpeg', 0.85],
  ['image/webp', 0.7],
  ['image/jpeg', 0.7],
];

export const WRONG_TYPE = 'A group picture is a PNG, JPEG, WebP, or GIF.';
export const TOO_BIG = "Couldn't make that picture small enough. Try a smaller one.";
export const UNREADABLE = "Couldn't read that picture.";

/** Width and height scaled so the longer side is at most `side`; never enlarged, never below a pixel. */
export function scaled_size(width, height, side) {
  const scale = Math.min(1, side / Math.max(width, height));
  return [Math.max(1, Math.round(width * scale)), Math.max(1, Math.round(height * scale))];
}

// The browser's decoder and canvas; tests hand in their own.
export const canvas_codec = {
  decode: (file) => createImageBitmap(file),
  size: (image) => [image.width, image.height],
  encode(image, width, height, type, quality) {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    canvas.getContext('2d').drawImage(image, 0, 0, width, height);
    return new Promise((resolve) => canvas.toBlob(resolve, type, quality));
  },
  release: (image) => image.close?.(),
};

/**
 * The picture payload {mime, data} for `file`, or an error text. A web view
 * that can't encode a type hands back another (PNG): such a result is not
 * taken for the type asked.
 */
export async function shrink_group_picture(file, codec = canvas_codec, to_base64 = file_to_base64) {
  if (!file || !GROUP_PICTURE_TYPES.includes(file.type)) return WRONG_TYPE;
  if (file.size <= GROUP_PICTURE_LIMIT) return { mime: file.type, data: await to_base64(file) };
  let image;
  try {
    image = await codec.decode(file);
  } catch {
    return UNREADABLE;
  }
  try {
    const [w, h] = codec.size(image);
    for (const side of SHRINK_SIDES) {
      const [width, height] = scaled_size(w, h, side);
      for (const [type, quality] of SHRINK_ENCODINGS) {
        const blob = await Promise.resolve()
          .then(() => codec.encode(image, width, height, type, quality))
          .catch(() => null);
        if (blob && blob.type === type && blob.size <= GROUP_PICTURE_LIMIT) return { mime: type, data: await to_base64(blob) };
      }
    }
  } finally {
    codec.release?.(image);
  }
  return TOO_BIG;
}
