// Ends the page: the shell has a new active profile and every screen starts fresh.
export const page = {
  reload: () => globalThis.location.reload(),
};
