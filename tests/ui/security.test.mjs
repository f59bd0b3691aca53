// The security tab over a real threat scanner run on a fixture /proc and scan
// directory.

import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {tempDir, write, startServer, launch, newPage, screenshot, until, requestsReach} from './helpers.mjs';

const CMD = 'xmrig --donate-level 1 <script>window.__pwned=1</script> "a&b"';

function proc(root, pid, comm, argv, exe, cwd) {
  write(root, `${pid}/comm`, comm + '\n');
  write(root, `${pid}/cmdline`, argv.join('\0') + '\0');
  if (exe) fs.symlinkSync(exe, `${root}/${pid}/exe`);
  if (cwd) fs.symlinkSync(cwd, `${root}/${pid}/cwd`);
}

let br;
before(async () => { br = await launch(); });
after(async () => { await br.close(); });

test('findings sorted by score, shown as text, refreshed by the button', async () => {
  const logDir = tempDir();
  const root = logDir + '/proc';
  proc(root, 100, 'xmrig', CMD.split(' '), '/usr/local/bin/xmrig');
  proc(root, 200, 'helper', ['./helper'], '/tmp/helper', '/tmp/work');
  proc(root, 300, 'bash', ['bash'], '/usr/bin/bash', '/root');
  write(root, 'net/tcp', '');
  write(root, 'net/tcp6', '');
  const scan = logDir + '/scan';
  write(scan, '<b>xmrig&"q.bin', 'x');
  const srv = await startServer({
    logDir,
    config: `threat:\n  enabled: true\n  min_score_alert: 3\n  scan_dirs: [${JSON.stringify(scan)}]\n`,
    seed: {threat: {proc_root: root, ld_preload: logDir + '/none', crontab: logDir + '/none', cron_dirs: [],
      scan_ts: 1714557300}},
  });
  const page = await newPage(br);
  try {
    await page.goto(srv.base + '/');
    await page.click('nav [data-tab="security"]');
    await until(page, () => document.querySelectorAll('#threats .item').length === 3);
    const items = await page.$$eval('#threats .item', (els) => els.map((e) => ({
      head: e.firstChild.textContent,
      lines: Array.from(e.querySelectorAll('.sub')).map((s) => s.textContent),
      reasons: Array.from(e.querySelectorAll('li')).map((s) => s.textContent),
      hl: e.classList.contains('hl'),
      strong: e.querySelector('.badge').classList.contains('strong'),
    })));
    const scores = items.map((i) => Number(/评分 (\d+)$/.exec(i.head)[1]));
    assert.deepEqual(scores, [...scores].sort((a, b) => b - a), 'highest score first');
    const miner = items[0];
    assert.equal(miner.head, 'high[process] xmrig (100) 评分 9');
    assert.deepEqual(miner.lines, ['路径: /usr/local/bin/xmrig', '命令: ' + CMD]);
    assert.ok(miner.hl && miner.strong);
    assert.ok(miner.reasons.some((r) => r.startsWith('命中挖矿/木马特征名')));
    const file = items.find((i) => i.head.includes('[file]'));
    assert.match(file.head, /^high\[file\] <b>xmrig&"q\.bin 评分 \d+$/);
    assert.deepEqual(file.lines, ['路径: ' + scan + '/<b>xmrig&"q.bin']);
    const helper = items.find((i) => i.head.includes('helper'));
    assert.equal(helper.head, 'suspicious[process] helper (200) 评分 4');
    assert.ok(!helper.hl && !helper.strong);
    assert.equal(await page.$$eval('#threats script, #threats b', (e) => e.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await screenshot(page, 'security');

    // The button loads again; odd findings fall back to "?" and the path.
    await page.route('**/api/threats', (r) => r.fulfill({status: 200, contentType: 'application/json',
      body: JSON.stringify([{type: 'process', pid: 7, name: '', score: 1, severity: 'suspicious'},
        {type: 'persistence', path: '/etc/cron.d/x', score: 8, severity: 'high', reasons: null}, {}])}));
    await page.click('#threats-refresh');
    await until(page, () => document.querySelectorAll('#threats .item').length === 3 &&
      document.querySelector('#threats .item').textContent.includes('cron'));
    const odd = await page.$$eval('#threats .item', (els) => els.map((e) => e.firstChild.textContent));
    assert.deepEqual(odd, ['high[persistence] /etc/cron.d/x 评分 8', 'suspicious[process] ? (7) 评分 1', '[]  评分 0']);

    // A failed request keeps the list.
    await page.route('**/api/threats', (r) => r.fulfill({status: 503}));
    const before = await page.innerHTML('#threats');
    const n = page.requests.filter((r) => r === 'GET /api/threats').length;
    await page.click('#threats-refresh');
    await requestsReach(page, 'GET /api/threats', n + 1);
    await page.waitForTimeout(200);
    assert.equal(await page.innerHTML('#threats'), before);
    await page.done();
  } finally {
    await srv.stop();
  }
});

test('threat scanning disabled: the all-clear text', async () => {
  const srv = await startServer({logDir: tempDir()});
  const page = await newPage(br);
  try {
    await page.goto(srv.base + '/');
    await page.click('nav [data-tab="security"]');
    await until(page, () => document.getElementById('threats').textContent !== '');
    assert.equal(await page.textContent('#threats'), '未发现疑似恶意程序 ✅');
    await page.done();
  } finally {
    await srv.stop();
  }
});
