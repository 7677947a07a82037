import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import {
  AccountCommands,
  CommandApi,
  NotifyCommands,
  StreamCommands,
  TrayCommands,
  UpdateCommands,
} from '../../src/bridge/commands.js';

let calls;
beforeEach(() => {
  calls = [];
  globalThis.__LORVANE__ = {
    invoke: (cmd, args) => {
      calls.push([cmd, args]);
      return Promise.resolve(null);
    },
    listen: () => Promise.resolve(() => {}),
  };
});
afterEach(() => {
  delete globalThis.__LORVANE__;
});

// [wrapper call, command name, argument object the native side receives]
const CORE = [
  [() => CommandApi.me(), 'me', {}],
  [() => CommandApi.register('https://a.example', 'kat', ''), 'register', { server: 'https://a.example', name: 'kat', invite: '' }],
  [() => CommandApi.import_profile('~/.lorvane/'), 'import_profile', { path: '~/.lorvane/' }],
  [() => CommandApi.begin_link('https://a', 'kat.a'), 'begin_link', { server: 'https://a', handle: 'kat.a' }],
  [() => CommandApi.pending_link(), 'pending_link', {}],
  [() => CommandApi.finish_link(), 'finish_link', {}],
  [() => CommandApi.confirm_link('ABCD-1234'), 'confirm_link', { code: 'ABCD-1234' }],
  [() => CommandApi.cancel_link(), 'cancel_link', {}],
  [() => CommandApi.recover('https://a', 'kat.a', 'w1 w2'), 'recover', { server: 'https://a', handle: 'kat.a', words: 'w1 w2' }],
  [() => CommandApi.chats(), 'chats', {}],
  [() => CommandApi.history_page('c1'), 'history_page', { chat: 'c1', end: null, limit: 100 }],
  [() => CommandApi.history_page('c1', 40), 'history_page', { chat: 'c1', end: 40, limit: 100 }],
  [() => CommandApi.mark_seen('c1'), 'mark_seen', { chat: 'c1' }],
  [() => CommandApi.mark_read('c1'), 'mark_read', { chat: 'c1' }],
  [() => CommandApi.drafts(), 'drafts', {}],
  [() => CommandApi.set_draft('c1', 'hi'), 'set_draft', { chat: 'c1', text: 'hi' }],
  [() => CommandApi.send('c1', 'hi'), 'send', { chat: 'c1', text: 'hi', reply: null, preview: null }],
  [() => CommandApi.send('c1', 'hi', 'm1', { url: 'u' }), 'send', { chat: 'c1', text: 'hi', reply: 'm1', preview: { url: 'u' } }],
  [() => CommandApi.send_files('c1', [{ name: 'a', mime: 'b', upload: 'up1' }], 'cap'), 'send_files', { chat: 'c1', files: [{ name: 'a', mime: 'b', upload: 'up1' }], caption: 'cap', job: null }],
  [() => CommandApi.send_files('c1', [], '', 'send-1'), 'send_files', { chat: 'c1', files: [], caption: '', job: 'send-1' }],
  [() => CommandApi.upload_begin(30), 'upload_begin', { size: 30 }],
  [() => CommandApi.upload_chunk('up1', 0, 'AAAA'), 'upload_chunk', { upload: 'up1', offset: 0, data: 'AAAA' }],
  [() => CommandApi.upload_cancel('up1'), 'upload_cancel', { upload: 'up1' }],
  [() => CommandApi.cancel_job('send-1'), 'cancel_job', { job: 'send-1' }],
  [() => CommandApi.link_preview('https://x'), 'link_preview', { url: 'https://x' }],
  [() => CommandApi.preview_image('c1', 'm1', 0), 'preview_image', { chat: 'c1', msg: 'm1', index: 0 }],
  [() => CommandApi.file_open('c1', 'm1', 2), 'file_open', { chat: 'c1', msg: 'm1', index: 2 }],
  [() => CommandApi.file_slice('down1', 65536, 65536), 'file_slice', { download: 'down1', offset: 65536, length: 65536 }],
  [() => CommandApi.file_close('down1'), 'file_close', { download: 'down1' }],
  [() => CommandApi.save_file('c1', 'm1', 1, 'a.txt'), 'save_file', { chat: 'c1', msg: 'm1', index: 1, name: 'a.txt', job: null }],
  [() => CommandApi.edit('c1', 'm1', 'new'), 'edit', { chat: 'c1', target: 'm1', text: 'new' }],
  [() => CommandApi.delete('c1', 'm1'), 'delete', { chat: 'c1', target: 'm1' }],
  [() => CommandApi.react('c1', 'm1', '👍'), 'react', { chat: 'c1', target: 'm1', emoji: '👍', remove: false }],
  [() => CommandApi.react('c1', 'm1', '👍', true), 'react', { chat: 'c1', target: 'm1', emoji: '👍', remove: true }],
  [() => CommandApi.typing('c1', true), 'typing', { chat: 'c1', on: true }],
  [() => CommandApi.set_receipts('c1', false), 'set_receipts', { chat: 'c1', on: false }],
  [() => CommandApi.set_ask_receipts('c1', true), 'set_ask_receipts', { chat: 'c1', on: true }],
  [() => CommandApi.add('  @kat.a::x1  '), 'add', { code: '@kat.a::x1' }],
  [() => CommandApi.create_invite(), 'create_invite', { uses: 1, public: false }],
  [() => CommandApi.accept('c1'), 'accept', { chat: 'c1' }],
  [() => CommandApi.decline('c1'), 'decline', { chat: 'c1' }],
  [() => CommandApi.cancel_request('c1'), 'cancel_request', { chat: 'c1' }],
  [() => CommandApi.remove_contact('c1'), 'remove_contact', { chat: 'c1' }],
  [() => CommandApi.block('c1'), 'block', { chat: 'c1' }],
  [() => CommandApi.unblock('c1'), 'unblock', { chat: 'c1' }],
  [() => CommandApi.set_nickname('c1', 'Kat'), 'set_nickname', { chat: 'c1', name: 'Kat' }],
  [() => CommandApi.restart_chat('c1'), 'restart_chat', { chat: 'c1' }],
  [() => CommandApi.report('c1', ['m1'], 'spam', false, true), 'report', { chat: 'c1', msgs: ['m1'], reason: 'spam', forward: false, block: true, who: null }],
  [() => CommandApi.start_verify('c1'), 'start_verify', { chat: 'c1' }],
  [() => CommandApi.verify_status('c1'), 'verify_status', { chat: 'c1' }],
  [() => CommandApi.confirm_verify('c1', '12-34', true), 'confirm_verify', { chat: 'c1', code: '12-34', matches: true }],
  [() => CommandApi.confirm_verify('c1', false), 'confirm_verify', { chat: 'c1', matches: false }],
  [() => CommandApi.cancel_verify('c1'), 'cancel_verify', { chat: 'c1' }],
  [() => CommandApi.verify_qr(), 'verify_qr', {}],
  [() => CommandApi.verify_scanned('c1', 'gv:x'), 'verify_scanned', { chat: 'c1', scanned: 'gv:x' }],
  [() => CommandApi.start_approval('lnk', 'Laptop'), 'start_approval', { code: 'lnk', name: 'Laptop', scanned: false }],
  [() => CommandApi.finish_approval(), 'finish_approval', {}],
  [() => CommandApi.cancel_approval(), 'cancel_approval', {}],
  [() => CommandApi.remove_device('ab01'), 'remove_device', { key: 'ab01' }],
  [() => CommandApi.devices(), 'devices', {}],
  [() => CommandApi.create_group('G', ['gv:a']), 'create_group', { name: 'G', members: ['gv:a'] }],
  [() => CommandApi.group_members('c1'), 'group_members', { chat: 'c1' }],
  [() => CommandApi.group_add('c1', 'gv:a'), 'group_add', { chat: 'c1', who: 'gv:a' }],
  [() => CommandApi.group_answer('c1', 'r1', true), 'group_answer', { chat: 'c1', request: 'r1', approve: true }],
  [() => CommandApi.group_remove('c1', 'gv:a'), 'group_remove', { chat: 'c1', who: 'gv:a' }],
  [() => CommandApi.group_admin('c1', 'gv:a', true), 'group_admin', { chat: 'c1', who: 'gv:a', on: true }],
  [() => CommandApi.group_leave('c1'), 'group_leave', { chat: 'c1' }],
  [() => CommandApi.group_meta('c1', 'N', 'T'), 'group_meta', { chat: 'c1', name: 'N', topic: 'T' }],
  [() => CommandApi.group_move_hub('c1'), 'group_move_hub', { chat: 'c1' }],
  [() => CommandApi.group_picture('c1', null), 'group_picture', { chat: 'c1', picture: null }],
  [() => CommandApi.group_recreate('c1'), 'group_recreate', { chat: 'c1' }],
  [() => CommandApi.group_switch('c1'), 'group_switch', { chat: 'c1' }],
  [() => CommandApi.group_keep('c1'), 'group_keep', { chat: 'c1' }],
  [() => CommandApi.account(), 'account', {}],
  [() => CommandApi.set_settings({ a: 1 }), 'set_settings', { settings: { a: 1 } }],
  [() => CommandApi.suggest_passphrase(), 'suggest_passphrase', {}],
  [() => CommandApi.passphrase_strength('p'), 'passphrase_strength', { passphrase: 'p' }],
  [() => CommandApi.enable_backup('p'), 'enable_backup', { passphrase: 'p' }],
  [() => CommandApi.change_backup_passphrase('p'), 'change_backup_passphrase', { passphrase: 'p' }],
  [() => CommandApi.disable_backup(), 'disable_backup', {}],
  [() => CommandApi.backup_now(), 'backup_now', {}],
  [() => CommandApi.restore_backup('p'), 'restore_backup', { passphrase: 'p', job: null }],
  [() => CommandApi.restore_backup('p', 'restore-1'), 'restore_backup', { passphrase: 'p', job: 'restore-1' }],
  [() => CommandApi.protect_account_key('w'), 'protect_account_key', { words: 'w' }],
  [() => CommandApi.move_to('https://b', 'kat', ''), 'move_to', { server: 'https://b', name: 'kat', invite: '' }],
  [() => CommandApi.resign_summary(), 'resign_summary', {}],
  [() => CommandApi.resign('w'), 'resign', { words: 'w' }],
  [() => CommandApi.handle_records('kat.example'), 'handle_records', { handle: 'kat.example' }],
  [() => CommandApi.check_handle('kat.example'), 'check_handle', { handle: 'kat.example' }],
  [() => CommandApi.set_handle('kat.example'), 'set_handle', { handle: 'kat.example' }],
  [() => CommandApi.own_chain(), 'own_chain', {}],
  [() => CommandApi.profile('me'), 'profile', { id: 'me', refresh: false }],
  [() => CommandApi.profile('gv:a', true), 'profile', { id: 'gv:a', refresh: true }],
  [() => CommandApi.avatar('gv:a'), 'avatar', { id: 'gv:a' }],
  [() => CommandApi.publish_profile({ name: 'K', bio: '', links: [], avatar: 'keep', public_invite: true }), 'publish_profile', { name: 'K', bio: '', links: [], avatar: 'keep', public_invite: true }],
  [() => CommandApi.my_presence(), 'my_presence', {}],
  [() => CommandApi.set_presence('away', ''), 'set_presence', { state: 'away', status: '', auto: false }],
  [() => CommandApi.call_view(), 'call_view', {}],
  [() => CommandApi.call_start('c1'), 'call_start', { chat: 'c1' }],
  [() => CommandApi.call_answer('c1'), 'call_answer', { chat: 'c1' }],
  [() => CommandApi.call_join('c1'), 'call_join', { chat: 'c1' }],
  [() => CommandApi.call_decline('c1'), 'call_decline', { chat: 'c1' }],
  [() => CommandApi.call_hangup(), 'call_hangup', {}],
  [() => CommandApi.call_mute(true), 'call_mute', { on: true }],
  [() => CommandApi.call_levels(), 'call_levels', {}],
  [() => CommandApi.call_volume('kat.a', 1.5), 'call_volume', { handle: 'kat.a', gain: 1.5 }],
  [() => CommandApi.call_settings(), 'call_settings', {}],
  [() => CommandApi.call_settings(false), 'call_settings', { direct: false }],
  [() => CommandApi.audio_devices(), 'audio_devices', {}],
  [() => CommandApi.audio_choose('in', 'out'), 'audio_choose', { input: 'in', output: 'out' }],
  [() => CommandApi.audio_meter('in'), 'audio_meter', { input: 'in' }],
  [() => CommandApi.audio_test('out'), 'audio_test', { output: 'out' }],
  [() => CommandApi.diagnostics(), 'diagnostics', {}],
  [() => CommandApi.diag_note('x'), 'diag_note', { text: 'x' }],
  [() => StreamCommands.stream_info(), 'stream_info', {}],
  [() => StreamCommands.stream_items([{ cursor: '1' }], 'gv:me'), 'stream_items', { items: [{ cursor: '1' }], account: 'gv:me' }],
  [() => StreamCommands.stream_items([{ cursor: '1' }], undefined), 'stream_items', { items: [{ cursor: '1' }] }],
  [() => StreamCommands.presence_frame({ t: 'presence' }, 'gv:me'), 'presence_frame', { frame: { t: 'presence' }, account: 'gv:me' }],
  [() => StreamCommands.stream_state(true, 'gv:me'), 'stream_state', { open: true, account: 'gv:me' }],
  [() => StreamCommands.resume_presence('gv:me'), 'resume_presence', { account: 'gv:me' }],
  [() => AccountCommands.accounts(), 'accounts', {}],
  [() => AccountCommands.switch_account(2), 'switch_account', { index: 2 }],
  [() => AccountCommands.add_account(), 'add_account', {}],
  [() => AccountCommands.cancel_add_account(), 'cancel_add_account', {}],
  [() => AccountCommands.remove_account(1), 'remove_account', { index: 1 }],
  [() => AccountCommands.account_avatar(0), 'account_avatar', { index: 0 }],
  [() => UpdateCommands.update_check(), 'update_check', {}],
  [() => UpdateCommands.version_start(), 'version_start', {}],
  [() => UpdateCommands.update_install(), 'update_install', {}],
  [() => UpdateCommands.restart(), 'restart', {}],
];

// Direct shell commands: invoked as themselves, no object when there are no arguments.
const DIRECT = [
  [() => TrayCommands.keep_running(), 'keep_running', undefined],
  [() => TrayCommands.set_keep_running(true), 'set_keep_running', { on: true }],
  [() => TrayCommands.tray_unread(3), 'tray_unread', { count: 3 }],
  [() => TrayCommands.dnd(), 'dnd', undefined],
  [() => TrayCommands.set_dnd(false), 'set_dnd', { on: false }],
  [() => NotifyCommands.notify_show('T', 'B'), 'notify_show', { title: 'T', body: 'B', chat: null, account: null, silent: false }],
  [() => NotifyCommands.notify_show('T', 'B', 'c1', 'gv:a', true), 'notify_show', { title: 'T', body: 'B', chat: 'c1', account: 'gv:a', silent: true }],
  [() => NotifyCommands.notify_take(), 'notify_take', undefined],
  [() => NotifyCommands.notify_permission(), 'notify_permission', { request: false }],
];

describe('command wrappers', () => {
  test.each(CORE.map(([run, name, args]) => [name, run, args]))('%s travels inside call', async (name, run, args) => {
    await run();
    expect(calls).toHaveLength(1);
    const [cmd, outer] = calls[0];
    expect(cmd).toBe('call');
    expect(Object.keys(outer)).toEqual(['cmd', 'args']);
    expect(outer.cmd).toBe(name);
    expect(outer.args).toEqual(args);
    // Key order is part of the contract: compare it too.
    expect(Object.keys(outer.args)).toEqual(Object.keys(args));
  });

  test.each(DIRECT.map(([run, name, args]) => [name, run, args]))('%s is a direct shell command', async (name, run, args) => {
    await run();
    expect(calls).toEqual([[name, args]]);
    if (args) expect(Object.keys(calls[0][1])).toEqual(Object.keys(args));
  });

  test('a failure rejects with the native side\'s text', async () => {
    globalThis.__LORVANE__.invoke = () => Promise.reject('not signed in');
    await expect(CommandApi.chats()).rejects.toBe('not signed in');
  });

  test('a failure of a known kind rejects with its text and its facts', async () => {
    globalThis.__LORVANE__.invoke = () => Promise.reject(Object.freeze({ kind: 'api', status: 409, code: 'handle-taken', message: '409 handle-taken: taken' }));
    const e = await CommandApi.set_handle('kat').catch((x) => x);
    expect([e.message, e.kind, e.facts]).toEqual(['409 handle-taken: taken', 'api', { kind: 'api', status: 409, code: 'handle-taken' }]);
  });

  test('without a bridge every command rejects instead of throwing', async () => {
    delete globalThis.__LORVANE__;
    const p = CommandApi.me();
    await expect(p).rejects.toBe('the native bridge is missing');
  });
});
