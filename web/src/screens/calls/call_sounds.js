// The call sounds: bell tones, the ringing melodies, the ringback and the
// mute blips, drawn with oscillators and gain envelopes on one audio context
// of the page. The context is made at first need and resumed whenever it is
// suspended; the page's first pointer or key press does that too, since a
// context made or resumed without one stays silent.

export const RING_MELODY = [
  [659.25, 0],
  [783.99, 0.14],
  [1046.5, 0.28],
  [783.99, 0.5],
  [1046.5, 0.64],
];
export const RING_EVERY = 2400;
export const SOFT_RING_EVERY = 6000;
export const RINGBACK_EVERY = 3000;
// Ringing and ringback start 20 ms after they are scheduled, mute sounds 10 ms.
const RING_LEAD = 0.02;
const BLIP_LEAD = 0.01;

/** Three sine partials at f, 2f and 4f, each rising in 8 ms and falling to 0.0001 by t + d / k. */
export function play_bell_tone(ctx, f, t, g = 0.12, d = 0.6) {
  for (const [k, peak] of [
    [1, g],
    [2, 0.18 * g],
    [4, 0.05 * g],
  ]) {
    const osc = ctx.createOscillator();
    const env = ctx.createGain();
    osc.type = 'sine';
    osc.frequency.setValueAtTime(f * k, t);
    env.gain.setValueAtTime(0, t);
    env.gain.linearRampToValueAtTime(peak, t + 0.008);
    env.gain.exponentialRampToValueAtTime(0.0001, t + d / k);
    osc.connect(env);
    env.connect(ctx.destination);
    osc.start(t);
    osc.stop(t + d + 0.05);
  }
}

export function play_ring_melody(ctx, t) {
  for (const [f, at] of RING_MELODY) play_bell_tone(ctx, f, t + at);
}

/** The ring heard while another call goes on. */
export const play_soft_ring = (ctx, t) => play_bell_tone(ctx, 783.99, t, 0.06, 0.5);

/** Two bursts 0.6 s apart of 400 Hz and 450 Hz under one envelope. */
export function play_ringback(ctx, t) {
  for (const s of [t, t + 0.6]) {
    const env = ctx.createGain();
    env.gain.setValueAtTime(0, s);
    env.gain.linearRampToValueAtTime(0.05, s + 0.03);
    env.gain.setValueAtTime(0.05, s + 0.37);
    env.gain.linearRampToValueAtTime(0, s + 0.4);
    env.connect(ctx.destination);
    for (const f of [400, 450]) {
      const osc = ctx.createOscillator();
      osc.type = 'sine';
      osc.frequency.setValueAtTime(f, s);
      osc.connect(env);
      osc.start(s);
      osc.stop(s + 0.42);
    }
  }
}

/** Falling for muting, rising for unmuting; two tones 80 ms apart. */
export function play_mute_blip(ctx, t, muting, gain) {
  const [first, second] = muting ? [880, 587.33] : [587.33, 880];
  play_bell_tone(ctx, first, t, gain, 0.25);
  play_bell_tone(ctx, second, t + 0.08, gain, 0.3);
}

/**
 * The page's sound player. `make_context` builds the audio context (the
 * browser's by default); `timers` carries setInterval and clearInterval.
 * Loops are started and stopped by name, so a new one replaces the old.
 */
export function create_sound_player({ make_context = default_context, timers = globalThis } = {}) {
  let ctx = null;
  const loops = new Map();

  function context() {
    if (!ctx) {
      try {
        ctx = make_context();
      } catch {
        ctx = null;
      }
    }
    if (ctx && ctx.state === 'suspended') ctx.resume?.().catch?.(() => {});
    return ctx;
  }

  function at_once(lead, play) {
    const c = context();
    if (c) play(c, c.currentTime + lead);
  }

  function loop(name, every, play) {
    stop(name);
    at_once(RING_LEAD, play);
    loops.set(name, timers.setInterval(() => at_once(RING_LEAD, play), every));
  }

  function stop(name) {
    if (loops.has(name)) timers.clearInterval(loops.get(name));
    loops.delete(name);
  }

  return {
    /** Made or resumed by a user's press, so that later sounds may play. */
    unlock: () => void context(),
    /** Ringing: the melody, or while a call goes on the soft tone. */
    ring: (soft) => (soft ? loop('ring', SOFT_RING_EVERY, play_soft_ring) : loop('ring', RING_EVERY, play_ring_melody)),
    stop_ring: () => stop('ring'),
    ringback: () => loop('ringback', RINGBACK_EVERY, play_ringback),
    stop_ringback: () => stop('ringback'),
    mute_blip: (muting, gain) => at_once(BLIP_LEAD, (c, t) => play_mute_blip(c, t, muting, gain)),
    playing: (name) => loops.has(name),
    stop_all() {
      for (const name of [...loops.keys()]) stop(name);
    },
  };
}

function default_context() {
  const Ctx = globalThis.AudioContext ?? globalThis.webkitAudioContext;
  return Ctx ? new Ctx() : null;
}

/** The page's one player. */
export const CallSounds = create_sound_player();
