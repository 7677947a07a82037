import { describe, expect, test } from 'vitest';
import { can_scan, create_qr_scanner } from '../../src/shared/qr_scan.js';

// A web view with a camera whose tracks count their stops and a detector that
// answers `looks` in turn (a look that is an Error throws it).
function camera_env(looks, { refuse = false, play_fails = false } = {}) {
  const env = {
    stops: 0,
    asked: null,
    formats: null,
    looks_taken: 0,
    setTimeout: (f) => setTimeout(f, 0),
    navigator: {
      mediaDevices: {
        async getUserMedia(constraints) {
          env.asked = constraints;
          if (refuse) throw new Error('Permission denied');
          return { getTracks: () => [{ stop: () => (env.stops += 1) }, { stop: () => (env.stops += 1) }] };
        },
      },
    },
    BarcodeDetector: class {
      constructor(options) {
        env.formats = options.formats;
      }
      async detect() {
        env.looks_taken += 1;
        const look = looks.shift() ?? [];
        if (look instanceof Error) throw look;
        return look;
      }
    },
  };
  env.video = {
    srcObject: null,
    play: async () => {
      if (play_fails) throw new Error('no playback');
    },
  };
  return env;
}

const link = (t) => t.startsWith('link-');
const code = (rawValue) => ({ rawValue });

describe('the QR scanner', () => {
  test('offered only with a detector and camera access', () => {
    expect(can_scan(camera_env([]))).toBe(true);
    expect(can_scan({ ...camera_env([]), BarcodeDetector: undefined })).toBe(false);
    expect(can_scan({ ...camera_env([]), navigator: {} })).toBe(false);
    expect(can_scan({})).toBe(false);
  });

  test.each([
    ['the first accepted code, after others', [[], [code('gv:x')], [code('hello'), code('link-1')]], {}, 'link-1', 3],
    ['a failed look counts as nothing', [new Error('busy'), [code('link-2')]], {}, 'link-2', 2],
    ['a failed look ends it when asked to', [new Error('busy'), [code('link-2')]], { failed_look_stops: true }, Error, 1],
    ['junk from the detector is skipped', [null, [null, { rawValue: 7 }], [code('link-3')]], {}, 'link-3', 3],
  ])('%s', async (_name, looks, options, want, taken) => {
    const env = camera_env(looks);
    const scanner = create_qr_scanner({ accept: link, env, ...options });
    const run = scanner.scan(async () => env.video);
    if (want === Error) await expect(run).rejects.toThrow('busy');
    else expect(await run).toBe(want);
    expect(env.looks_taken).toBe(taken);
    expect(env.asked).toEqual({ video: { facingMode: 'environment' } });
    expect(env.formats).toEqual(['qr_code']);
    expect(env.stops).toBe(2); // the camera is off once the scan settled
  });

  test.each([
    ['refused', { refuse: true }, 'Permission denied', 0],
    ['not playing', { play_fails: true }, 'no playback', 2],
  ])('a camera %s rejects, left off', async (_name, how, message, stops) => {
    const env = camera_env([], how);
    const scanner = create_qr_scanner({ accept: link, env });
    await expect(scanner.scan(async () => env.video)).rejects.toThrow(message);
    expect(env.stops).toBe(stops);
  });

  test('stop ends a running scan with null and turns the camera off; a new scan starts afresh', async () => {
    const env = camera_env([]);
    const scanner = create_qr_scanner({ accept: link, env });
    const run = scanner.scan(async () => env.video);
    while (env.looks_taken < 3) await new Promise((r) => setTimeout(r, 0));
    scanner.stop();
    expect(await run).toBeNull();
    expect(env.stops).toBe(2);
    const taken = env.looks_taken;
    await new Promise((r) => setTimeout(r, 5));
    expect(env.looks_taken).toBe(taken); // no look after the stop

    env.looks_taken = 0;
    const again = scanner.scan(async () => env.video);
    while (env.looks_taken < 1) await new Promise((r) => setTimeout(r, 0));
    // The second scan is stopped the same way: its own camera goes off too.
    scanner.stop();
    expect(await again).toBeNull();
    expect(env.stops).toBe(4);
  });

  test('stopped before the camera opened: its tracks are stopped at once', async () => {
    const env = camera_env([[code('link-9')]]);
    const scanner = create_qr_scanner({ accept: link, env });
    let shown = false;
    const run = scanner.scan(async () => {
      shown = true;
      return env.video;
    });
    scanner.stop();
    expect(await run).toBeNull();
    expect(shown).toBe(false);
    expect(env.stops).toBe(2);
    expect(env.looks_taken).toBe(0);
  });
});
