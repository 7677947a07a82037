// The page's copy of the shell's do-not-disturb switch.
import { TrayCommands } from '../bridge/commands.js';
import { listen_dnd } from '../bridge/invoke.js';

export const DndMirror = $state({ on: false });
let asked = false;

export function dnd_first_use() {
  if (asked) return;
  asked = true;
  TrayCommands.dnd().then(
    (on) => {
      DndMirror.on = on === true;
    },
    () => {},
  );
  listen_dnd((on) => {
    DndMirror.on = on;
  }).catch(() => {});
}

export function dnd_set(on) {
  DndMirror.on = on === true;
  TrayCommands.set_dnd(on === true).catch(() => {});
}
