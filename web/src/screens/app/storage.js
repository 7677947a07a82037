// What the screens say about a profile the shell couldn't protect or open.

export const UNENCRYPTED_ACCOUNT =
  "No keychain is available to Lorvane, so this account's keys and messages are stored unencrypted on this computer.";

export const UNENCRYPTED_SETUP =
  'No keychain is available to Lorvane, so an account you set up here is stored unencrypted on this computer.';

export const LOCKED_TITLE = 'This account is locked';

export const LOCKED_TEXT =
  "The keychain doesn't give Lorvane the key of the account stored here, so it can't be opened. " +
  'Unlock or start your keychain, then restart Lorvane. Setting up another account here would replace it, so Lorvane offers none.';
