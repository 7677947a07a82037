// The keyboard shortcuts as the settings list them, in the keys of the
// system the page runs on: the Mac's symbols only there.

/** Rows of [keys, action]. */
export function shortcut_rows(mac) {
  const cmd = mac ? '⌘' : 'Ctrl+';
  const alt = mac ? '⌥' : 'Alt+';
  return [
    [`${cmd}K or ${cmd}F`, 'Search chats'],
    [`${alt}↑ ${alt}↓, or ${cmd}[ ${cmd}]`, 'Previous or next chat'],
    [`${cmd}N`, 'Add someone'],
    [`${cmd},`, 'Settings'],
    ['Return', 'Send'],
    ['Shift+Return', 'New line'],
    ['↑ in an empty field', 'Edit your last message'],
    ['Esc', 'Cancel a reply or edit; close a sheet or a menu'],
    ['Any letter', 'Starts typing in the open chat'],
  ];
}

export const SHORTCUTS_NOTE = 'Tab moves between controls and stays inside an open sheet; in the messages, the arrow keys move between them.';
