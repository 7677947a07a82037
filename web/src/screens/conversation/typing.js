// The typing signal a composer sends: "on" at most once a second while text
// is typed, "off" 7 s after the last keystroke, on leaving the field or sending.
export const TYPING_EVERY = 1000;
export const TYPING_OFF_AFTER = 7000;

export function create_typing_signal({ send, now = () => Date.now(), timers = globalThis }) {
  let sent_at = 0;
  let timer = null;
  const quiet = (p) => Promise.resolve(p).catch(() => {});

  function off() {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
    if (sent_at !== 0) {
      sent_at = 0;
      quiet(send(false));
    }
  }

  return {
    input(text) {
      const t = now();
      if (t - sent_at > TYPING_EVERY && String(text ?? '').trim() !== '') {
        sent_at = t;
        quiet(send(true));
      }
      if (timer !== null) timers.clearTimeout(timer);
      timer = timers.setTimeout(off, TYPING_OFF_AFTER);
    },
    off,
  };
}
