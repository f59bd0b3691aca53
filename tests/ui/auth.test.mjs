// The console behind Basic authentication: nothing without credentials; with
// them, given at the browser's prompt or in the URL, everything works. Without
// authentication configured, the page shows the machine overview and explains
// why the rest is refused.

import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {tempDir, write, startServer, launch, newPage, screenshot, until} from './helpers.mjs';

const DIR = '20240501-101500-process_cpu';
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="50" height="20"><rect width="50" height="20"/></svg>';

let srv;
before(async () => {
  const logDir = tempDir();
  write(logDir, `incidents/${DIR}/meta.jsonl`, '{"kind":"process_cpu","datetime":"2024-05-01T10:15:00","status":"completed"}');
  write(logDir, `incidents/${DIR}/flame.svg`, SVG);
  srv = await startServer({logDir, auth: {user: 'admin', pass: 's3cret'}});
});
after(async () => { await srv.stop(); });

// Loads the page, opens the incident and checks that the API calls and the
// embedded image went through.
async function worksFully(page, address) {
  const res = await page.goto(address);
  assert.equal(res.status(), 200);
  await until(page, () => document.getElementById('leaks').textContent !== '');
  assert.equal(await page.textContent('#leaks'), '暂无已登记服务或样本不足');
  await page.click('nav [data-tab="incidents"]');
  await until(page, () => document.querySelectorAll('#incidents-table tbody tr').length === 1);
  await page.click('#incidents-table tbody tr');
  await until(page, () => {
    const img = document.querySelector('#incident-detail img');
    return img && img.complete && img.naturalWidth === 50;
  });
}

test('without credentials: 401 and nothing else', async () => {
  const br = await launch({httpCredentials: null});
  try {
    const page = await newPage(br);
    const answer = page.waitForResponse(srv.base + '/');
    // Headless chromium cancels the prompt, which may end the navigation.
    await page.goto(srv.base + '/').catch(() => {});
    const res = await answer;
    assert.equal(res.status(), 401);
    assert.equal(res.headers()['www-authenticate'], 'Basic realm="vesk"');
    assert.deepEqual(page.requests.filter((r) => r.includes('/api/') || r.includes('/assets/')), []);
    await page.done();
  } finally {
    await br.close();
  }
  const wrong = await launch({httpCredentials: {username: 'admin', password: 's3creT'}});
  try {
    const page = await newPage(wrong);
    const answer = page.waitForResponse(srv.base + '/');
    await page.goto(srv.base + '/').catch(() => {});
    assert.equal((await answer).status(), 401);
    assert.deepEqual(page.requests.filter((r) => r.includes('/api/') || r.includes('/assets/')), []);
    await page.done();
  } finally {
    await wrong.close();
  }
});

test('credentials at the prompt', async () => {
  const br = await launch({httpCredentials: {username: 'admin', password: 's3cret'}});
  try {
    const page = await newPage(br);
    await worksFully(page, srv.base + '/');
    await page.done();
  } finally {
    await br.close();
  }
});

test('credentials in the URL', async () => {
  const br = await launch({httpCredentials: null});
  try {
    const page = await newPage(br);
    await worksFully(page, `http://admin:s3cret@127.0.0.1:${srv.port}/`);
    await page.done();
  } finally {
    await br.close();
  }
});

test('without authentication configured: the overview, and the refusal explained', async () => {
  const logDir = tempDir();
  write(logDir, `incidents/${DIR}/meta.jsonl`, '{"kind":"process_cpu","datetime":"2024-05-01T10:15:00","status":"completed"}');
  const open = await startServer({logDir, auth: null,
    seed: {system: [[1714557300, 12.5, 40], [1714557301, 13.5, 41]]}});
  const br = await launch({httpCredentials: null});
  try {
    const page = await newPage(br);
    const res = await page.goto(open.base + '/');
    assert.equal(res.status(), 200);
    // The machine's charts are drawn; the leak trends are refused and the banner says why.
    await until(page, () => !document.getElementById('refusal').hidden);
    const banner = await page.textContent('#refusal');
    assert.match(banner, /web\.auth\.enabled: true/);
    assert.match(banner, /web\.auth\.username/);
    assert.match(banner, /未开启认证/);
    assert.equal(await page.textContent('#leaks'), '');
    await page.click('nav [data-tab="incidents"]');
    await page.waitForLoadState('networkidle');
    assert.equal(await page.locator('#incidents-table tbody tr').count(), 0);
    assert.ok(await page.isVisible('#refusal'));
    await screenshot(page, 'auth-off-refusal');
    await page.done();
  } finally {
    await br.close();
    await open.stop();
  }
});
