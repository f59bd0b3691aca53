// Addresses of the console's views: each tab, each incident (the link Alertmanager
// alerts and bookmarks use) and each evidence file view; back and forward.

import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {tempDir, write, startServer, launch, newPage, until} from './helpers.mjs';

const A = '20240501-101500-process_cpu';
const B = '20240502-090000-system_mem';
const TABS = ['metrics', 'security', 'incidents', 'reports', 'notifications'];

let br, srv;
before(async () => {
  const logDir = tempDir();
  write(logDir, `incidents/${A}/meta.jsonl`, JSON.stringify({kind: 'process_cpu', datetime: '2024-05-01T10:15:00',
    hostname: 'web-01', suspect_pids: [4242], status: 'completed'}) + '\n');
  write(logDir, `incidents/${A}/perf.txt`, 'PERF <b>x</b>\n');
  write(logDir, `incidents/${A}/top.txt`, 'TOP\n');
  write(logDir, `incidents/${B}/meta.jsonl`, JSON.stringify({kind: 'system_mem', datetime: '2024-05-02T09:00:00',
    status: 'completed'}) + '\n');
  srv = await startServer({logDir});
  br = await launch();
});
after(async () => {
  await br.close();
  await srv.stop();
});

// What the page shows: the address, the active tab, the detail's heading, the file view's.
function view(page) {
  return page.evaluate(() => {
    const h = document.querySelector('#incident-detail h3');
    const v = document.querySelector('.file-view');
    return {hash: location.hash, tab: document.querySelector('section.tab:not([hidden])').getAttribute('data-tab'),
      detail: h ? h.textContent : '',
      file: v && !v.hidden && v.querySelector('pre') ? v.querySelector('h3').textContent + ' ' + v.querySelector('pre').textContent : ''};
  });
}
async function shows(page, want) {
  try {
    await page.waitForFunction((w) => {
      const h = document.querySelector('#incident-detail h3');
      const v = document.querySelector('.file-view');
      const file = v && !v.hidden && v.querySelector('pre') ? v.querySelector('h3').textContent + ' ' + v.querySelector('pre').textContent : '';
      const tab = document.querySelector('section.tab:not([hidden])').getAttribute('data-tab');
      return location.hash === w.hash && tab === w.tab && (h ? h.textContent : '') === w.detail && file === w.file;
    }, want, {timeout: 10000});
  } catch (e) {
    assert.deepEqual(await view(page), want);
  }
}
const at = (hash, tab, detail = '', file = '') => ({hash, tab, detail, file});

test('every tab has an address; back and forward walk the tabs; a reload keeps the tab', async () => {
  const page = await newPage(br);
  await page.goto(srv.base + '/');
  await shows(page, at('', 'overview'));
  for (const tab of TABS) {
    await page.click(`nav [data-tab="${tab}"]`);
    await shows(page, at('#' + tab, tab));
  }
  for (const tab of TABS.slice(0, -1).reverse()) {
    await page.goBack();
    await shows(page, at('#' + tab, tab));
  }
  await page.goBack();
  await shows(page, at('', 'overview'));
  await page.goForward();
  await shows(page, at('#metrics', 'metrics'));

  // An address typed or bookmarked opens its tab and loads it.
  await page.goto(srv.base + '/#reports');
  await shows(page, at('#reports', 'reports'));
  await until(page, () => document.getElementById('report-list').textContent !== '');
  await page.reload();
  await shows(page, at('#reports', 'reports'));
  for (const odd of ['#nothing', '#incidents/%E0%A4%A', '#overview/x/y/z', '#__proto__']) {
    await page.goto(srv.base + '/' + odd);
    const want = odd.startsWith('#incidents') ? 'incidents' : 'overview';
    await until(page, (t) => document.querySelector('section.tab:not([hidden])').getAttribute('data-tab') === t, want);
  }
  await page.done();
});

test('an incident and its evidence files by address; the back button closes what was opened', async () => {
  const page = await newPage(br);
  // The link of an alert: the incident's detail opens without a click.
  await page.goto(`${srv.base}/#incidents/${A}`);
  await shows(page, at(`#incidents/${A}`, 'incidents', `${A} (process_cpu)`));
  await until(page, () => document.querySelectorAll('#incidents-table tbody tr').length === 2);
  await shows(page, at(`#incidents/${A}`, 'incidents', `${A} (process_cpu)`));

  // A file view has its own address; back closes it, forward opens it again.
  await page.click('#incident-detail .files a:text-matches("^perf\\.txt ")');
  const perf = at(`#incidents/${A}/perf.txt`, 'incidents', `${A} (process_cpu)`, '文件: perf.txt PERF <b>x</b>\n');
  await shows(page, perf);
  await page.click('#incident-detail .files a:text-matches("^top\\.txt ")');
  await shows(page, at(`#incidents/${A}/top.txt`, 'incidents', `${A} (process_cpu)`, '文件: top.txt TOP\n'));
  await page.goBack();
  await shows(page, perf);
  await page.goBack();
  await shows(page, at(`#incidents/${A}`, 'incidents', `${A} (process_cpu)`));
  await page.goForward();
  await shows(page, perf);
  // Closing the view is a step of its own.
  await page.click('.file-view .view-close');
  await shows(page, at(`#incidents/${A}`, 'incidents', `${A} (process_cpu)`));
  await page.goBack();
  await shows(page, perf);

  // Another incident, then back to the first; the tab's own address closes the detail.
  await page.click('#incidents-table tbody tr:nth-child(1)');
  await shows(page, at(`#incidents/${B}`, 'incidents', `${B} (system_mem)`));
  await page.goBack();
  await shows(page, perf);
  await page.click('nav [data-tab="incidents"]');
  await shows(page, at('#incidents', 'incidents'));
  await page.goBack();
  await shows(page, perf);

  // The kind filter and the refresh button close the detail; its address goes with it.
  await page.selectOption('#kind', 'process_cpu');
  await shows(page, at('#incidents', 'incidents'));
  await page.selectOption('#kind', '');
  await page.goto(`${srv.base}/#incidents/${A}`);
  await shows(page, at(`#incidents/${A}`, 'incidents', `${A} (process_cpu)`));
  await page.click('#incidents-refresh');
  await shows(page, at('#incidents', 'incidents'));
  await page.done();
});

test('a bookmarked evidence file, and an incident that is gone', async () => {
  const page = await newPage(br);
  await page.goto(`${srv.base}/#incidents/${encodeURIComponent(A)}/perf.txt`);
  await shows(page, at(`#incidents/${A}/perf.txt`, 'incidents', `${A} (process_cpu)`, '文件: perf.txt PERF <b>x</b>\n'));
  assert.equal(await page.$$eval('.file-view b', (b) => b.length), 0);

  // A name the server refuses or does not have: the list and a note in place of the detail.
  for (const dir of ['20990101-000000-system_cpu', '..', '<img src=x onerror=window.__pwned=1>']) {
    await page.goto(`${srv.base}/#incidents/${encodeURIComponent(dir)}`);
    await until(page, () => document.querySelectorAll('#incidents-table tbody tr').length === 2);
    await until(page, (d) => document.getElementById('incident-detail').textContent === '找不到事件: ' + d, dir);
  }
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.done();
});
