// The account switcher's state: the shell's list of profiles and their pictures.
import { AccountCommands } from '../../bridge/commands.js';
import { error_text } from '../../bridge/invoke.js';
import { stop_stream } from '../../bridge/stream.js';
import { page } from '../../shared/page.js';

export const Accounts = $state({
  list: [],
  pictures: {},
  confirm: null, // index whose removal is being confirmed
  error: '',
});

const valid_item = (v) => v && typeof v === 'object' && Number.isInteger(v.index);

export async function refresh_accounts() {
  let list;
  try {
    list = await AccountCommands.accounts();
  } catch {
    return;
  }
  if (!Array.isArray(list)) return;
  Accounts.list = list.filter(valid_item);
  for (const item of Accounts.list) {
    if (!item.me || Object.hasOwn(Accounts.pictures, item.index)) continue;
    Accounts.pictures[item.index] = null;
    AccountCommands.account_avatar(item.index).then(
      (url) => {
        if (Object.hasOwn(Accounts.pictures, item.index)) Accounts.pictures[item.index] = typeof url === 'string' ? url : null;
      },
      () => {},
    );
  }
}

// Switching and adding end the page; a failure leaves it running with the
// stream stopped and hands the text to `notify`.
export async function switch_to(index, notify) {
  stop_stream();
  try {
    await AccountCommands.switch_account(index);
  } catch (e) {
    notify(`Couldn't switch accounts: ${error_text(e)}`);
    return;
  }
  page.reload();
}

export async function add_account(notify) {
  stop_stream();
  try {
    await AccountCommands.add_account();
  } catch (e) {
    notify(`Couldn't add an account: ${error_text(e)}`);
    return;
  }
  page.reload();
}

export async function remove_account(index) {
  Accounts.error = '';
  try {
    await AccountCommands.remove_account(index);
  } catch (e) {
    Accounts.error = error_text(e);
    return;
  }
  Accounts.confirm = null;
  Accounts.pictures = {};
  await refresh_accounts();
}

export async function cancel_add() {
  try {
    await AccountCommands.cancel_add_account();
  } catch {
    return;
  }
  page.reload();
}

export function other_unread(list = Accounts.list) {
  return list.reduce((sum, item) => (item.active ? sum : sum + (Number.isFinite(item.unread) ? item.unread : 0)), 0);
}
