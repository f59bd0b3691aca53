// A console that explains itself: a part whose subsystem is switched off says so
// and names the configuration key that turns it on, as /api/status tells.

import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {tempDir, startServer, launch, newPage, screenshot, until} from './helpers.mjs';

// Every notice: the tab it is on, and the keys it names.
const NOTICES = {
  'off-leak': ['overview', ['leak.enabled: true', 'services']],
  'off-leak-services': ['overview', ['services', 'name', 'match', 'pattern']],
  'off-services': ['overview', ['services', 'name', 'match', 'pattern']],
  'off-metrics': ['metrics', ['metrics.enabled: true']],
  'off-metric-alerts': ['metrics', ['metrics.alert.enabled: true']],
  'off-threat': ['security', ['threat.enabled: true', 'threat.scan_dirs']],
  'off-report': ['reports', ['report.enabled: true', 'services', 'access_logs']],
  'off-notify': ['notifications', ['notify.enabled: true', 'notify.dingtalk', 'notify.wecom', 'notify.email']],
};

const SERVICES = 'services:\n  - name: api\n    match: cmdline\n    pattern: api-server\n';
const ALL_ON = SERVICES + 'leak:\n  enabled: true\nmetrics:\n  enabled: true\n  alert:\n    enabled: true\n' +
  'threat:\n  enabled: true\nreport:\n  enabled: true\nnotify:\n  enabled: true\n';

// Which notices a page shows once its status is in, with the keys each names;
// every tab is visited so that visibility is what a user would see.
async function shownNotices(page, base) {
  await page.goto(base + '/');
  await page.evaluate(() => window.vesk.status);
  const shown = {};
  for (const [id, [tab]] of Object.entries(NOTICES)) {
    await page.click(`nav [data-tab="${tab}"]`);
    if (await page.isVisible('#' + id)) {
      shown[id] = await page.$$eval(`#${id} code`, (c) => c.map((x) => x.textContent));
    }
  }
  return shown;
}

let br;
before(async () => { br = await launch(); });
after(async () => { await br.close(); });

test('each switched-off subsystem names its key; switched on, nothing is said', async () => {
  const cases = [
    {name: 'all off', config: '', shown: ['off-leak', 'off-services', 'off-metrics', 'off-threat', 'off-report', 'off-notify']},
    {name: 'leak on without services', config: 'leak:\n  enabled: true\nmetrics:\n  enabled: true\n',
      shown: ['off-leak-services', 'off-services', 'off-metric-alerts', 'off-threat', 'off-report', 'off-notify']},
    {name: 'all on', config: ALL_ON, shown: []},
  ];
  for (const c of cases) {
    const srv = await startServer({logDir: tempDir(), config: c.config});
    const page = await newPage(br);
    try {
      const shown = await shownNotices(page, srv.base);
      assert.deepEqual(Object.keys(shown), c.shown, c.name);
      for (const id of c.shown) assert.deepEqual(shown[id], NOTICES[id][1], `${c.name}: ${id}`);
      if (c.name === 'all off') {
        await page.click('nav [data-tab="metrics"]');
        assert.equal(await page.textContent('#off-metrics'),
          '系统指标未开启：在配置中设置 metrics.enabled: true 并重启 vesk，即可采集 CPU、内存、磁盘、网络与 TCP 指标。');
        await screenshot(page, 'metrics-off');
      }
      await page.done();
    } finally {
      await srv.stop();
    }
  }
});

test('without a status answer nothing is claimed to be off', async () => {
  const srv = await startServer({logDir: tempDir()});
  const page = await newPage(br);
  try {
    await page.route('**/api/status', (r) => r.fulfill({status: 404}));
    assert.deepEqual(await shownNotices(page, srv.base), {});
    // The tabs still show their own empty states.
    await page.click('nav [data-tab="security"]');
    await until(page, () => document.getElementById('threats').textContent !== '');
    assert.equal(await page.textContent('#threats'), '未发现疑似恶意程序 ✅');
    await page.done();
  } finally {
    await srv.stop();
  }
});
