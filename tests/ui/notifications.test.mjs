// The delivery log tab: what /api/notifications lists, newest first with its
// state, and the queue depth. The answers are played by page routes, so the tab is
// tested the same whether or not the daemon under test has the endpoint.

import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {tempDir, startServer, launch, newPage, screenshot, until, requestsReach, apiCalls} from './helpers.mjs';

const TITLE = '<img src=x onerror=window.__pwned=1> CPU 98%';
const LOG = {
  queue_depth: 2,
  spooled: 1,
  entries: [
    {time: '2024-06-01 12:00:05', id: 'm2', source: 'threat', channel: 'webhook', state: 'retrying', attempt: 2,
      title: '发现可疑进程', reason: "Couldn't connect to server"},
    {time: '2024-06-01 12:00:09', id: 'm1', source: 'incident', channel: 'dingtalk', state: 'delivered', attempt: 1,
      title: TITLE, reason: ''},
    {time: '2024-06-01 11:59:00', id: 'm0', source: 'metric', channel: 'wecom', state: 'given_up', attempt: 8,
      title: '可用内存低', reason: 'HTTP 400: bad request <b>x</b>'},
    {time: '2024-06-01 11:58:00', id: 'm3', source: 'leak', channel: 'email', state: 'dropped', attempt: 0,
      title: '泄漏', reason: 'queue full'},
  ],
};

function rows(page) {
  return page.$$eval('#notify-table tbody tr', (trs) => trs.map((tr) => Array.from(tr.children).map((td) => td.textContent)));
}
function json(route, body) {
  return route.fulfill({status: 200, contentType: 'application/json', body: JSON.stringify(body)});
}

let br, srv;
before(async () => {
  br = await launch();
  srv = await startServer({logDir: tempDir()});
});
after(async () => {
  await br.close();
  await srv.stop();
});

test('entries newest first with their state, the queue depth, refreshed while shown', async () => {
  const page = await newPage(br);
  let answer = LOG;
  await page.route('**/api/notifications', (r) => json(r, answer));
  await page.goto(srv.base + '/');
  await page.click('nav [data-tab="notifications"]');
  await until(page, () => document.querySelectorAll('#notify-table tbody tr').length === 4);
  assert.deepEqual(await rows(page), [
    ['2024-06-01 12:00:09', 'incident', 'dingtalk', '已送达', '1', TITLE, ''],
    ['2024-06-01 12:00:05', 'threat', 'webhook', '重试中', '2', '发现可疑进程', "Couldn't connect to server"],
    ['2024-06-01 11:59:00', 'metric', 'wecom', '已放弃', '8', '可用内存低', 'HTTP 400: bad request <b>x</b>'],
    ['2024-06-01 11:58:00', 'leak', 'email', '已丢弃', '0', '泄漏', 'queue full'],
  ]);
  const badges = await page.$$eval('#notify-table tbody .badge', (b) => b.map((x) => x.className));
  assert.deepEqual(badges, ['badge ok', 'badge warn', 'badge strong', 'badge']);
  assert.equal(await page.textContent('#notify-queue'), '待发送 2 条 · 磁盘暂存 1 条');
  assert.equal(await page.isHidden('#notify-empty'), true);
  assert.equal(await page.$$eval('#tab-notifications img, #tab-notifications b', (e) => e.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await screenshot(page, 'notifications');

  // Every 5 s while the tab is shown; a failed request keeps what is shown.
  await page.clock.install();
  answer = {queue_depth: 0, spooled: 0, entries: [LOG.entries[1]]};
  const n = apiCalls(page, '/api/notifications').length;
  await page.clock.runFor(5000);
  await requestsReach(page, 'GET /api/notifications', n + 1);
  await until(page, () => document.querySelectorAll('#notify-table tbody tr').length === 1);
  assert.equal(await page.textContent('#notify-queue'), '待发送 0 条 · 磁盘暂存 0 条');
  await page.unroute('**/api/notifications');
  await page.route('**/api/notifications', (r) => r.fulfill({status: 500}));
  const shown = await page.innerHTML('#tab-notifications');
  await page.click('#notify-refresh');
  await requestsReach(page, 'GET /api/notifications', n + 2);
  await page.waitForTimeout(200);
  assert.equal(await page.innerHTML('#tab-notifications'), shown);
  await page.done();
});

test('a daemon without the delivery log (404): an empty list', async () => {
  const page = await newPage(br);
  await page.route('**/api/notifications', (r) => r.fulfill({status: 404}));
  await page.goto(srv.base + '/');
  await page.click('nav [data-tab="notifications"]');
  await until(page, () => !document.getElementById('notify-empty').hidden);
  assert.equal(await page.textContent('#notify-empty'), '暂无投递记录');
  assert.deepEqual(await rows(page), []);
  assert.equal(await page.textContent('#notify-queue'), '');
  await page.done();
});
