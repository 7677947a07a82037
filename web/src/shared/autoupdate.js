// Quiet update checks while the preference asks for them; `check` is the
// page's update flow's quiet check, so a found update reaches the banner.

export const FIRST_CHECK_MS = 10000;
export const CHECK_EVERY_MS = 21600000;

export function schedule_update_checks(check, timers = globalThis) {
  const run = () => {
    Promise.resolve()
      .then(check)
      .catch(() => {});
  };
  let every = null;
  const first = timers.setTimeout(() => {
    run();
    every = timers.setInterval(run, CHECK_EVERY_MS);
  }, FIRST_CHECK_MS);
  return () => {
    timers.clearTimeout(first);
    if (every !== null) timers.clearInterval(every);
  };
}
