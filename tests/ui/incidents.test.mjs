// The incidents tab over fixture incident directories.

import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {tempDir, write, startServer, launch, newPage, screenshot, until, apiCalls} from './helpers.mjs';

const A = '20240501-101500-process_cpu';
const B = '20240501-110000-process_mem';
const C = '20240502-090000-system_mem';
const HOT = 'main.(*Srv).<script>window.__pwned=1</script> & "x"';
const REPAIR = '# 修复建议\n\n<b>不要</b> 渲染 & 保持原文\n';
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="400" height="900"><rect width="400" height="900" fill="#c00"/>' +
  '<script>window.parent.__pwned=1</script></svg>';

function incidents(logDir) {
  write(logDir, `incidents/${A}/meta.jsonl`, JSON.stringify({kind: 'process_cpu', datetime: '2024-05-01T10:15:00',
    hostname: 'web-01', system_cpu: 91.5, system_mem: 40.25, suspect_pids: [4242, 77],
    suspect_metrics: {4242: {cpu: 88.1, mem: 3.5}}, suspect_langs: {4242: 'go'}, suspect_services: {4242: 'api'},
    suspect_hotspots: {4242: HOT}, status: 'completed', degraded: true}) + '\n');
  write(logDir, `incidents/${A}/repair.md`, REPAIR);
  write(logDir, `incidents/${A}/go-4242-cpu.svg`, SVG);
  write(logDir, `incidents/${A}/perf.txt`, 'p'.repeat(1536));
  write(logDir, `incidents/${B}/meta.jsonl`, JSON.stringify({kind: 'process_mem', datetime: '2024-05-01T11:00:00',
    hostname: 'web-01', system_cpu: 10, system_mem: 95, status: 'started'}));
  write(logDir, `incidents/${C}/meta.jsonl`, JSON.stringify({kind: 'system_mem', datetime: '2024-05-02T09:00:00',
    system_cpu: 5, system_mem: 97.04, suspect_pids: [9], suspect_services: {9: 'db'}, status: 'completed'}));
  write(logDir, 'incidents/20240503-000000-system_cpu/meta.jsonl', '{corrupt');
}

function rows(page) {
  return page.$$eval('#incidents-table tbody tr', (trs) => trs.map((tr) =>
    Array.from(tr.children).map((td) => td.textContent)));
}

let br;
before(async () => { br = await launch(); });
after(async () => { await br.close(); });

test('incident table, kind filter without a request, detail with repair report and files', async () => {
  const logDir = tempDir();
  incidents(logDir);
  const srv = await startServer({logDir});
  const page = await newPage(br);
  try {
    await page.goto(srv.base + '/');
    await page.click('nav [data-tab="incidents"]');
    await until(page, () => document.querySelectorAll('#incidents-table tbody tr').length === 3);
    assert.deepEqual(await rows(page), [
      ['2024-05-02T09:00:00', 'system_mem', '5.0%', '97.0%', 'db#9()', '-', 'completed'],
      ['2024-05-01T11:00:00', 'process_mem', '10.0%', '95.0%', '-', '-', 'started'],
      ['2024-05-01T10:15:00', 'process_cpu', '91.5%', '40.3%', 'api#4242(go), #77()', 'api#4242 ' + HOT, 'completed'],
    ]);
    const badges = await page.$$eval('#incidents-table tbody .badge', (b) => b.map((x) => x.className));
    assert.deepEqual(badges, ['badge mem', 'badge mem', 'badge cpu']);
    assert.equal(await page.isHidden('#incidents-empty'), true);

    // The detail of the first incident.
    await page.click(`#incidents-table tbody tr:nth-child(3)`);
    await until(page, () => document.querySelectorAll('#incident-detail img').length === 1);
    const detail = await page.$eval('#incident-detail', (d) => ({
      headings: Array.from(d.querySelectorAll('h3')).map((h) => h.textContent),
      pres: Array.from(d.querySelectorAll('pre')).map((p) => p.textContent),
      links: Array.from(d.querySelectorAll('.files a')).map((a) => [a.textContent, a.getAttribute('href'), a.target]),
    }));
    assert.deepEqual(detail.headings, [`${A} (process_cpu)`, '🛠️ 修复建议报告', 'go-4242-cpu.svg']);
    assert.equal(detail.pres[0], ['时间: 2024-05-01T10:15:00', '主机: web-01', '系统 CPU/MEM: 91.5% / 40.3%',
      '降级模式: true', '嫌疑进程:', '  [go] api pid=4242 cpu=88.1% mem=3.5%', '      ↳ ' + HOT,
      '  [-] - pid=77 cpu=0.0% mem=0.0%'].join('\n'));
    assert.equal(detail.pres[1], REPAIR);
    const f = (name) => `${srv.base}/api/incident/file?dir=${A}&name=${encodeURIComponent(name)}`;
    assert.deepEqual(detail.links, [
      [`go-4242-cpu.svg (${(SVG.length / 1024).toFixed(1)} KB)`, f('go-4242-cpu.svg'), '_blank'],
      ['meta.jsonl (0.4 KB)', f('meta.jsonl'), '_blank'],
      ['perf.txt (1.5 KB)', f('perf.txt'), '_blank'],
      [`repair.md (${(Buffer.byteLength(REPAIR) / 1024).toFixed(1)} KB)`, f('repair.md'), '_blank'],
    ]);
    const linked = await page.request.get(f('perf.txt'));
    assert.equal(await linked.text(), 'p'.repeat(1536));
    // The SVG is an image on white, full width, scrolling beyond 600 px; its
    // script never runs.
    await until(page, () => document.querySelector('#incident-detail img').complete);
    const img = await page.$eval('#incident-detail .svgbox', (box) => {
      const i = box.querySelector('img');
      const s = getComputedStyle(box);
      return {w: i.naturalWidth, full: Math.abs(i.clientWidth - box.clientWidth) <= 1, bg: s.backgroundColor,
        maxH: s.maxHeight, overflow: s.overflowY, scrolls: box.scrollHeight > box.clientHeight};
    });
    assert.deepEqual(img, {w: 400, full: true, bg: 'rgb(255, 255, 255)', maxH: '600px', overflow: 'auto', scrolls: true});
    assert.equal(await page.$$eval('#tab-incidents script, #tab-incidents b', (e) => e.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await screenshot(page, 'incidents');

    // The kind selector filters what is loaded, without a request.
    const loads = apiCalls(page, '/api/incidents').length;
    await page.selectOption('#kind', 'process_mem');
    assert.deepEqual((await rows(page)).map((r) => r[1]), ['process_mem']);
    assert.equal(await page.textContent('#incident-detail'), '', 'rendering clears the detail');
    await page.selectOption('#kind', 'system_cpu');
    assert.deepEqual(await rows(page), []);
    assert.equal(await page.isVisible('#incidents-empty'), true);
    assert.equal(await page.textContent('#incidents-empty'), '无事件');
    await page.selectOption('#kind', '');
    assert.equal((await rows(page)).length, 3);
    assert.equal(apiCalls(page, '/api/incidents').length, loads);

    // An incident without repair.md, and a repair report that cannot be fetched.
    await page.click('#incidents-table tbody tr:nth-child(2)');
    await until(page, (b) => document.querySelector('#incident-detail h3') &&
      document.querySelector('#incident-detail h3').textContent === `${b} (process_mem)`, B);
    assert.equal(await page.$$eval('#incident-detail h3', (h) => h.length), 1);
    assert.equal(apiCalls(page, `/api/incident/file?dir=${B}&name=repair.md`).length, 0);
    await page.route('**/api/incident/file?*name=repair.md', (r) => r.abort());
    await page.click('#incidents-table tbody tr:nth-child(3)');
    await until(page, () => document.querySelectorAll('#incident-detail img').length === 1);
    assert.deepEqual(await page.$$eval('#incident-detail h3', (h) => h.map((x) => x.textContent)),
      [`${A} (process_cpu)`, 'go-4242-cpu.svg']);

    // A failed detail or list request leaves the panels unchanged.
    await page.route('**/api/incident?*', (r) => r.fulfill({status: 404}));
    const shown = await page.innerHTML('#incident-detail');
    await page.click('#incidents-table tbody tr:nth-child(1)');
    await page.waitForTimeout(300);
    assert.equal(await page.innerHTML('#incident-detail'), shown);
    await page.route('**/api/incidents', (r) => r.fulfill({status: 200, body: '<html>'}));
    const table = await page.innerHTML('#incidents-table');
    await page.click('#incidents-refresh');
    await page.waitForTimeout(300);
    assert.equal(await page.innerHTML('#incidents-table'), table);
    await page.unroute('**/api/incidents');
    await page.click('#incidents-refresh');
    await until(page, () => document.getElementById('incident-detail').textContent === '');
    await page.done();
  } finally {
    await srv.stop();
  }
});

test('the list shows the hotspot of every suspect, shortened, the whole line as its tooltip', async () => {
  const logDir = tempDir();
  const LONG = 'hotspot(cpu): ' + 'std::vector<std::map<int, long>>::operator[]'.repeat(5) + '  a.cc:9  frame #0';
  const hot = {
    4242: 'hotspot(cpu): main.hot  src/main.go:12  charged 60.00% = self 50.00% + runtime 10.00%',
    5151: 'hotspot(cpu): compute  app.py:7  sampled 80.0% of 100 stacks',
    8484: 'hotspot(cpu): main.loop  running goroutine',
    9: LONG,
    10: 'an older line <b>as it was</b>',
  };
  write(logDir, `incidents/${A}/meta.jsonl`, JSON.stringify({kind: 'process_cpu', datetime: '2024-05-01T10:15:00',
    suspect_pids: [4242, 77, 5151, 8484, 9, 10], suspect_services: {4242: 'api', 5151: 'worker'},
    suspect_langs: {4242: 'go', 5151: 'python', 8484: 'go', 9: 'native'}, suspect_hotspots: hot,
    status: 'completed'}) + '\n');
  const srv = await startServer({logDir});
  const page = await newPage(br);
  try {
    await page.goto(srv.base + '/#incidents');
    await until(page, () => document.querySelectorAll('#incidents-table tbody tr').length === 1);
    const cell = await page.$$eval('#incidents-table tbody td.hotspots .hotspot-line', (ls) =>
      ls.map((l) => [l.textContent, l.title]));
    const cut = 'std::vector<std::map<int, long>>::operator[]'.repeat(2).slice(0, 59) + '…';
    assert.deepEqual(cell, [
      ['api#4242 main.hot src/main.go:12', hot[4242]],
      ['worker#5151 compute app.py:7', hot[5151]],
      ['#8484 main.loop', hot[8484]],
      ['#9 ' + cut, LONG],
      ['#10 an older line <b>as it was</b>', hot[10]],
    ]);
    assert.equal(await page.$$eval('#incidents-table b', (b) => b.length), 0);
    await screenshot(page, 'incidents-hotspots');
    await page.done();
  } finally {
    await srv.stop();
  }
});

test('no incident directory yet: the empty table text', async () => {
  const srv = await startServer({logDir: tempDir()});
  const page = await newPage(br);
  try {
    await page.goto(srv.base + '/');
    await page.click('nav [data-tab="incidents"]');
    await until(page, () => !document.getElementById('incidents-empty').hidden);
    assert.equal(await page.textContent('#incidents-empty'), '无事件');
    await page.done();
  } finally {
    await srv.stop();
  }
});
