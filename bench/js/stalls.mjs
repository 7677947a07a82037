// The page's main-thread stalls, for the file benchmarks: WATCH (run in the
// page) starts noting long tasks and the longest gap between animation
// frames; REPORT (run in the page) ends it and gives both in milliseconds.
export const WATCH = () => {
  window.__stalls = { tasks: [], gap: 0 };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__stalls.tasks.push(e.duration);
  }).observe({ type: 'longtask' });
  let last = performance.now();
  const frame = (t) => {
    window.__stalls.gap = Math.max(window.__stalls.gap, t - last);
    last = t;
    if (!window.__stalls.done) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
};
export const REPORT = () => {
  window.__stalls.done = true;
  return { task: Math.max(0, ...window.__stalls.tasks), gap: window.__stalls.gap };
};

export const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

// One way of doing the work, measured over rounds.
export const series = () => ({ task: [], gap: [], ms: [] });
// Runs `work` with the page watched, and notes its time and stalls in `into`.
export async function watched(page, into, work) {
  await page.evaluate(WATCH);
  const t0 = Date.now();
  await work();
  into.ms.push(Date.now() - t0);
  const r = await page.evaluate(REPORT);
  into.task.push(r.task);
  into.gap.push(r.gap);
}
// A series' longest stall: the median longest task or frame gap, whichever is longer.
export const stall = (s) => Math.max(median(s.task), median(s.gap));
export const round = (x) => +x.toFixed(1);
