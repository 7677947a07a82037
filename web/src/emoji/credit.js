// The artwork's credit for the settings' Appearance line; the full texts ship
// beside the images in /emoji/ (CREDITS.txt and the packages' notices).
export const EMOJI_CREDIT = 'Emoji artwork: Twemoji by Twitter, Inc, jdecked and other contributors, CC BY 4.0, converted to WebP.';
export const EMOJI_CREDIT_LINKS = [
  { label: 'Twemoji', url: 'https://github.com/jdecked/twemoji' },
  { label: 'CC BY 4.0', url: 'https://creativecommons.org/licenses/by/4.0/' },
];
