// One import point for the operation modules.
export * from './json.js';
export * from './signed.js';
export * from './request.js';
export { relay } from './federation.js';
export { now, fail, PRESENCE, CONTACT_STATES, MEDIA_MAX, PICTURE_TYPES, KEEP_DAYS } from './homeserver.js';
