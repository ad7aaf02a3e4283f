// One scheduler for every poll of the page.  A job runs again its interval
// after its last run ended, so a route is never asked twice at once and a
// slow server is asked less often; `now` runs a job at once, or right after
// the run in flight.  A job that throws `stopError` is not run again (the
// session is gone).
export function createScheduler({ setTimer = setTimeout, clearTimer = clearTimeout, stopError } = {}) {
  const jobs = new Map();
  function run(job) {
    clearTimer(job.timer);
    job.timer = null;
    if (job.stopped) return;
    if (job.running) { job.again = true; return; }
    job.running = true;
    Promise.resolve().then(job.fn).then(() => true, (e) => !(stopError && e instanceof stopError))
      .then((goOn) => {
        job.running = false;
        if (!goOn) { job.stopped = true; return; }
        const delay = job.again ? 0 : job.interval();
        job.again = false;
        job.timer = setTimer(() => run(job), delay);
      });
  }
  return {
    // `interval`: milliseconds, or a function giving them (read after each run).
    every(name, interval, fn) {
      const job = { fn, interval: typeof interval === "function" ? interval : () => interval,
                    running: false, again: false, stopped: false, timer: null };
      jobs.set(name, job);
      run(job);
    },
    now(name) { const job = jobs.get(name); if (job) run(job); },
    running(name) { const job = jobs.get(name); return !!(job && job.running); },
  };
}
