// Shared pieces of the console browser tests: a fixture console server over the
// real subsystems, Debian's chromium through playwright-core, fixture files.

import {spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import {chromium} from 'playwright-core';

export const SERVER = process.env.VESK_WEB_FIXTURE_SERVER;
export const ARTIFACTS = process.env.VESK_UI_ARTIFACTS || path.join(os.tmpdir(), 'vesk-ui-artifacts');

export function tempDir(prefix = 'vesk-ui-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export function write(root, rel, content) {
  const p = path.join(root, rel);
  fs.mkdirSync(path.dirname(p), {recursive: true});
  fs.writeFileSync(p, content);
  return p;
}

// A YAML configuration: the log directory, the console on 127.0.0.1:0, and the
// extra top-level text given (sections and services).
export function configText(logDir, extra = '') {
  return `paths:\n  log_dir: ${logDir}\nweb:\n  enabled: true\n  addr: 127.0.0.1:0\n${extra}`;
}

// The credentials of the fixture consoles and of the browsers launch() starts.
export const AUTH = {user: 'admin', pass: 's3cret'};

// Starts the fixture server, with authentication (AUTH) unless auth is null;
// resolves to {port, base, stop}.
export async function startServer({logDir, config = '', seed = {}, auth = AUTH}) {
  assert.ok(SERVER, 'VESK_WEB_FIXTURE_SERVER names the fixture server binary');
  let cfg = configText(logDir, config);
  if (auth) {
    cfg = cfg.replace('  addr: 127.0.0.1:0\n',
      `  addr: 127.0.0.1:0\n  auth:\n    enabled: true\n    username: ${auth.user}\n    password: ${auth.pass}\n`);
  }
  const cfgPath = write(logDir, 'config.yaml', cfg);
  const seedPath = write(logDir, 'seed.json', JSON.stringify(seed));
  const child = spawn(SERVER, [cfgPath, seedPath], {stdio: ['pipe', 'pipe', 'pipe']});
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('fixture server did not start: ' + err)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /LISTENING (\d+)/.exec(out);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`fixture server exited ${code}: ${err}`)); });
  });
  child.removeAllListeners('exit');
  return {
    port,
    base: `http://127.0.0.1:${port}`,
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once('exit', resolve);
      child.stdin.end();
      setTimeout(() => { if (child.exitCode === null) child.kill('SIGKILL'); }, 5000).unref();
    }),
  };
}

// Debian's chromium with a new empty profile directory, kept off the network.
// It answers a console's login with AUTH unless httpCredentials says otherwise
// (null: no credentials). Returns {context, close}; every page of a test lives in
// this context.
export async function launch({httpCredentials = {username: AUTH.user, password: AUTH.pass}, ...options} = {}) {
  const userDataDir = tempDir('vesk-chromium-');
  if (httpCredentials) options.httpCredentials = httpCredentials;
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: {width: 1280, height: 900},
    ...options,
  });
  return {
    context,
    close: async () => {
      await context.close();
      fs.rmSync(userDataDir, {recursive: true, force: true});
    },
  };
}

// Records what the page draws: fillText calls and the canvases, before any page
// script runs.
const INSTRUMENT = () => {
  window.__texts = [];
  const orig = CanvasRenderingContext2D.prototype.fillText;
  CanvasRenderingContext2D.prototype.fillText = function (text, x, y) {
    window.__texts.push({canvas: this.canvas.id, text: String(text), x, y});
    return orig.apply(this, arguments);
  };
};

// A new page that fails the test on any script error. Every request the page
// makes is recorded in page.requests as "METHOD /path?query".
export async function newPage(browser) {
  const page = await browser.context.newPage();
  page.errors = [];
  page.requests = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('request', (r) => {
    const u = new URL(r.url());
    page.requests.push(`${r.method()} ${u.pathname}${u.search}`);
  });
  await page.addInitScript(INSTRUMENT);
  page.done = async () => {
    assert.deepEqual(page.errors, [], 'no script error on the page');
    await page.close();
  };
  return page;
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, {recursive: true});
  await page.screenshot({path: path.join(ARTIFACTS, name + '.png'), fullPage: true});
}

// Waits until the function (run in the page) returns a truthy value.
export async function until(page, fn, arg) {
  await page.waitForFunction(fn, arg, {timeout: 10000});
}

export function apiCalls(page, prefix) {
  return page.requests.filter((r) => r.startsWith('GET ' + prefix) || r.startsWith('POST ' + prefix));
}

// Facts about one canvas, computed in the page: its sizes, and for each colour
// asked for the device-pixel positions where it occurs (RGB within tol, any
// visible alpha, so antialiased one-pixel lines count).
export async function canvasInfo(page, id, colours = [], tol = 30) {
  return page.evaluate(([cid, cols, t]) => {
    const c = document.getElementById(cid);
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const hits = {};
    for (const hex of cols) {
      const n = parseInt(hex.slice(1), 16);
      const r = (n >> 16) & 255, g = (n >> 8) & 255, b = n & 255;
      const found = [];
      for (let i = 0; i < d.length; i += 4) {
        if (d[i + 3] > 50 && Math.abs(d[i] - r) <= t && Math.abs(d[i + 1] - g) <= t && Math.abs(d[i + 2] - b) <= t) {
          const p = i / 4;
          found.push([p % c.width, Math.floor(p / c.width)]);
        }
      }
      hits[hex] = found;
    }
    return {width: c.width, height: c.height, dpr: window.devicePixelRatio, cssWidth: c.clientWidth,
      cssHeight: c.clientHeight, hits};
  }, [id, colours, tol]);
}

// Waits until the page has made at least n requests whose text starts with the
// prefix ("GET /api/leaks").
export async function requestsReach(page, prefix, n) {
  const deadline = Date.now() + 10000;
  while (page.requests.filter((r) => r.startsWith(prefix)).length < n) {
    if (Date.now() > deadline) throw new Error(`fewer than ${n} requests ${prefix}: ${page.requests}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export function labelsOf(texts, canvas) {
  // The five grid labels of the last drawing of that canvas.
  const mine = texts.filter((t) => t.canvas === canvas);
  return mine.slice(-5).map((t) => t.text);
}
