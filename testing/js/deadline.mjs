// Waiting in the node and page suites: for a condition, never for a fixed
// time, and within a limit that scales with the machine. The C++ tests'
// testing/cpp/eventually.h is the same idea with the same factor.
//
// Every limit is written for a loaded 2-core machine (CI may be one) and is
// multiplied by LORVANE_TEST_TIME_SCALE (a number >= 1, default 1), which a
// slower run raises. A wait ends as soon as its condition holds, so a
// generous limit costs a passing run nothing.
//
//   await until(() => frames.length > 0);                  // 10 s
//   await until(async () => (await pending(b)).length === 0, 30000, 'the ack');
//   await locator.waitFor({ timeout: limit(5000) });        // an API's own time-out
//
// A sleep that remains in a test is pacing (letting real time pass to show
// that nothing else happens), never a wait for something to be ready, and
// says so in a comment.

const parsed = Number(process.env.LORVANE_TEST_TIME_SCALE);
export const TIME_SCALE = Number.isFinite(parsed) && parsed >= 1 && parsed <= 1000 ? parsed : 1;

// A limit in milliseconds written for a loaded 2-core machine, on this one.
export const limit = (ms) => Math.round(ms * TIME_SCALE);

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The first truthy value of `cond` (which may be async), asked every `every`
// ms; throws "timed out waiting for <what>" once `ms` (scaled) passed.
export async function until(cond, ms = 10000, what = cond.toString().slice(0, 160), every = 20) {
  const end = Date.now() + limit(ms);
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}
