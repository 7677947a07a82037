/* The start-up mark's page side, shared by the program and the benchmark's
 * bare WebKitGTK window so both are timed alike. The view's load-finished
 * comes while the document may still be "interactive" (deferred module
 * scripts not yet run), so it first waits for the load event; a second
 * animation frame then proves the frame holding the page was painted. The
 * answer is the page's own timeline (milliseconds from its time origin) for
 * the start-up trace. Plain C so the bare window can include it. */
#ifndef LORVANE_FIRST_FRAME_SCRIPT_H
#define LORVANE_FIRST_FRAME_SCRIPT_H

#define LORVANE_FIRST_FRAME_SCRIPT                                                          \
  "const called = performance.now();"                                                       \
  "if (document.readyState !== 'complete')"                                                 \
  "  await new Promise(r => addEventListener('load', r, {once: true}));"                    \
  "const loaded = performance.now();"                                                       \
  "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"          \
  "const n = performance.getEntriesByType('navigation')[0] || {};"                          \
  "const t = {origin: performance.timeOrigin, painted: performance.now(), called, loaded};" \
  "for (const k of ['responseEnd', 'domInteractive', 'domContentLoadedEventStart',"         \
  "                 'loadEventStart']) if (n[k]) t[k] = n[k];"                              \
  "for (const p of performance.getEntriesByType('paint')) t[p.name] = p.startTime;"         \
  "for (const m of performance.getEntriesByType('mark')) t[m.name] = m.startTime;"          \
  "return JSON.stringify(t);"

#endif
