// Reading a QR code from the camera, where the web view offers a camera and a
// barcode detector (WebKitGTK offers neither: there the scan buttons don't
// exist and codes are pasted).

export const SCAN_PAUSE_MS = 250;

/** Whether this web view can scan at all. */
export function can_scan(env = globalThis) {
  return typeof env.BarcodeDetector === 'function' && !!env.navigator?.mediaDevices?.getUserMedia;
}

/**
 * One scanner: `scan(show)` opens the camera facing away from the user, has
 * `show()` put up the caller's video element (it resolves with it), then
 * looks for a QR code every 250 ms until one whose text passes `accept`. It
 * resolves with that text, or null once `stop()` ended the scan. A camera that
 * can't be opened or played rejects; so does a failed look with
 * `failed_look_stops`, else a failed look counts as finding nothing. The camera
 * is off whenever `scan` has settled.
 * @param {{ accept: (text: string) => boolean, failed_look_stops?: boolean, env?: any }} options
 */
export function create_qr_scanner({ accept, failed_look_stops = false, env = globalThis }) {
  let stream = null;
  // Each scan has its own turn, so a stop ends exactly the scans before it.
  let turn = 0;

  function stop() {
    turn += 1;
    for (const track of stream?.getTracks?.() ?? []) track.stop();
    stream = null;
  }

  /** @param {() => Promise<HTMLVideoElement>} show */
  async function scan(show) {
    stop();
    const mine = turn;
    const live = () => turn === mine;
    let video;
    try {
      const opened = await env.navigator.mediaDevices.getUserMedia({ video: { facingMode: 'environment' } });
      if (!live()) {
        for (const track of opened?.getTracks?.() ?? []) track.stop();
        return null;
      }
      stream = opened;
      video = await show();
      if (!live()) return null;
      video.srcObject = stream;
      await video.play();
    } catch (e) {
      if (live()) stop();
      throw e;
    }
    const detector = new env.BarcodeDetector({ formats: ['qr_code'] });
    while (live()) {
      let codes = [];
      try {
        codes = await detector.detect(video);
      } catch (e) {
        if (failed_look_stops && live()) {
          stop();
          throw e;
        }
      }
      if (!live()) return null;
      const found = (Array.isArray(codes) ? codes : []).find((c) => accept(String(c?.rawValue ?? '')));
      if (found) {
        stop();
        return String(found.rawValue);
      }
      await new Promise((r) => env.setTimeout(r, SCAN_PAUSE_MS));
    }
    return null;
  }

  return { scan, stop };
}
