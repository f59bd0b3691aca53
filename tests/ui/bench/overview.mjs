// Time of one overview refresh (both requests, parsing, three charts and the
// legend) with 10 services of 900 samples, in headless chromium, measured with
// the Performance API. Not a test: prints the figures.
//
//   VESK_WEB_FIXTURE_SERVER=build/tests/vesk_web_fixture_server node tests/ui/bench/overview.mjs [runs]

import {tempDir, startServer, launch, newPage, until} from '../helpers.mjs';

const runs = Number(process.argv[2] || 30);
const T0 = 1714557300;
const system = [];
const procs = [];
let services = 'services:\n';
for (let s = 0; s < 10; s++) services += `  - {name: svc${s}, match: comm, pattern: proc${s}}\n`;
for (let i = 0; i < 900; i++) {
  system.push([T0 + i, 20 + 10 * Math.sin(i / 50), 40 + (i % 60) / 10]);
  for (let s = 0; s < 10; s++) procs.push([`proc${s}`, `proc${s}`, (i * s) % 7, 5 + s + 2 * Math.sin((i + s * 40) / 90), T0 + i]);
}

const srv = await startServer({logDir: tempDir(), config: services + 'leak:\n  enabled: true\n', seed: {system, procs}});
const br = await launch();
try {
  const page = await newPage(br);
  await page.goto(srv.base + '/');
  await until(page, () => document.querySelectorAll('#legend .legend-item').length === 10);
  const times = await page.evaluate(async (n) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      const t = performance.now();
      await window.vesk.loaders.overview();
      out.push(performance.now() - t);
    }
    return out;
  }, runs);
  // Parsing and drawing alone, on the answer fetched once.
  const draw = await page.evaluate(async (n) => {
    const body = await (await fetch('/api/metrics/live')).text();
    const out = [];
    for (let i = 0; i < n; i++) {
      const t = performance.now();
      window.vesk.renderLive(JSON.parse(body));
      out.push(performance.now() - t);
    }
    return out;
  }, runs);
  draw.sort((a, b) => a - b);
  const live = await page.evaluate(() => performance.getEntriesByType('resource')
    .filter((e) => e.name.endsWith('/api/metrics/live')).map((e) => e.responseEnd - e.requestStart));
  times.sort((a, b) => a - b);
  live.sort((a, b) => a - b);
  const q = (a, p) => a[Math.min(a.length - 1, Math.floor(a.length * p))].toFixed(1);
  console.log(`overview refresh, 10 services x 900 samples, ${runs} runs in headless chromium:`);
  console.log(`  whole refresh   median ${q(times, 0.5)} ms  p90 ${q(times, 0.9)} ms  min ${times[0].toFixed(1)} ms`);
  console.log(`  live request    median ${q(live, 0.5)} ms (request start to last byte)`);
  console.log(`  parse and draw  median ${q(draw, 0.5)} ms  p90 ${q(draw, 0.9)} ms`);
  await page.close();
} finally {
  await br.close();
  await srv.stop();
}
