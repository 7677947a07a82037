// Named wrappers over invoke_command: one per command, each building the
// argument object the native side expects, with the keys in a fixed order.
import { invoke_command } from './invoke.js';

const c = (name, args) => invoke_command(name, args);

export const CommandApi = {
  // Account, onboarding and identity
  me: () => c('me'),
  register: (server, name, invite) => c('register', { server, name, invite }),
  import_profile: (path) => c('import_profile', { path }),
  begin_link: (server, handle) => c('begin_link', { server, handle }),
  pending_link: () => c('pending_link'),
  finish_link: () => c('finish_link'),
  confirm_link: (code) => c('confirm_link', { code }),
  cancel_link: () => c('cancel_link'),
  recover: (server, handle, words) => c('recover', { server, handle, words }),

  // Chats and messages
  chats: () => c('chats'),
  history_page: (chat, end = null, limit = 100) => c('history_page', { chat, end, limit }),
  mark_seen: (chat) => c('mark_seen', { chat }),
  mark_read: (chat) => c('mark_read', { chat }),
  drafts: () => c('drafts'),
  set_draft: (chat, text) => c('set_draft', { chat, text }),
  send: (chat, text, reply = null, preview = null) => c('send', { chat, text, reply, preview }),
  send_files: (chat, files, caption) => c('send_files', { chat, files, caption }),
  link_preview: (url) => c('link_preview', { url }),
  preview_image: (chat, msg, index) => c('preview_image', { chat, msg, index }),
  file_data: (chat, msg, index) => c('file_data', { chat, msg, index }),
  save_file: (chat, msg, index, name) => c('save_file', { chat, msg, index, name }),
  edit: (chat, target, text) => c('edit', { chat, target, text }),
  delete: (chat, target) => c('delete', { chat, target }),
  react: (chat, target, emoji, remove = false) => c('react', { chat, target, emoji, remove }),
  typing: (chat, on) => c('typing', { chat, on }),
  set_receipts: (chat, on) => c('set_receipts', { chat, on }),
  set_ask_receipts: (chat, on) => c('set_ask_receipts', { chat, on }),

  // Contacts
  add: (code) => c('add', { code: String(code).trim() }),
  create_invite: (uses = 1, is_public = false) => c('create_invite', { uses, public: is_public }),
  accept: (chat) => c('accept', { chat }),
  decline: (chat) => c('decline', { chat }),
  cancel_request: (chat) => c('cancel_request', { chat }),
  remove_contact: (chat) => c('remove_contact', { chat }),
  block: (chat) => c('block', { chat }),
  unblock: (chat) => c('unblock', { chat }),
  set_nickname: (chat, name) => c('set_nickname', { chat, name }),
  restart_chat: (chat) => c('restart_chat', { chat }),
  report: (chat, msgs, reason, forward, block, who = null) =>
    c('report', { chat, msgs, reason, forward, block, who }),

  // Verification
  start_verify: (chat) => c('start_verify', { chat }),
  verify_status: (chat) => c('verify_status', { chat }),
  // (chat, code, matches), or (chat, matches) when no code was compared.
  confirm_verify: (chat, code, matches) =>
    typeof code === 'boolean' && matches === undefined
      ? c('confirm_verify', { chat, matches: code })
      : c('confirm_verify', { chat, code, matches }),
  cancel_verify: (chat) => c('cancel_verify', { chat }),
  verify_qr: () => c('verify_qr'),
  verify_scanned: (chat, scanned) => c('verify_scanned', { chat, scanned }),

  // Devices
  start_approval: (code, name, scanned = false) => c('start_approval', { code, name, scanned }),
  finish_approval: () => c('finish_approval'),
  cancel_approval: () => c('cancel_approval'),
  remove_device: (key) => c('remove_device', { key }),
  devices: () => c('devices'),

  // Groups
  create_group: (name, members) => c('create_group', { name, members }),
  group_members: (chat) => c('group_members', { chat }),
  group_add: (chat, who) => c('group_add', { chat, who }),
  group_answer: (chat, request, approve) => c('group_answer', { chat, request, approve }),
  group_remove: (chat, who) => c('group_remove', { chat, who }),
  group_admin: (chat, who, on) => c('group_admin', { chat, who, on }),
  group_leave: (chat) => c('group_leave', { chat }),
  group_meta: (chat, name, topic) => c('group_meta', { chat, name, topic }),
  group_move_hub: (chat) => c('group_move_hub', { chat }),
  group_picture: (chat, picture = null) => c('group_picture', { chat, picture }),
  group_recreate: (chat) => c('group_recreate', { chat }),
  group_switch: (chat) => c('group_switch', { chat }),
  group_keep: (chat) => c('group_keep', { chat }),

  // Account settings, backup, moving
  account: () => c('account'),
  set_settings: (settings) => c('set_settings', { settings }),
  suggest_passphrase: () => c('suggest_passphrase'),
  passphrase_strength: (passphrase) => c('passphrase_strength', { passphrase }),
  enable_backup: (passphrase) => c('enable_backup', { passphrase }),
  change_backup_passphrase: (passphrase) => c('change_backup_passphrase', { passphrase }),
  disable_backup: () => c('disable_backup'),
  backup_now: () => c('backup_now'),
  restore_backup: (passphrase) => c('restore_backup', { passphrase }),
  protect_account_key: (words) => c('protect_account_key', { words }),
  move_to: (server, name, invite) => c('move_to', { server, name, invite }),
  resign_summary: () => c('resign_summary'),
  resign: (words) => c('resign', { words }),
  handle_records: (handle) => c('handle_records', { handle }),
  check_handle: (handle) => c('check_handle', { handle }),
  set_handle: (handle) => c('set_handle', { handle }),
  own_chain: () => c('own_chain'),

  // Profiles and presence
  profile: (id, refresh = false) => c('profile', { id, refresh }),
  avatar: (id) => c('avatar', { id }),
  publish_profile: (profile) => c('publish_profile', profile),
  my_presence: () => c('my_presence'),
  set_presence: (state, status, auto = false) => c('set_presence', { state, status, auto }),

  // Calls and audio
  call_view: () => c('call_view'),
  call_start: (chat) => c('call_start', { chat }),
  call_answer: (chat) => c('call_answer', { chat }),
  call_join: (chat) => c('call_join', { chat }),
  call_decline: (chat) => c('call_decline', { chat }),
  call_hangup: () => c('call_hangup'),
  call_mute: (on) => c('call_mute', { on }),
  call_levels: () => c('call_levels'),
  call_volume: (handle, gain) => c('call_volume', { handle, gain }),
  call_settings: (direct) => c('call_settings', direct === undefined ? {} : { direct }),
  audio_devices: () => c('audio_devices'),
  audio_choose: (input, output) => c('audio_choose', { input, output }),
  audio_meter: (input) => c('audio_meter', { input }),
  audio_test: (output) => c('audio_test', { output }),

  // Diagnostics
  diagnostics: () => c('diagnostics'),
  diag_note: (text) => c('diag_note', { text }),
};

// The stream client's own commands. `account` is left out while unknown, so
// the core never mistakes a missing account for a mismatching one.
const with_account = (args, account) => (account === undefined || account === null ? args : { ...args, account });

export const StreamCommands = {
  stream_info: () => c('stream_info'),
  stream_items: (items, account) => c('stream_items', with_account({ items }, account)),
  presence_frame: (frame, account) => c('presence_frame', with_account({ frame }, account)),
  stream_state: (open, account) => c('stream_state', with_account({ open }, account)),
  resume_presence: (account) => c('resume_presence', with_account({}, account)),
  call_view: CommandApi.call_view,
  diag_note: CommandApi.diag_note,
};

export const AccountCommands = {
  accounts: () => c('accounts'),
  switch_account: (index) => c('switch_account', { index }),
  add_account: () => c('add_account'),
  cancel_add_account: () => c('cancel_add_account'),
  remove_account: (index) => c('remove_account', { index }),
  account_avatar: (index) => c('account_avatar', { index }),
};

export const UpdateCommands = {
  update_check: () => c('update_check'),
  update_install: () => c('update_install'),
  restart: () => c('restart'),
};

export const TrayCommands = {
  keep_running: () => c('keep_running'),
  set_keep_running: (on) => c('set_keep_running', { on }),
  tray_unread: (count) => c('tray_unread', { count }),
  dnd: () => c('dnd'),
  set_dnd: (on) => c('set_dnd', { on }),
};

export const NotifyCommands = {
  notify_show: (title, body, chat = null, account = null, silent = false) =>
    c('notify_show', { title, body, chat, account, silent }),
  notify_take: () => c('notify_take'),
  notify_permission: (request = false) => c('notify_permission', { request }),
};
