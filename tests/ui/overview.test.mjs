// The overview tab: the three canvas charts, the legend, the leak list, the
// 5-second refresh and the fallbacks on failed requests.

import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {tempDir, startServer, launch, newPage, screenshot, canvasInfo, labelsOf, apiCalls, until,
  requestsReach} from './helpers.mjs';

const EVIL = '<img src=x onerror=window.__pwned=1>&"q"';
const T0 = 1714557300;

function servicesYaml(list) {
  return 'services:\n' + list.map(([name, pattern]) =>
    `  - name: ${JSON.stringify(name)}\n    match: cmdline\n    pattern: ${JSON.stringify(pattern)}\n`).join('');
}

let br;
before(async () => { br = await launch(); });
after(async () => { await br.close(); });

test('charts, legend and leak list from the live data', async () => {
  const system = [];
  const procs = [];
  for (let i = 0; i < 900; i++) {
    system.push([T0 + i, 50, 25]);
    procs.push(['api-server', '/usr/bin/api-server', 1, 10 + 30 * i / 899, T0 + i]);
    if (i < 450) procs.push(['evil', 'evil-svc --run', 0.5, 5, T0 + i]);
  }
  const srv = await startServer({
    logDir: tempDir(),
    config: servicesYaml([['api', 'api-server'], [EVIL, 'evil-svc'], ['idle', 'idle-svc']]) +
      'leak:\n  enabled: true\n  min_samples: 10\n',
    seed: {system, procs},
  });
  const page = await newPage(br);
  try {
    await page.goto(srv.base + '/');
    assert.equal(await page.title(), 'vesk 监控面板');
    await until(page, () => document.querySelectorAll('#legend .legend-item').length === 3);
    await until(page, () => document.querySelectorAll('#leaks .item').length === 2);

    // Grid labels: fixed 0..100 for the system charts, 1.15 x the largest
    // service value (40 -> 46) for the service chart.
    const texts = await page.evaluate(() => window.__texts);
    assert.deepEqual(labelsOf(texts, 'chart-cpu'), ['100', '75', '50', '25', '0']);
    assert.deepEqual(labelsOf(texts, 'chart-mem'), ['100', '75', '50', '25', '0']);
    assert.deepEqual(labelsOf(texts, 'chart-svc'), ['46', '35', '23', '12', '0']);
    const label = texts.filter((t) => t.canvas === 'chart-cpu').slice(-5);
    assert.deepEqual(label.map((t) => t.x), [4, 4, 4, 4, 4]);
    assert.deepEqual(label.map((t) => t.y), [10, 43, 76, 109, 142]);

    // The CPU line (#6cb6ff) lies at half height across the plot; the grid
    // (#2a3542) at the quarter lines.
    const cpu = await canvasInfo(page, 'chart-cpu', ['#6cb6ff', '#2a3542']);
    assert.equal(cpu.cssHeight, 160);
    assert.equal(cpu.width, Math.round(cpu.cssWidth * cpu.dpr));
    const line = cpu.hits['#6cb6ff'];
    assert.ok(line.length > 100, 'the CPU line is drawn');
    const ys = new Set(line.map(([, y]) => Math.round(y / cpu.dpr)));
    for (const y of ys) assert.ok(Math.abs(y - 76) <= 2, `CPU line at y=${y}`);
    const xs = line.map(([x]) => x / cpu.dpr);
    assert.ok(Math.min(...xs) <= 38 && Math.max(...xs) >= cpu.cssWidth - 12, 'spans the plot');
    const grid = cpu.hits['#2a3542'].filter(([x]) => Math.round(x / cpu.dpr) === 300);
    const gridRows = new Set(grid.map(([, y]) => Math.round(y / cpu.dpr)));
    for (const y of [10, 43, 109, 142]) assert.ok(gridRows.has(y), `grid line at ${y}: ${[...gridRows]}`);

    // Services in key order take palette colours by position: the markup-named
    // service first (#6cb6ff), api second (#ff9f6c). Points are placed by index,
    // so the 450-sample series ends half-way.
    const svc = await canvasInfo(page, 'chart-svc', ['#6cb6ff', '#ff9f6c']);
    assert.equal(svc.cssHeight, 200);
    const half = svc.hits['#6cb6ff'].map(([x]) => x / svc.dpr);
    const full = svc.hits['#ff9f6c'].map(([x]) => x / svc.dpr);
    const mid = 36 + (svc.cssWidth - 46) * 449 / 899;
    assert.ok(half.length > 50 && Math.max(...half) <= mid + 3, `short series ends at ${Math.max(...half)}`);
    assert.ok(Math.max(...full) >= svc.cssWidth - 12, 'full series reaches the right edge');

    // Legend: names as text in answer order, markup shown literally.
    const legend = await page.$$eval('#legend .legend-item', (els) => els.map((e) => ({
      text: e.textContent, colour: getComputedStyle(e.querySelector('.swatch')).backgroundColor})));
    assert.deepEqual(legend.map((l) => l.text), [EVIL, 'api', 'idle']);
    assert.deepEqual(legend.map((l) => l.colour),
      ['rgb(108, 182, 255)', 'rgb(255, 159, 108)', 'rgb(108, 255, 176)']);
    assert.equal(await page.$$eval('#legend img', (e) => e.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // Leak list: api grows 2 %/min with a perfect fit and is highlighted.
    const leaks = await page.$$eval('#leaks .item', (els) => els.map((e) => ({
      text: e.textContent, hl: e.classList.contains('hl'),
      strong: Array.from(e.querySelectorAll('.entry.leak')).map((x) => x.textContent)})));
    assert.equal(leaks.length, 2);
    const api = leaks.find((l) => l.text.startsWith('api'));
    assert.ok(api.hl);
    assert.match(api.text, /^api 样本 900/);
    assert.match(api.text, /CPU 斜率 0\.000%\/min · R² 0\.00 · 当前 1\.0%/);
    assert.match(api.text, /内存 斜率 2\.002%\/min · R² 1\.00 · 当前 40\.0%/);
    assert.deepEqual(api.strong, [api.strong[0]]);
    assert.match(api.strong[0], /^内存 斜率/);
    const evil = leaks.find((l) => l.text.startsWith(EVIL));
    assert.ok(evil && !evil.hl, 'the flat service is listed, not highlighted');

    await screenshot(page, 'overview');
    await page.done();
  } finally {
    await srv.stop();
  }
});

test('empty states: no services, all-zero memory, disabled leak detector', async () => {
  const none = await startServer({logDir: tempDir()});
  const zeros = [];
  for (let i = 0; i < 30; i++) zeros.push(['zero', 'zero-svc', 0, 0, T0 + i]);
  const zero = await startServer({logDir: tempDir(), config: servicesYaml([['zero', 'zero-svc']]),
    seed: {procs: zeros}});
  try {
    const page = await newPage(br);
    await page.goto(none.base + '/');
    await until(page, () => document.querySelector('#leaks').textContent !== '');
    assert.equal(await page.textContent('#leaks'), '暂无已登记服务或样本不足');
    assert.equal(await page.$$eval('#legend *', (e) => e.length), 0);
    const texts = await page.evaluate(() => window.__texts);
    assert.deepEqual(labelsOf(texts, 'chart-svc'), ['1', '0.75', '0.5', '0.25', '0']);
    // Only the grid and its labels: no palette colour anywhere.
    const px = await canvasInfo(page, 'chart-svc', ['#6cb6ff', '#ff9f6c', '#2a3542']);
    for (const c of ['#6cb6ff', '#ff9f6c']) assert.equal(px.hits[c].length, 0, c);
    assert.ok(px.hits['#2a3542'].length > 0);
    await page.done();

    const page2 = await newPage(br);
    await page2.goto(zero.base + '/');
    await until(page2, () => document.querySelectorAll('#legend .legend-item').length === 1);
    const t2 = await page2.evaluate(() => window.__texts);
    assert.deepEqual(labelsOf(t2, 'chart-svc'), ['1', '0.75', '0.5', '0.25', '0']);
    // The zero line lies on the bottom grid line (y = 200 - 18).
    const px2 = await canvasInfo(page2, 'chart-svc', ['#6cb6ff']);
    const ys = new Set(px2.hits['#6cb6ff'].map(([, y]) => Math.round(y / px2.dpr)));
    assert.ok(ys.size > 0);
    for (const y of ys) assert.ok(Math.abs(y - 182) <= 1, `zero line at ${y}`);
    // System charts with no samples: grid only.
    const cpu = await canvasInfo(page2, 'chart-cpu', ['#6cb6ff']);
    assert.equal(cpu.hits['#6cb6ff'].length, 0);
    await page2.done();
  } finally {
    await none.stop();
    await zero.stop();
  }
});

test('axis labels keep the decimals their range needs', async () => {
  const srv = await startServer({logDir: tempDir()});
  const page = await newPage(br);
  let largest = 0;
  await page.route('**/api/metrics/live', (route) => route.fulfill({status: 200, contentType: 'application/json',
    body: JSON.stringify({system: [], services: {a: [0.5, 1].map((f) => ({TS: T0, CPU: 1, Mem: largest * f}))}})}));
  try {
    await page.goto(srv.base + '/');
    await until(page, () => window.__texts.some((t) => t.canvas === 'chart-svc'));
    // Below 1 % the range follows the values; each label is within half a grid step
    // of its line's value and no two lines read the same.
    const cases = [[0.35, ['0.4', '0.3', '0.2', '0.1', '0']], [0.0042], [0.9], [4], [40, ['46', '35', '23', '12', '0']],
      [2300], [0, ['1', '0.75', '0.5', '0.25', '0']]];
    for (const [max, want] of cases) {
      largest = max;
      const drawn = (await page.evaluate(() => window.__texts.length));
      await page.evaluate(() => window.vesk.loaders.overview());
      await until(page, (n) => window.__texts.slice(n).filter((t) => t.canvas === 'chart-svc').length >= 5, drawn);
      const labels = labelsOf(await page.evaluate(() => window.__texts), 'chart-svc');
      if (want) assert.deepEqual(labels, want, `max ${max}`);
      const top = max > 0 ? max * 1.15 : 1;
      labels.forEach((l, i) => {
        const at = top * (4 - i) / 4;
        assert.ok(Math.abs(Number(l) - at) <= top / 8 + 1e-12, `max ${max}: label ${l} for ${at}`);
      });
      assert.equal(new Set(labels).size, 5, `max ${max}: ${labels}`);
    }
    await page.done();
  } finally {
    await srv.stop();
  }
});

test('refreshes every 5 s while shown and keeps the display when a request fails', async () => {
  const system = [];
  for (let i = 0; i < 100; i++) system.push([T0 + i, 30 + (i % 10), 60]);
  const srv = await startServer({logDir: tempDir(), config: servicesYaml([['api', 'api-server']]) +
    'leak:\n  enabled: true\n  min_samples: 5\n',
  seed: {system, procs: [['api-server', 'api-server', 1, 2, T0], ['api-server', 'api-server', 1, 2, T0 + 1]]}});
  const page = await newPage(br);
  try {
    await page.clock.install();
    await page.goto(srv.base + '/');
    await until(page, () => document.querySelectorAll('#leaks .item').length === 1);
    assert.equal(apiCalls(page, '/api/metrics/live').length, 1);
    assert.equal(apiCalls(page, '/api/leaks').length, 1);

    await page.clock.runFor(5000);
    await requestsReach(page, 'GET /api/leaks', 2);
    assert.equal(apiCalls(page, '/api/metrics/live').length, 2);

    // Failures of every kind leave the charts and the list as they were.
    const before = await page.evaluate(() => ['chart-cpu', 'chart-mem', 'chart-svc']
      .map((id) => document.getElementById(id).toDataURL()).concat(document.getElementById('leaks').innerHTML));
    const failures = [
      (route) => route.fulfill({status: 500, body: 'boom'}),
      (route) => route.fulfill({status: 200, contentType: 'application/json', body: 'not json{'}),
      (route) => route.abort(),
    ];
    for (const [i, fail] of failures.entries()) {
      await page.route('**/api/metrics/live', fail);
      await page.route('**/api/leaks', fail);
      await page.clock.runFor(5000);
      await requestsReach(page, 'GET /api/leaks', 3 + i);
      await page.waitForTimeout(200);
      await page.unroute('**/api/metrics/live');
      await page.unroute('**/api/leaks');
    }
    const after = await page.evaluate(() => ['chart-cpu', 'chart-mem', 'chart-svc']
      .map((id) => document.getElementById(id).toDataURL()).concat(document.getElementById('leaks').innerHTML));
    assert.deepEqual(after, before);
    assert.equal(apiCalls(page, '/api/metrics/live').length, 5);

    // null, {} and missing keys are valid answers: empty charts, no script error.
    await page.route('**/api/metrics/live', (route) => route.fulfill({status: 200, contentType: 'application/json', body: '{"services":{"x":null,"y":[{"TS":1}]}}'}));
    await page.route('**/api/leaks', (route) => route.fulfill({status: 200, contentType: 'application/json', body: '[{"service":"y"}]'}));
    await page.clock.runFor(5000);
    await until(page, () => document.querySelectorAll('#legend .legend-item').length === 2);
    await until(page, () => /CPU 斜率 -%\/min · R² - · 当前 -/.test(document.getElementById('leaks').textContent));
    await page.unroute('**/api/metrics/live');
    await page.unroute('**/api/leaks');

    // Another tab stops the overview refresh.
    await page.click('nav [data-tab="incidents"]');
    const count = apiCalls(page, '/api/metrics/live').length;
    await page.clock.runFor(15000);
    await page.waitForTimeout(200);
    assert.equal(apiCalls(page, '/api/metrics/live').length, count);
    await page.done();
  } finally {
    await srv.stop();
  }
});
