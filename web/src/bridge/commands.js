// Named wrappers over invoke_command: one per command, each building the
// argument object the native side expects, with the keys in a fixed order.
import { invoke_command } from './invoke.js';

/**
 * @typedef {string} ChatId "d:" and an account id for a direct chat, else a group chat's id
 * @typedef {{ name: string, mime: string, upload: string }} OutgoingFile upload: the id upload_begin gave
 */

/**
 * @param {string} name
 * @param {object} [args]
 * @returns {Promise<any>} the command's reply; a reader in this folder gives its normalised shape
 */
const c = (name, args) => invoke_command(name, args);

export const CommandApi = {
  // Account, onboarding and identity
  me: () => c('me'),
  /** @param {string} server @param {string} name @param {string} invite */
  register: (server, name, invite) => c('register', { server, name, invite }),
  /** @param {string} path */
  import_profile: (path) => c('import_profile', { path }),
  /** @param {string} server @param {string} handle */
  begin_link: (server, handle) => c('begin_link', { server, handle }),
  pending_link: () => c('pending_link'),
  finish_link: () => c('finish_link'),
  /** @param {string} code */
  confirm_link: (code) => c('confirm_link', { code }),
  cancel_link: () => c('cancel_link'),
  /** @param {string} server @param {string} handle @param {string} words */
  recover: (server, handle, words) => c('recover', { server, handle, words }),

  // Chats and messages
  chats: () => c('chats'),
  /** @param {ChatId} chat @param {number | null} [end] @param {number} [limit] */
  history_page: (chat, end = null, limit = 100) => c('history_page', { chat, end, limit }),
  /** @param {ChatId} chat */
  mark_seen: (chat) => c('mark_seen', { chat }),
  /** @param {ChatId} chat */
  mark_read: (chat) => c('mark_read', { chat }),
  drafts: () => c('drafts'),
  /** @param {ChatId} chat @param {string} text */
  set_draft: (chat, text) => c('set_draft', { chat, text }),
  /** @param {ChatId} chat @param {string} text @param {string | null} [reply] @param {object | null} [preview] */
  send: (chat, text, reply = null, preview = null) => c('send', { chat, text, reply, preview }),
  /** @param {ChatId} chat @param {OutgoingFile[]} files @param {string} caption @param {string | null} [job] */
  send_files: (chat, files, caption, job = null) => c('send_files', { chat, files, caption, job }),
  // A file handed to the shell in slices before it is sent.
  /** @param {number} size @returns {Promise<string>} the upload's id */
  upload_begin: (size) => c('upload_begin', { size }),
  /** @param {string} upload @param {number} offset @param {string} data base64 of the slice */
  upload_chunk: (upload, offset, data) => c('upload_chunk', { upload, offset, data }),
  /** @param {string} upload */
  upload_cancel: (upload) => c('upload_cancel', { upload }),
  /** Stops the file transfers of a job the page named. @param {string} job */
  cancel_job: (job) => c('cancel_job', { job }),
  /** @param {string} url */
  link_preview: (url) => c('link_preview', { url }),
  /** @param {ChatId} chat @param {string} msg @param {number} index */
  preview_image: (chat, msg, index) => c('preview_image', { chat, msg, index }),
  // A message's file read by the shell and taken from it in slices.
  /** @param {ChatId} chat @param {string} msg @param {number} index @returns {Promise<{download: string, size: number, name: string, mime: string}>} */
  file_open: (chat, msg, index) => c('file_open', { chat, msg, index }),
  /** @param {string} download @param {number} offset @param {number} length @returns {Promise<{data: string}>} base64 of the slice */
  file_slice: (download, offset, length) => c('file_slice', { download, offset, length }),
  /** @param {string} download */
  file_close: (download) => c('file_close', { download }),
  /** @param {ChatId} chat @param {string} msg @param {number} index @param {string} name @param {string | null} [job] */
  save_file: (chat, msg, index, name, job = null) => c('save_file', { chat, msg, index, name, job }),
  /** @param {ChatId} chat @param {string} target @param {string} text */
  edit: (chat, target, text) => c('edit', { chat, target, text }),
  /** @param {ChatId} chat @param {string} target */
  delete: (chat, target) => c('delete', { chat, target }),
  /** @param {ChatId} chat @param {string} target @param {string} emoji @param {boolean} [remove] */
  react: (chat, target, emoji, remove = false) => c('react', { chat, target, emoji, remove }),
  /** @param {ChatId} chat @param {boolean} on */
  typing: (chat, on) => c('typing', { chat, on }),
  /** @param {ChatId} chat @param {boolean} on */
  set_receipts: (chat, on) => c('set_receipts', { chat, on }),
  /** @param {ChatId} chat @param {boolean} on */
  set_ask_receipts: (chat, on) => c('set_ask_receipts', { chat, on }),

  // Contacts
  /** @param {string} code */
  add: (code) => c('add', { code: String(code).trim() }),
  /** @param {number} [uses] @param {boolean} [is_public] */
  create_invite: (uses = 1, is_public = false) => c('create_invite', { uses, public: is_public }),
  /** @param {ChatId} chat */
  accept: (chat) => c('accept', { chat }),
  /** @param {ChatId} chat */
  decline: (chat) => c('decline', { chat }),
  /** @param {ChatId} chat */
  cancel_request: (chat) => c('cancel_request', { chat }),
  /** @param {ChatId} chat */
  remove_contact: (chat) => c('remove_contact', { chat }),
  /** @param {ChatId} chat */
  block: (chat) => c('block', { chat }),
  /** @param {ChatId} chat */
  unblock: (chat) => c('unblock', { chat }),
  /** @param {ChatId} chat @param {string} name */
  set_nickname: (chat, name) => c('set_nickname', { chat, name }),
  /** @param {ChatId} chat */
  restart_chat: (chat) => c('restart_chat', { chat }),
  /** @param {ChatId} chat @param {string[]} msgs @param {string} reason @param {boolean} forward @param {boolean} block @param {string | null} [who] */
  report: (chat, msgs, reason, forward, block, who = null) =>
    c('report', { chat, msgs, reason, forward, block, who }),

  // Verification
  /** @param {ChatId} chat */
  start_verify: (chat) => c('start_verify', { chat }),
  /** @param {ChatId} chat */
  verify_status: (chat) => c('verify_status', { chat }),
  // (chat, code, matches), or (chat, matches) when no code was compared.
  /** @param {ChatId} chat @param {string | boolean} code @param {boolean} [matches] */
  confirm_verify: (chat, code, matches) =>
    typeof code === 'boolean' && matches === undefined
      ? c('confirm_verify', { chat, matches: code })
      : c('confirm_verify', { chat, code, matches }),
  /** @param {ChatId} chat */
  cancel_verify: (chat) => c('cancel_verify', { chat }),
  verify_qr: () => c('verify_qr'),
  /** @param {ChatId} chat @param {string} scanned */
  verify_scanned: (chat, scanned) => c('verify_scanned', { chat, scanned }),

  // Devices
  /** @param {string} code @param {string} name @param {boolean} [scanned] */
  start_approval: (code, name, scanned = false) => c('start_approval', { code, name, scanned }),
  finish_approval: () => c('finish_approval'),
  cancel_approval: () => c('cancel_approval'),
  /** @param {string} key */
  remove_device: (key) => c('remove_device', { key }),
  devices: () => c('devices'),

  // Groups
  /** @param {string} name @param {string[]} members */
  create_group: (name, members) => c('create_group', { name, members }),
  /** @param {ChatId} chat */
  group_members: (chat) => c('group_members', { chat }),
  /** @param {ChatId} chat @param {string} who */
  group_add: (chat, who) => c('group_add', { chat, who }),
  /** @param {ChatId} chat @param {string} request @param {boolean} approve */
  group_answer: (chat, request, approve) => c('group_answer', { chat, request, approve }),
  /** @param {ChatId} chat @param {string} who */
  group_remove: (chat, who) => c('group_remove', { chat, who }),
  /** @param {ChatId} chat @param {string} who @param {boolean} on */
  group_admin: (chat, who, on) => c('group_admin', { chat, who, on }),
  /** @param {ChatId} chat */
  group_leave: (chat) => c('group_leave', { chat }),
  /** @param {ChatId} chat @param {string} name @param {string} topic */
  group_meta: (chat, name, topic) => c('group_meta', { chat, name, topic }),
  /** @param {ChatId} chat */
  group_move_hub: (chat) => c('group_move_hub', { chat }),
  /** @param {ChatId} chat @param {{ mime: string, data: string } | null} [picture] */
  group_picture: (chat, picture = null) => c('group_picture', { chat, picture }),
  /** @param {ChatId} chat */
  group_recreate: (chat) => c('group_recreate', { chat }),
  /** @param {ChatId} chat */
  group_switch: (chat) => c('group_switch', { chat }),
  /** @param {ChatId} chat */
  group_keep: (chat) => c('group_keep', { chat }),

  // Account settings, backup, moving
  account: () => c('account'),
  /** @param {object} settings */
  set_settings: (settings) => c('set_settings', { settings }),
  suggest_passphrase: () => c('suggest_passphrase'),
  /** @param {string} passphrase */
  passphrase_strength: (passphrase) => c('passphrase_strength', { passphrase }),
  /** @param {string} passphrase */
  enable_backup: (passphrase) => c('enable_backup', { passphrase }),
  /** @param {string} passphrase */
  change_backup_passphrase: (passphrase) => c('change_backup_passphrase', { passphrase }),
  disable_backup: () => c('disable_backup'),
  backup_now: () => c('backup_now'),
  /** @param {string} passphrase @param {string | null} [job] */
  restore_backup: (passphrase, job = null) => c('restore_backup', { passphrase, job }),
  /** @param {string} words */
  protect_account_key: (words) => c('protect_account_key', { words }),
  /** @param {string} server @param {string} name @param {string} invite */
  move_to: (server, name, invite) => c('move_to', { server, name, invite }),
  resign_summary: () => c('resign_summary'),
  /** @param {string} words */
  resign: (words) => c('resign', { words }),
  /** @param {string} handle */
  handle_records: (handle) => c('handle_records', { handle }),
  /** @param {string} handle */
  check_handle: (handle) => c('check_handle', { handle }),
  /** @param {string} handle */
  set_handle: (handle) => c('set_handle', { handle }),
  own_chain: () => c('own_chain'),

  // Profiles and presence
  /** @param {string} id @param {boolean} [refresh] */
  profile: (id, refresh = false) => c('profile', { id, refresh }),
  /** @param {string} id */
  avatar: (id) => c('avatar', { id }),
  /** @param {{ name: string, bio: string, links: string[], avatar?: any, public_invite: boolean }} profile avatar: 'keep', 'remove' or { mime, data } */
  publish_profile: ({ name, bio, links, avatar, public_invite }) =>
    c('publish_profile', { name, bio, links, avatar, public_invite }),
  my_presence: () => c('my_presence'),
  /** @param {string} state @param {string} status @param {boolean} [auto] */
  set_presence: (state, status, auto = false) => c('set_presence', { state, status, auto }),

  // Calls and audio
  call_view: () => c('call_view'),
  /** @param {ChatId} chat */
  call_start: (chat) => c('call_start', { chat }),
  /** @param {ChatId} chat */
  call_answer: (chat) => c('call_answer', { chat }),
  /** @param {ChatId} chat */
  call_join: (chat) => c('call_join', { chat }),
  /** @param {ChatId} chat */
  call_decline: (chat) => c('call_decline', { chat }),
  call_hangup: () => c('call_hangup'),
  /** @param {boolean} on */
  call_mute: (on) => c('call_mute', { on }),
  call_levels: () => c('call_levels'),
  /** @param {string} handle @param {number} gain */
  call_volume: (handle, gain) => c('call_volume', { handle, gain }),
  /** @param {boolean} [direct] */
  call_settings: (direct) => c('call_settings', direct === undefined ? {} : { direct }),
  audio_devices: () => c('audio_devices'),
  /** @param {string} input @param {string} output */
  audio_choose: (input, output) => c('audio_choose', { input, output }),
  /** @param {string} input */
  audio_meter: (input) => c('audio_meter', { input }),
  /** @param {string} output */
  audio_test: (output) => c('audio_test', { output }),

  // Diagnostics
  diagnostics: () => c('diagnostics'),
  /** @param {string} text */
  diag_note: (text) => c('diag_note', { text }),
};

// The stream client's own commands. `account` is left out while unknown, so
// the core never mistakes a missing account for a mismatching one.
const with_account = (args, account) => (account === undefined || account === null ? args : { ...args, account });

export const StreamCommands = {
  stream_info: () => c('stream_info'),
  /** @param {object[]} items @param {string | undefined} account */
  stream_items: (items, account) => c('stream_items', with_account({ items }, account)),
  /** @param {object} frame @param {string | undefined} account */
  presence_frame: (frame, account) => c('presence_frame', with_account({ frame }, account)),
  /** @param {boolean} open @param {string | undefined} account */
  stream_state: (open, account) => c('stream_state', with_account({ open }, account)),
  /** @param {string | undefined} account */
  resume_presence: (account) => c('resume_presence', with_account({}, account)),
  call_view: CommandApi.call_view,
  diag_note: CommandApi.diag_note,
};

export const AccountCommands = {
  accounts: () => c('accounts'),
  /** @param {number} index */
  switch_account: (index) => c('switch_account', { index }),
  add_account: () => c('add_account'),
  cancel_add_account: () => c('cancel_add_account'),
  /** @param {number} index */
  remove_account: (index) => c('remove_account', { index }),
  /** @param {number} index */
  account_avatar: (index) => c('account_avatar', { index }),
};

export const UpdateCommands = {
  update_check: () => c('update_check'),
  // Whether this start follows another version (the shell's record of it).
  version_start: () => c('version_start'),
  update_install: () => c('update_install'),
  restart: () => c('restart'),
};

export const TrayCommands = {
  keep_running: () => c('keep_running'),
  /** @param {boolean} on */
  set_keep_running: (on) => c('set_keep_running', { on }),
  /** @param {number} count */
  tray_unread: (count) => c('tray_unread', { count }),
  dnd: () => c('dnd'),
  /** @param {boolean} on */
  set_dnd: (on) => c('set_dnd', { on }),
};

export const NotifyCommands = {
  /** @param {string} title @param {string} body @param {string | null} [chat] @param {string | null} [account] @param {boolean} [silent] */
  notify_show: (title, body, chat = null, account = null, silent = false) =>
    c('notify_show', { title, body, chat, account, silent }),
  notify_take: () => c('notify_take'),
  /** @param {boolean} [request] */
  notify_permission: (request = false) => c('notify_permission', { request }),
};
