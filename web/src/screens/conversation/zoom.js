// The image viewer's zoom and pan: z in [1, 8], the pan in pixels, zooming
// about a point given relative to the centre of the viewing area.
export const ZOOM_MIN = 1;
export const ZOOM_MAX = 8;
export const KEY_STEP = 1.25;
export const BUTTON_STEP = 1.5;
export const CLICK_ZOOM = 2.5;
export const DRAG_PIXELS = 4;

export function zoom_to(view, target, dx = 0, dy = 0) {
  const z = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, target));
  if (z === ZOOM_MIN) return { z, x: 0, y: 0 };
  return { z, x: dx - ((dx - view.x) * z) / view.z, y: dy - ((dy - view.y) * z) / view.z };
}

/** The wheel's zoom factor for one event. */
export function wheel_factor(delta_y, delta_mode, ctrl) {
  const unit = delta_mode === 1 ? 16 : 1;
  return Math.exp(-delta_y * unit * (ctrl ? 0.01 : 0.0025));
}

export const is_drag = (x0, y0, x1, y1) => Math.hypot(x1 - x0, y1 - y0) >= DRAG_PIXELS;

/** The zoom after a click on the picture: in to 2.5 at 1, else back to 1. */
export const click_zoom = (z) => (z === ZOOM_MIN ? CLICK_ZOOM : ZOOM_MIN);

export const zoom_label = (z) => (z === ZOOM_MIN ? 'Fit' : `${Math.round(z * 100)}%`);
