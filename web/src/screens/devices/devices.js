// Texts and arguments of the devices sheet.

export const DEFAULT_DEVICE_NAME = 'New device';

export const device_name = (typed) => String(typed ?? '').trim() || DEFAULT_DEVICE_NAME;

export const remove_question = (name) => `Remove ${name}? It will be signed out and removed from all your chats.`;

export const added_line = (name) => `Added ${name}. It joins your chats over the next few seconds.`;

// What a scanner takes for a link address; other codes are passed over.
export const is_link_code = (text) => typeof text === 'string' && text.startsWith('link-');
