// The incident detail's evidence: the history chart of the minutes before the
// trigger, the flame graphs drawn from folded stacks, the text view of evidence
// files and the hotspot lines that link to the file they were read from.

import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {tempDir, write, startServer, launch, newPage, screenshot, until, canvasInfo} from './helpers.mjs';

const DIR = '20240601-120000-process_cpu';
const T = 1717243200;  // the trigger
const EVIL = '<img src=x onerror=window.__pwned=1>';
const HOT = {
  4242: 'hotspot(cpu): main.hot  src/main.go:12  charged 60.00% = self 50.00% + runtime 10.00%',
  5151: 'hotspot(cpu): compute  app.py:7  sampled 80.0% of 100 stacks',
  6262: 'hotspot(cpu): spin  a.c:3  frame #0',
  7373: 'hotspot(mem): main.grow  m.go:3  charged 70.00% = self 70.00% + runtime 0.00%',
  8484: 'hotspot(cpu): main.loop  running goroutine',  // its dump is missing
};
// 100 samples: main.hot 60 (main.inner 40 of them), main.cold 30, the runtime 10.
const GO_FOLDED = 'main.main;main.hot;main.inner 40\nmain.main;main.hot 20\nmain.main;main.cold 30\n' +
  'runtime.gcBgMarkWorker 10\n';
const PY_FOLDED = `<module> (app.py:1);compute (app.py:7) 80\n<module> (app.py:1);${EVIL} (x.py:1) 20\n`;
const BT = `#0  0x0000 in spin () at a.c:3\n#1  main () at a.c:9 <b>not bold</b> & "q"\n`;

// One row per second for 300 s: the machine climbs from 20 to 90 % CPU and from
// 4 to 6 GiB used; the Go suspect climbs with it; the Python suspect (a comm that
// CSV must quote) is flat at 10 % and missing for 50 s; one process is no suspect.
function historyCSV() {
  const rows = ['time,pid,comm,cpu_pct,rss_kb'];
  for (let i = 0; i < 300; i++) {
    const t = T - 299 + i;
    const f = i / 299;
    rows.push(`${t},0,(system),${(20 + 70 * f).toFixed(1)},${Math.round(4194304 + 2097152 * f)}`);
    rows.push(`${t},4242,api-server,${(5 + 80 * f).toFixed(1)},${Math.round(102400 + 51200 * f)}`);
    if (t < T - 200 || t > T - 150) rows.push(`${t},5151,"py,""worker""",10.0,20480`);
    rows.push(`${t},999,noise,50.0,999999`);
  }
  return rows.join('\n') + '\n';
}

function fixture(logDir) {
  const pids = [4242, 5151, 6262, 7373, 8484];
  write(logDir, `incidents/${DIR}/meta.jsonl`, JSON.stringify({kind: 'process_cpu', timestamp: T,
    datetime: '2024-06-01T12:00:00', hostname: 'web-01', system_cpu: 90, system_mem: 60, suspect_pids: pids,
    suspect_metrics: {4242: {cpu: 85, mem: 1}, 5151: {cpu: 10, mem: 0.5}},
    suspect_langs: {4242: 'go', 5151: 'python', 6262: 'native', 7373: 'go', 8484: 'go'},
    suspect_services: {4242: 'api', 5151: 'worker'}, suspect_hotspots: HOT, status: 'completed'}) + '\n');
  const files = {
    'history.csv': historyCSV(),
    'go-4242-cpu.folded': GO_FOLDED,
    'go-4242-cpu-flame.svg': '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>',
    'go-4242-cpu.svg': '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>',
    'py-stacks-5151.folded': PY_FOLDED,
    'native-bt-6262.txt': BT,
    'go-7373-heap.pb.gz': Buffer.from([0x1f, 0x8b, 0, 0]),
    'core.bin': Buffer.from('ELF\u0000\u0001binary'),
    'big.log': 'x'.repeat(3 << 20),
  };
  for (const [name, content] of Object.entries(files)) write(logDir, `incidents/${DIR}/${name}`, content);
}

async function openDetail(page, srv) {
  await page.goto(srv.base + '/');
  await page.click('nav [data-tab="incidents"]');
  await until(page, () => document.querySelectorAll('#incidents-table tbody tr').length === 1);
  await page.click('#incidents-table tbody tr');
  await until(page, () => document.querySelector('#incident-detail h3'));
}

// Every frame of one flame graph: [title, rect width, ancestor?] and the svg width.
function frames(page, file) {
  return page.$eval(`.flame[data-file="${file}"]`, (block) => {
    const svg = block.querySelector('svg');
    return {width: Number(svg.getAttribute('width')), frames: Array.from(svg.querySelectorAll('g.frame')).map((g) =>
      [g.querySelector('title').textContent.split(' — ')[0], Number(g.querySelector('rect').getAttribute('width')),
        g.classList.contains('anc')])};
  });
}
// The frame of that name in one flame graph, for hover and click.
async function frameAt(page, file, name) {
  const sel = `.flame[data-file="${file}"] g.frame`;
  const i = await page.$$eval(sel, (gs, n) => gs.findIndex((g) =>
    g.querySelector('title').textContent.split(' — ')[0] === n), name);
  assert.ok(i >= 0, `frame ${name}`);
  return page.locator(sel).nth(i);
}
function widthOf(f, name) {
  const found = f.frames.filter(([n]) => n === name);
  assert.equal(found.length, 1, `one frame ${name}: ${JSON.stringify(f.frames)}`);
  return found[0][1];
}

let br, srv, logDir;
before(async () => {
  logDir = tempDir();
  fixture(logDir);
  srv = await startServer({logDir});
  br = await launch();
});
after(async () => {
  await br.close();
  await srv.stop();
});

// Opens the detail with the trigger time the detail answer is made to tell, and
// waits for the history charts.
async function openHistory(page, triggerTime) {
  await page.route('**/api/incident?*', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    body.history = true;
    body.trigger_time = triggerTime;
    await route.fulfill({response: res, body: JSON.stringify(body)});
  });
  await openDetail(page, srv);
  await until(page, () => window.__texts.some((t) => t.canvas === 'hist-sysmem' && t.text === '触发'));
}

test('history chart: the machine and the suspects over the minutes before, the trigger marked', async () => {
  const page = await newPage(br);
  // The trigger a minute before the last row.
  await openHistory(page, T - 60);
  const legend = await page.$$eval('#incident-detail .history .legend-item', (e) => e.map((x) => x.textContent));
  assert.deepEqual(legend, ['整机', 'api · api-server #4242', 'worker · py,"worker" #5151']);

  const texts = await page.evaluate(() => window.__texts.filter((t) => t.canvas === 'hist-cpu'));
  // CPU stays within 0..100; minutes counted back from the trigger.
  assert.deepEqual(texts.slice(0, 5).map((t) => t.text), ['100', '75', '50', '25', '0']);
  assert.deepEqual(texts.slice(5, 9).map((t) => t.text), ['0', '-1m', '-2m', '-3m']);

  const px = await canvasInfo(page, 'hist-cpu', ['#ff5c5c', '#d7dde3', '#ff9f6c']);
  const d = px.dpr, left = 48, top = 16, pw = px.cssWidth - 58, ph = 180 - 16 - 18;
  const X = (t) => left + pw * (t - (T - 299)) / 299;
  // The dashed trigger line stands at its time, not at the end of the rows.
  const red = px.hits['#ff5c5c'].filter(([, y]) => y / d > top + 1);
  assert.ok(red.length > 50, 'the trigger line is drawn');
  for (const [x] of red) assert.ok(Math.abs(x / d - X(T - 60)) <= 2, `trigger pixel at x=${x / d}, want ${X(T - 60)}`);
  const label = texts.find((t) => t.text === '触发');
  assert.ok(Math.abs(label.x - (X(T - 60) + 3)) <= 1, `label at ${label.x}`);
  // The machine's line climbs from 20 % on the left to 90 % on the right.
  const sys = px.hits['#d7dde3'];
  const yAt = (pts, x0, x1) => pts.filter(([x]) => x / d >= x0 && x / d <= x1).map(([, y]) => y / d);
  const Y = (v) => top + ph * (1 - v / 100);
  for (const y of yAt(sys, left, left + 3)) assert.ok(Math.abs(y - Y(20)) <= 3, `system start at ${y}`);
  for (const y of yAt(sys, left + pw - 3, left + pw)) assert.ok(Math.abs(y - Y(90)) <= 3, `system end at ${y}`);
  // The Python suspect (second palette colour) was not recorded for 50 s: no line there.
  const worker = px.hits['#ff9f6c'];
  assert.ok(yAt(worker, left, X(T - 201)).length > 0, 'the worker line before the gap');
  assert.equal(yAt(worker, X(T - 197), X(T - 153)).length, 0, 'no worker line in the gap');
  assert.ok(yAt(worker, X(T - 149), left + pw).length > 0, 'the worker line after the gap');
  await screenshot(page, 'incident-history');
  await page.done();
});

test('history chart: a trigger time outside the rows is taken as the last row', async () => {
  for (const told of [0, T + 86400, T - 3600]) {
    const page = await newPage(br);
    await openHistory(page, told);
    const px = await canvasInfo(page, 'hist-cpu', ['#ff5c5c']);
    const red = px.hits['#ff5c5c'].filter(([, y]) => y / px.dpr > 17).map(([x]) => x / px.dpr);
    assert.ok(red.length > 50, `${told}: the trigger line is drawn`);
    for (const x of red) assert.ok(Math.abs(x - (px.cssWidth - 10)) <= 2, `${told}: trigger pixel at x=${x}`);
    await page.done();
  }
});

test('flame graph: drawn from the folded stacks, zoomed by a click, reset, hover tells the samples', async () => {
  const page = await newPage(br);
  await openDetail(page, srv);
  const sel = '.flame[data-file="go-4242-cpu.folded"]';
  await until(page, (s) => document.querySelector(s + ' svg'), sel);
  const headings = await page.$$eval('#incident-detail h3', (h) => h.map((x) => x.textContent));
  assert.ok(headings.includes('火焰图 · Go CPU · api #4242 (go-4242-cpu.folded)'), headings.join('|'));
  assert.ok(headings.includes('火焰图 · Python 栈采样 · worker #5151 (py-stacks-5151.folded)'));
  // The static flame graph of the same samples is left out; the call graph stays.
  assert.ok(!headings.includes('go-4242-cpu-flame.svg') && headings.includes('go-4242-cpu.svg'));

  let f = await frames(page, 'go-4242-cpu.folded');
  const W = f.width;
  assert.ok(W > 500, `width ${W}`);
  const near = (a, b, what) => assert.ok(Math.abs(a - b) <= 1, `${what}: ${a} vs ${b}`);
  near(widthOf(f, 'all'), W, 'root');
  near(widthOf(f, 'main.hot'), 0.6 * W, 'main.hot');
  near(widthOf(f, 'main.cold'), 0.3 * W, 'main.cold');
  near(widthOf(f, 'runtime.gcBgMarkWorker'), 0.1 * W, 'runtime');

  const hover = async (name) => {
    await (await frameAt(page, 'go-4242-cpu.folded', name)).hover();
    return page.textContent(`${sel} .flame-info`);
  };
  const click = async (name) => (await frameAt(page, 'go-4242-cpu.folded', name)).click();
  assert.equal(await hover('main.inner'), 'main.inner — 40 样本 (40.00%)');

  // A click zooms into the frame: it fills the width, its callees scale with it,
  // the other branches go, its callers stay as dimmed full-width rows.
  await click('main.hot');
  f = await frames(page, 'go-4242-cpu.folded');
  near(widthOf(f, 'main.hot'), W, 'zoomed main.hot');
  near(widthOf(f, 'main.inner'), W * 40 / 60, 'main.inner in the zoom');
  assert.deepEqual(f.frames.filter(([, , anc]) => anc).map(([n]) => n), ['all', 'main.main']);
  assert.equal(f.frames.filter(([n]) => n === 'main.cold').length, 0);
  assert.equal(await hover('main.inner'), 'main.inner — 40 样本 (40.00%)', 'percent of all samples');
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshot(page, 'incident-flame-zoomed');

  // A click on a caller zooms out to it; the reset shows everything.
  await click('main.main');
  f = await frames(page, 'go-4242-cpu.folded');
  near(widthOf(f, 'main.main'), W, 'zoomed out to main.main');
  near(widthOf(f, 'main.cold'), W * 30 / 90, 'main.cold in main.main');
  await page.click(`${sel} .flame-reset`);
  f = await frames(page, 'go-4242-cpu.folded');
  near(widthOf(f, 'main.hot'), 0.6 * W, 'main.hot after the reset');

  // Frame names are text: the markup frame is shown as it is.
  const py = await frames(page, 'py-stacks-5151.folded');
  assert.ok(py.frames.some(([n]) => n === `${EVIL} (x.py:1)`));
  assert.equal(await page.$$eval('.flame img, .flame script', (e) => e.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.done();
});

test('flame graph of many stacks: bounded frames and a note', async () => {
  const page = await newPage(br);
  await page.goto(srv.base + '/');
  // 1,500 stacks ten deep, each about a pixel wide: far more frames than are drawn.
  const drawn = await page.evaluate(() => {
    let text = '';
    for (let i = 0; i < 1500; i++) {
      const names = [];
      for (let k = 0; k < 10; k++) names.push(`f${i}_${k}`);
      text += names.join(';') + ' 1\n';
    }
    const box = document.createElement('div');
    box.style.width = '1600px';
    document.body.appendChild(box);
    window.vesk.flameGraph(box, window.vesk.parseFolded(text, false), 'samples');
    return {frames: box.querySelectorAll('g.frame').length, note: box.querySelector('.flame-note').textContent};
  });
  assert.deepEqual(drawn, {frames: 3000, note: '只画出 3000 个帧，放大可看到更多'});
  await page.done();
});

test('evidence files open as escaped text with a download link; hotspots link to their evidence', async () => {
  const page = await newPage(br);
  const windows = br.context.pages().length;
  await openDetail(page, srv);
  await until(page, () => document.querySelectorAll('#incident-detail .flame svg').length === 2);
  const file = (name) => `${srv.base}/api/incident/file?dir=${DIR}&name=${encodeURIComponent(name)}`;

  // Each hotspot line names the file it was read from; one whose file is missing is plain text.
  const links = await page.$$eval('#incident-detail a.hotspot', (as) => as.map((a) => [a.textContent,
    a.getAttribute('href'), a.title]));
  assert.deepEqual(links, [
    [HOT[4242], file('go-4242-cpu.folded'), '来源: go-4242-cpu.folded'],
    [HOT[5151], file('py-stacks-5151.folded'), '来源: py-stacks-5151.folded'],
    [HOT[6262], file('native-bt-6262.txt'), '来源: native-bt-6262.txt'],
    [HOT[7373], file('go-7373-heap.pb.gz'), '来源: go-7373-heap.pb.gz'],
  ]);
  assert.ok((await page.textContent('#incident-detail pre')).includes('↳ ' + HOT[8484]));

  // A file link opens the text view in the page: escaped monospace text and a download link.
  await page.click('#incident-detail .files a:text-matches("^native-bt-6262\\.txt ")');
  await until(page, () => document.querySelector('.file-view pre.view-text') &&
    document.querySelector('.file-view pre.view-text').textContent !== '');
  const view = await page.$eval('.file-view', (v) => ({
    head: v.querySelector('h3').textContent,
    text: v.querySelector('pre').textContent,
    bold: v.querySelectorAll('b').length,
    download: [v.querySelector('a.view-download').getAttribute('href'), v.querySelector('a.view-download').getAttribute('download')],
    font: getComputedStyle(v.querySelector('pre')).fontFamily,
  }));
  assert.equal(view.head, '文件: native-bt-6262.txt');
  assert.equal(view.text, BT);
  assert.equal(view.bold, 0);
  assert.deepEqual(view.download, [file('native-bt-6262.txt'), 'native-bt-6262.txt']);
  assert.match(view.font, /mono/i);
  assert.equal(br.context.pages().length, windows, 'no new window');
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshot(page, 'evidence-text-view');

  // A binary file is not shown; a large one is shown up to 2 MiB with a note.
  await page.click('#incident-detail .files a:text-matches("^core\\.bin ")');
  await until(page, () => document.querySelector('.file-view .view-note').textContent === '二进制文件，请下载查看');
  assert.equal(await page.textContent('.file-view pre'), '');
  await page.click('#incident-detail .files a:text-matches("^big\\.log ")');
  await until(page, () => document.querySelector('.file-view pre').textContent.length > 0);
  assert.equal((await page.textContent('.file-view pre')).length, 2 << 20);
  assert.equal(await page.textContent('.file-view .view-note'), '文件较大，只显示前 2 MB；完整内容请下载');

  // The hotspot of a text file opens it; that of folded stacks goes to its flame graph.
  await page.click('#incident-detail a.hotspot:text-matches("frame #0$")');
  await until(page, () => document.querySelector('.file-view h3').textContent === '文件: native-bt-6262.txt');
  await page.click('#incident-detail a.hotspot:text-matches("charged 60")');
  assert.equal(await page.$eval('.flame[data-file="go-4242-cpu.folded"]', (b) => b.classList.contains('flash')), true);
  assert.equal(await page.textContent('.file-view h3'), '文件: native-bt-6262.txt', 'the text view stays as it was');
  await page.click('.file-view .view-close');
  assert.equal(await page.isHidden('.file-view'), true);
  assert.equal(br.context.pages().length, windows, 'no new window');
  await page.done();
});
