// Parts of a screen that its first frame doesn't show come in chunks of their
// own, loaded once that frame is on screen (or at once, when asked for
// sooner), so the frame waits neither for their code nor for their mount.

/** Runs `fn` after the next frame is drawn: a timer set in an animation frame fires after its paint. */
export function after_paint(fn) {
  requestAnimationFrame(() => setTimeout(fn, 0));
}

/** A component loaded on first `load()`; `component` is null until it is. */
export class LazyComponent {
  component = $state.raw(null);
  #loader;
  #loading = null;

  /** @param {() => Promise<{ default: any }>} loader */
  constructor(loader) {
    this.#loader = loader;
  }

  load() {
    this.#loading ??= this.#loader().then(
      (m) => {
        this.component = m.default;
      },
      (e) => {
        // a later ask tries again
        this.#loading = null;
        console.warn('lorvane: a part of the page failed to load:', e);
      },
    );
    return this.#loading;
  }
}
