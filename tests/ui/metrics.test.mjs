// The metrics tab over a real collector and alert engine reading a fixture /proc.

import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {tempDir, write, startServer, launch, newPage, screenshot, until, requestsReach,
  apiCalls} from './helpers.mjs';

function tcp(state, slot) {
  return `  ${slot}: 0100007F:1F90 0100007F:C350 ${state} 00000000:00000000 00:00000000 00000000     0        0 ${1000 + slot} 1 0000000000000000 100 0 0 10 0\n`;
}

function fixtureProc(root) {
  write(root, 'stat', 'cpu  1000 0 500 8000 200 0 0 0 0 0\ncpu0 500 0 250 4000 100 0 0 0 0 0\n' +
    'cpu1 500 0 250 4000 100 0 0 0 0 0\nintr 123456 1 2\nctxt 987654\nprocs_running 1\n');
  write(root, 'meminfo', 'MemTotal:       16384000 kB\nMemFree:         1024000 kB\n' +
    'MemAvailable:    6553600 kB\nBuffers:          512000 kB\nCached:          2048000 kB\n' +
    'SwapTotal:       2097152 kB\nSwapFree:        1572864 kB\n');
  write(root, 'vmstat', 'pswpin 100\npswpout 200\noom_kill 3\n');
  write(root, 'diskstats', '   8       0 sda 1000 0 8000 500 2000 0 16000 1000 0 1500 1500\n');
  write(root, 'net/dev', 'Inter-|   Receive                                                |  Transmit\n' +
    ' face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n' +
    '    lo: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n  eth0: 1024000 1000 0 5 0 0 0 0 2048000 2000 0 3 0 0 0 0\n');
  const header = '  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n';
  write(root, 'net/tcp', header + tcp('01', 0) + tcp('01', 1) + tcp('06', 2) + tcp('08', 3) + tcp('0A', 4));
  write(root, 'net/tcp6', header + tcp('01', 5));
  write(root, 'loadavg', '1.25 0.75 0.50 2/345 12345\n');
  write(root, 'uptime', '172800.00 300000.00\n');
  write(root, 'sys/fs/file-nr', '1024\t0\t65536\n');
  write(root, 'mounts', '/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /data<b>&x xfs rw 0 0\ntmpfs /run tmpfs rw 0 0\n');
  const states = {1: 'S', 2: 'Z', 3: 'R', 4: 'Z'};
  for (const [pid, st] of Object.entries(states)) write(root, `${pid}/stat`, `${pid} (p${pid}) ${st} 1 1 1 0 -1\n`);
}

async function metricsServer() {
  const logDir = tempDir();
  const proc = logDir + '/proc';
  fixtureProc(proc);
  return startServer({
    logDir,
    config: 'metrics:\n  enabled: true\n  alert:\n    enabled: true\n    debounce: 1\n    mem_available_min_pct: 60\n',
    seed: {metrics: {proc_root: proc, collections: 2, evaluate: true,
      statfs: {'/': [4096, 1000000, 400000, 350000, 1000, 915], '/data<b>&x': [4096, 2000000, 1000000, 900000, 1000, 900]}}},
  });
}

// Every table of the tab as rows of cell texts, keyed by its card heading.
function readTables(page) {
  return page.$$eval('#tab-metrics .card', (cards) => cards.map((c) => [c.querySelector('h2').textContent,
    Array.from(c.querySelectorAll('tr')).map((tr) => Array.from(tr.children).map((td) => td.textContent))]));
}

let br;
before(async () => { br = await launch(); });
after(async () => { await br.close(); });

test('tables in their order and formats, alerts from the engine', async () => {
  const srv = await metricsServer();
  const page = await newPage(br);
  try {
    await page.goto(srv.base + '/');
    await page.click('nav [data-tab="metrics"]');
    await until(page, () => !document.getElementById('metric-tables').hidden);
    const tables = await readTables(page);
    assert.deepEqual(tables.map(([h]) => h), ['活跃告警', 'CPU / 负载', '内存 / Swap', '磁盘容量 / inode',
      '磁盘 IO', '网络', 'TCP 连接', '进程 / 句柄 / OOM']);
    const t = Object.fromEntries(tables);
    const cpu = Object.fromEntries(t['CPU / 负载']);
    assert.deepEqual(Object.keys(cpu), ['使用率', 'user', 'system', 'iowait', 'idle', 'Load 1/5/15', '上下文切换/s', '中断/s']);
    assert.equal(cpu['Load 1/5/15'], '1.25 / 0.75 / 0.50  核数 2');
    assert.match(cpu['使用率'], /^\d+\.\d%$/);
    assert.match(cpu['上下文切换/s'], /^\d+$/);
    assert.deepEqual(t['内存 / Swap'], [
      ['总内存', '15.63 GB'],
      ['可用(MemAvailable)', '6.25 GB (40.0%)'],
      ['已用', '9.38 GB (60.0%)'],
      ['buff/cache', '2.44 GB'],
      ['Swap 总/用', '2.00 GB / 0.50 GB (25.0%)'],
      ['si/so 页/s', '0 / 0'],
    ]);
    assert.deepEqual(t['磁盘容量 / inode'], [
      ['挂载点', '类型', '总', '已用%', '剩余%', 'inode剩余%'],
      ['/', 'ext4', '3.81 GB', '60.0', '35.0', '91.5'],
      ['/data<b>&x', 'xfs', '7.63 GB', '50.0', '45.0', '90.0'],
    ]);
    assert.deepEqual(t['磁盘 IO'], [
      ['设备', 'r/s', 'w/s', '读KB/s', '写KB/s', 'await ms', 'util%'],
      ['sda', '0.0', '0.0', '0.0', '0.0', '0.0', '0.0'],
    ]);
    assert.deepEqual(t['网络'], [
      ['网卡', '入KB/s', '出KB/s', '入包/s', '出包/s', '丢包 in/out'],
      ['eth0', '0.0', '0.0', '0', '0', '0/0'],
    ]);
    assert.deepEqual(t['TCP 连接'], [['ESTABLISHED', '3'], ['TIME_WAIT', '1'], ['CLOSE_WAIT', '1'], ['总连接', '6']]);
    assert.deepEqual(t['进程 / 句柄 / OOM'], [['进程总数', '4'], ['僵尸进程', '2'], ['运行中', '1'],
      ['文件句柄', '1024 / 65536 (1.6%)'], ['OOM 累计', '3'], ['运行时长', '2.0 天']]);
    assert.equal(await page.$$eval('#tab-metrics td b', (e) => e.length), 0);

    const alerts = await page.$$eval('#alerts .item', (els) => els.map((e) => ({text: e.textContent,
      hl: e.classList.contains('hl'), strong: e.querySelector('.badge').classList.contains('strong')})));
    assert.deepEqual(alerts, [{text: 'warning可用内存 40.0% 低于 60%', hl: false, strong: false}]);
    await screenshot(page, 'metrics');

    // Every 5 s: the snapshot first, then the alerts.
    await page.clock.install();
    const n = apiCalls(page, '/api/metrics/alerts').length;
    await page.clock.runFor(5000);
    await requestsReach(page, 'GET /api/metrics/alerts', n + 1);
    const order = page.requests.filter((r) => r.startsWith('GET /api/metrics/'));
    assert.deepEqual(order.slice(-2), ['GET /api/metrics/system', 'GET /api/metrics/alerts']);

    // A critical alert is emphasised; markup in a message is text.
    await page.route('**/api/metrics/alerts', (r) => r.fulfill({status: 200, contentType: 'application/json',
      body: JSON.stringify([{severity: 'critical', message: '<b>磁盘</b> await'}, {severity: 'warning', message: 'w'}])}));
    await page.clock.runFor(5000);
    await until(page, () => document.querySelectorAll('#alerts .item').length === 2);
    const crit = await page.$$eval('#alerts .item', (els) => els.map((e) => [e.textContent,
      e.classList.contains('hl'), e.querySelector('.badge').classList.contains('strong')]));
    assert.deepEqual(crit, [['critical<b>磁盘</b> await', true, true], ['warningw', false, false]]);

    // A failed alerts request counts as no alerts; the tables stay filled.
    await page.route('**/api/metrics/alerts', (r) => r.fulfill({status: 500}));
    await page.clock.runFor(5000);
    await until(page, () => document.getElementById('alerts').textContent === '无活跃告警 ✅');
    assert.deepEqual(await readTables(page), tables.map(([h, rows]) => h === '活跃告警' ? [h, []] : [h, rows]));

    // A failed snapshot request changes nothing and skips the alerts request.
    await page.unroute('**/api/metrics/alerts');
    await page.route('**/api/metrics/system', (r) => r.abort());
    const before = await page.innerHTML('#tab-metrics');
    const alertCalls = apiCalls(page, '/api/metrics/alerts').length;
    const sysCalls = apiCalls(page, '/api/metrics/system').length;
    await page.clock.runFor(5000);
    await requestsReach(page, 'GET /api/metrics/system', sysCalls + 1);
    await page.waitForTimeout(200);
    assert.equal(apiCalls(page, '/api/metrics/alerts').length, alertCalls);
    assert.equal(await page.innerHTML('#tab-metrics'), before);
    await page.done();
  } finally {
    await srv.stop();
  }
});

test('metrics disabled: the empty alert list and the key that turns metrics on', async () => {
  const srv = await startServer({logDir: tempDir()});
  const page = await newPage(br);
  try {
    await page.goto(srv.base + '/');
    await page.click('nav [data-tab="metrics"]');
    await until(page, () => document.getElementById('alerts').textContent !== '');
    await page.evaluate(() => window.vesk.status);
    assert.equal(await page.innerText('#tab-metrics'),
      '系统指标未开启：在配置中设置 metrics.enabled: true 并重启 vesk，即可采集 CPU、内存、磁盘、网络与 TCP 指标。\n' +
      '活跃告警\n无活跃告警 ✅');
    assert.equal(await page.isHidden('#metric-tables'), true);
    await page.done();
  } finally {
    await srv.stop();
  }
});
