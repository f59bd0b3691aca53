// The built vesk daemon with the console and every optional subsystem enabled:
// every route answers with its shape, and the page runs on live data.

import {test} from 'node:test';
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import {AUTH, tempDir, write, launch, newPage, screenshot, until} from './helpers.mjs';

const BIN = process.env.VESK_BIN;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const {port} = s.address(); s.close(() => resolve(port)); });
  });
}

async function poll(fn, what, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const isList = (v) => Array.isArray(v);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const sampleShape = (s) => isObject(s) && ['TS', 'CPU', 'Mem'].every((k) => typeof s[k] === 'number');

test('the daemon serves every route and the page', async () => {
  assert.ok(BIN && fs.existsSync(BIN), 'VESK_BIN names the built vesk binary');
  const logDir = tempDir('vesk-daemon-');
  const scanDir = tempDir('vesk-scan-');
  const port = await freePort();
  const cfgPath = write(logDir, 'config.yaml', `
paths:
  log_dir: ${logDir}
services:
  - name: node
    match: comm
    pattern: node
web:
  enabled: true
  addr: 127.0.0.1:${port}
  auth: {enabled: true, username: ${AUTH.user}, password: ${AUTH.pass}}
report:
  enabled: true
leak:
  enabled: true
metrics:
  enabled: true
  interval_sec: 1
threat:
  enabled: true
  interval_sec: 2
  scan_dirs: [${JSON.stringify(scanDir)}]
notify:
  enabled: false
`);
  const child = spawn(BIN, ['-config', cfgPath], {stdio: ['ignore', 'pipe', 'pipe']});
  let log = '';
  child.stdout.on('data', (d) => { log += d; });
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  const base = `http://127.0.0.1:${port}`;
  const authorization = 'Basic ' + Buffer.from(`${AUTH.user}:${AUTH.pass}`).toString('base64');
  const get = async (p, init = {}) => {
    const r = await fetch(base + p, {...init, headers: {Authorization: authorization}});
    const body = await r.text();
    return {status: r.status, type: r.headers.get('content-type'), body,
      json: () => JSON.parse(body)};
  };
  try {
    await poll(() => log.includes(`web server enabled at http://127.0.0.1:${port}`), 'the start-up line');
    await poll(() => get('/api/metrics/live').then((r) => r.json().system !== null, () => false), 'system samples');
    await poll(() => get('/api/metrics/system').then((r) => isObject(r.json()), () => false), 'a metrics snapshot');

    const page = await get('/');
    assert.equal(page.status, 200);
    assert.equal(page.type, 'text/html; charset=utf-8');
    assert.match(page.body, /<title>vesk 监控面板<\/title>/);
    assert.equal((await get('/assets/app.js')).type, 'application/javascript; charset=utf-8');
    assert.equal((await get('/assets/style.css')).type, 'text/css; charset=utf-8');

    const live = (await get('/api/metrics/live')).json();
    assert.deepEqual(Object.keys(live), ['services', 'system']);
    assert.deepEqual(Object.keys(live.services), ['node']);
    assert.ok(live.system.every(sampleShape));
    assert.ok(live.services.node === null || live.services.node.every(sampleShape));

    const json = async (p) => {
      const r = await get(p);
      assert.equal(r.status, 200, p);
      assert.equal(r.type, 'application/json; charset=utf-8', p);
      return r.json();
    };
    assert.ok(isList(await json('/api/incidents')));
    assert.ok(isList(await json('/api/leaks')));
    const snap = await json('/api/metrics/system');
    for (const k of ['cpu', 'load', 'context', 'mem', 'swap', 'tcp', 'procs', 'fd', 'oom']) assert.ok(isObject(snap[k]), k);
    assert.ok(isList(await json('/api/metrics/history')));
    assert.ok(isList(await json('/api/metrics/alerts')));
    const threats = await json('/api/threats');
    assert.ok(threats === null || isList(threats));
    assert.deepEqual(Object.keys(await json('/api/threats/db')), ['md5', 'sha256', 'patterns', 'files']);
    const reports = await json('/api/reports');
    assert.ok(reports === null || isList(reports));
    assert.deepEqual(await json('/api/status'), {subsystems: {metrics: true, metric_alerts: false, leak: true,
      threat: true, report: true, notify: false}, services: 1});

    assert.equal((await get('/api/incident?dir=20990101-000000-system_cpu')).status, 404);
    assert.equal((await get('/api/incident/file?dir=..&name=monitor.log')).status, 400);
    assert.equal((await get('/api/report?date=2099-01-01&file=00.md')).status, 404);
    const made = (await get('/api/report/now', {method: 'POST'})).json();
    assert.ok(made.path && fs.existsSync(made.path), JSON.stringify(made));
    const listed = await json('/api/reports');
    assert.ok(listed.some((e) => e.manual === true && made.path.endsWith(`/${e.date}/${e.file}`)));
    const md = await get(`/api/report?date=${listed[0].date}&file=${listed[0].file}`);
    assert.equal(md.type, 'text/markdown; charset=utf-8');

    // The page on live data: every tab without a script error.
    const br = await launch();
    try {
      const p = await newPage(br);
      await p.goto(base + '/');
      await until(p, () => document.querySelectorAll('#legend .legend-item').length === 1);
      await screenshot(p, 'daemon-overview');
      for (const tab of ['metrics', 'security', 'incidents', 'reports', 'notifications']) {
        await p.click(`nav [data-tab="${tab}"]`);
        if (tab === 'metrics') await until(p, () => !document.getElementById('metric-tables').hidden);
        await p.waitForLoadState('networkidle');
        await screenshot(p, 'daemon-' + tab);
      }
      await p.done();
    } finally {
      await br.close();
    }
  } finally {
    child.kill('SIGTERM');
    const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r('timeout'), 15000))]);
    if (code === 'timeout') child.kill('SIGKILL');
    assert.equal(code, 0, 'exits cleanly on SIGTERM:\n' + log.slice(-2000));
  }
});

// A robot on loopback that accepts every post and keeps its Markdown.
async function robot() {
  const posts = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      try { posts.push(JSON.parse(body).markdown); } catch (e) { posts.push({text: body}); }
      res.setHeader('content-type', 'application/json');
      res.end('{"errcode":0,"errmsg":"ok"}');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {posts, url: `http://127.0.0.1:${server.address().port}/ding`, close: () => new Promise((r) => server.close(r))};
}

test('alert titles name the host and what fired; their links open the console view', async () => {
  assert.ok(BIN && fs.existsSync(BIN), 'VESK_BIN names the built vesk binary');
  const logDir = tempDir('vesk-daemon-');
  const scanDir = tempDir('vesk-scan-');
  write(scanDir, 'pool-config.txt', 'url: stratum+tcp://pool.invalid:3333\nargs: --donate-level 1\n');
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const rx = await robot();
  // Available memory always fires (any host has less than 100 %) and, on a saturated
  // machine, CPU idle; no other metric rule and no incident trigger can.
  const cfgPath = write(logDir, 'config.yaml', `
paths:
  log_dir: ${logDir}
thresholds:
  system: {cpu_percent: 1000, mem_percent: 1000}
  process: {cpu_percent: 100000, mem_percent: 1000}
web:
  enabled: true
  addr: 127.0.0.1:${port}
  public_url: ${base}/
  auth: {enabled: true, username: ${AUTH.user}, password: ${AUTH.pass}}
metrics:
  enabled: true
  interval_sec: 1
  alert:
    enabled: true
    debounce: 1
    mem_available_min_pct: 100
    cpu_idle_min: 0.000001
    cpu_iowait_max: 100
    core_busy_max: 101
    load_per_core: 100000
    swap_used_max_pct: 100
    disk_free_min_pct: 0
    inode_free_min_pct: 0
    disk_await_warn_ms: 100000000
    disk_await_crit_ms: 100000000
    disk_util_max_pct: 101
    zombie_max: 100000000
    fd_usage_max_pct: 101
threat:
  enabled: true
  interval_sec: 2
  scan_dirs: [${JSON.stringify(scanDir)}]
  notify: true
notify:
  enabled: true
  dingtalk:
    enabled: true
    webhook: ${rx.url}
`);
  const child = spawn(BIN, ['-config', cfgPath], {stdio: ['ignore', 'pipe', 'pipe']});
  let log = '';
  child.stdout.on('data', (d) => { log += d; });
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  const host = os.hostname();
  const esc = (t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  try {
    const metric = await poll(() => rx.posts.find((p) => p.text && p.text.includes('系统告警')), 'a metric alert', 30000);
    const fired = metric.text.split('\n').filter((l) => l.startsWith('- [')).length;
    const what = fired > 1 ? `(CPU |内存)使用率 \\d+% 等 ${fired} 条` : '内存使用率 \\d+%';
    assert.match(metric.title, new RegExp(`^${esc(host)}: ${what}$`));
    assert.ok(metric.text.endsWith(`\n\n[在控制台查看](${base}/#metrics)`), metric.text);
    const threat = await poll(() => rx.posts.find((p) => p.text && /pool\\?-config\.txt/.test(p.text)), 'a threat alert', 30000);
    assert.match(threat.title, new RegExp(`^${esc(host)}: 疑似恶意程序 .+`));
    assert.ok(threat.text.endsWith(`\n\n[在控制台查看](${base}/#security)`), threat.text);

    const br = await launch();
    try {
      const p = await newPage(br);
      // The links of both alerts open their tabs.
      for (const [link, tab] of [[`${base}/#metrics`, 'metrics'], [`${base}/#security`, 'security']]) {
        await p.goto(link);
        await until(p, (t) => !document.getElementById('tab-' + t).hidden, tab);
      }
      await until(p, () => /pool-config\.txt/.test(document.getElementById('threats').textContent));
      // The delivery log lists the same titles.
      await p.click('nav [data-tab="notifications"]');
      await until(p, () => document.querySelectorAll('#notify-table tbody tr').length >= 2);
      const titles = await p.$$eval('#notify-table tbody tr td:nth-child(6)', (tds) => tds.map((t) => t.textContent));
      assert.ok(titles.includes(metric.title) && titles.includes(threat.title), titles.join('|'));
      await screenshot(p, 'daemon-alert-titles');
      await p.done();
    } finally {
      await br.close();
    }
  } finally {
    child.kill('SIGTERM');
    const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r('timeout'), 15000))]);
    if (code === 'timeout') child.kill('SIGKILL');
    await rx.close();
    assert.equal(code, 0, 'exits cleanly on SIGTERM:\n' + log.slice(-2000));
  }
});
