// The reports tab over a real reporter and fixture report folders.

import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {tempDir, write, startServer, launch, newPage, screenshot, until, apiCalls,
  requestsReach} from './helpers.mjs';

const REPORT = '# 服务报告 2024-05-02 14:00\n\n<script>window.__pwned=1</script> | a & b |\n';

let br;
before(async () => { br = await launch(); });
after(async () => { await br.close(); });

function listTexts(page) {
  return page.$$eval('#report-list .report-item', (els) => els.map((e) => e.textContent));
}

test('report list, report text and the generate button', async () => {
  const logDir = tempDir();
  write(logDir, 'reports/2024-05-02/14.md', REPORT);
  write(logDir, 'reports/2024-05-02/13.md', 'thirteen');
  write(logDir, 'reports/2024-05-02/13-manual.md', 'manual');
  write(logDir, 'reports/2024-05-01/09.md', 'nine');
  write(logDir, 'reports/2024-05-01/notes.txt', 'ignored');
  const srv = await startServer({logDir, config: 'report:\n  enabled: true\n'});
  const page = await newPage(br);
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
  try {
    await page.goto(srv.base + '/');
    await page.click('nav [data-tab="reports"]');
    await until(page, () => document.querySelectorAll('#report-list .report-item').length === 4);
    assert.deepEqual(await listTexts(page),
      ['2024-05-02 14:00', '2024-05-02 13:00', '2024-05-02 13:00 (手动)', '2024-05-01 09:00']);

    await page.click('#report-list .report-item >> nth=0');
    await until(page, () => document.getElementById('report-text').textContent !== '');
    assert.equal(await page.textContent('#report-text'), REPORT);
    assert.equal(await page.$$eval('#tab-reports script', (e) => e.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.ok(apiCalls(page, '/api/report?date=2024-05-02&file=14.md').length === 1);
    await screenshot(page, 'reports');

    // A real manual report: the alert names its path and the list shows it.
    await page.click('#report-now');
    await until(page, () => document.querySelectorAll('#report-list .report-item').length === 5);
    assert.equal(dialogs.length, 1);
    assert.match(dialogs[0], new RegExp(`^已生成: ${logDir}/reports/\\d{4}-\\d{2}-\\d{2}/\\d{2}-manual\\.md$`));
    assert.ok((await listTexts(page)).some((t) => t.endsWith(' (手动)') && !t.startsWith('2024-05-02 13')));

    // An answer with an error, and one without either key.
    for (const [body, text] of [['{"error":"disk full <b>"}', '失败: disk full <b>'], ['{}', '失败: ?']]) {
      await page.route('**/api/report/now', (r) => r.fulfill({status: 200, contentType: 'application/json', body}));
      const n = apiCalls(page, '/api/reports').length;
      await page.click('#report-now');
      await requestsReach(page, 'GET /api/reports', n + 1);
      assert.equal(dialogs.at(-1), text);
      await page.unroute('**/api/report/now');
    }

    // The report text is shown whatever the status; a failed list keeps the list.
    await page.route('**/api/report?*', (r) => r.fulfill({status: 404, body: 'gone'}));
    await page.click('#report-list .report-item >> nth=1');
    await until(page, () => document.getElementById('report-text').textContent === 'gone');
    await page.route('**/api/reports', (r) => r.abort());
    const list = await listTexts(page);
    await page.click('#reports-refresh');
    await page.waitForTimeout(300);
    assert.deepEqual(await listTexts(page), list);
    await page.done();
  } finally {
    await srv.stop();
  }
});

test('reports disabled: no reports, and generating ends without an alert', async () => {
  const srv = await startServer({logDir: tempDir()});
  const page = await newPage(br);
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
  try {
    await page.goto(srv.base + '/');
    await page.click('nav [data-tab="reports"]');
    await until(page, () => document.getElementById('report-list').textContent !== '');
    assert.equal(await page.textContent('#report-list'), '暂无报告');
    await page.click('#report-now');
    await requestsReach(page, 'POST /api/report/now', 1);
    await until(page, () => !document.getElementById('report-now').disabled);
    assert.deepEqual(dialogs, []);
    // An existing report directory without reports answers null: the same text.
    await page.route('**/api/reports', (r) => r.fulfill({status: 200, contentType: 'application/json', body: 'null'}));
    await page.click('#reports-refresh');
    await requestsReach(page, 'GET /api/reports', 2);
    await page.waitForTimeout(200);
    assert.equal(await page.textContent('#report-list'), '暂无报告');
    await page.done();
  } finally {
    await srv.stop();
  }
});
