'use strict';
// Fixtures for the page tests: the page's server (the real program, or a plain file server while
// developing the page), a Chromium with a fresh profile, crafted state documents and helpers
// that wait for conditions with deadlines.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const SOURCE_DIR = process.env.TOLVEX_SOURCE_DIR || path.resolve(__dirname, '../../..');
const CHROMIUM = process.env.TOLVEX_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const SHOT_DIR = path.join(SOURCE_DIR, 'test-artifacts', 'screenshots');

function mkTemp(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Polls `fn` until it returns a truthy value or `timeout` ms have passed; returns that value.
async function waitFor(fn, { timeout = 5000, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Waits until the card of `ip` shows `state` ("done", "fail", ...). On time-out the error tells
// what the card showed last and the speaker's record in the program's state document.
async function waitCardState(page, ip, state, timeout) {
  const card = page.locator(`.spk[data-ip="${ip}"]`);
  let shown = '';
  try {
    await waitFor(async () => {
      const classes = await card.getAttribute('class');
      shown = `"${classes}": ${(await card.innerText()).replace(/\s+/g, ' ')}`;
      return classes.split(' ').includes(`st-${state}`);
    }, { timeout, what: `${ip} to be "${state}"` });
  } catch (e) {
    const record = await page.evaluate(async (x) => {
      const doc = await (await fetch('/api/state')).json();
      return JSON.stringify(doc.speakers.find((s) => s.ip === x));
    }, ip).catch((err) => `(no state document: ${err})`);
    throw new Error(`${e.message}; the card shows ${shown}; the record: ${record}`);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The program sweeps every private network the machine has; it may only run where the only
// interface is loopback (a network namespace made for the test, see CMakeLists.txt).
function assertIsolated() {
  const outside = Object.entries(os.networkInterfaces())
    .filter(([, addrs]) => addrs.some((a) => !a.internal))
    .map(([name]) => name);
  if (outside.length) {
    throw new Error(`refusing to start the program with network interfaces ${outside.join(', ')}; ` +
      "run the tests under 'unshare -n' with only loopback up");
  }
}

function httpGet(url) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.setTimeout(2000, () => req.destroy(new Error('timeout')));
  });
}

async function startProgram(bin) {
  assertIsolated();
  if (!fs.existsSync(bin)) throw new Error(`TOLVEX_BIN ${bin} does not exist`);
  const port = await freePort();
  const home = mkTemp('tolvex-page-');
  const env = { ...process.env, XDG_CONFIG_HOME: home, HOME: home, TMPDIR: home };
  const proc = spawn(bin, ['-nobrowser', '-port', String(port)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (c) => { output += c; });
  proc.stderr.on('data', (c) => { output += c; });
  let exited = null;
  const exit = new Promise((resolve) => proc.on('exit', (code, sig) => { exited = code ?? sig; resolve(); }));
  const base = `http://127.0.0.1:${port}`;
  try {
    await waitFor(async () => {
      if (exited !== null) throw new Error(`program exited (${exited}): ${output}`);
      return (await httpGet(base + '/')).status === 200;
    }, { timeout: 15000, what: `${bin} to serve the page` });
  } catch (e) {
    proc.kill('SIGKILL');
    throw e;
  }
  return {
    base,
    kind: 'program',
    output: () => output,
    async close() {
      if (exited === null) {
        proc.kill('SIGTERM');
        const t = setTimeout(() => proc.kill('SIGKILL'), 3000);
        await exit;
        clearTimeout(t);
      }
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
};

// A plain file server for the page folder, used only while the program is not given (TOLVEX_BIN
// unset). It knows no /api route: tests that need one feed it through page.route.
async function startStatic(dir) {
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, 'http://x').pathname.slice(1) || 'index.html';
    const file = path.join(dir, path.basename(name));
    if (name.includes('/') || !fs.existsSync(file)) {
      res.writeHead(404, { 'Cache-Control': 'no-store' });
      res.end('404 page not found\n');
      return;
    }
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
      'Cache-Control': 'no-store',
    });
    res.end(fs.readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    kind: 'static',
    output: () => '',
    close: () => new Promise((r) => server.close(r)),
  };
}

function startServer() {
  if (process.env.TOLVEX_BIN) return startProgram(process.env.TOLVEX_BIN);
  return startStatic(process.env.TOLVEX_UI_DIR || path.join(SOURCE_DIR, 'ui'));
}

// A Chromium with a profile of its own. `acceptLang` sets the browser's preferred languages;
// `env` adds to the browser's environment.
async function launch({ acceptLang = 'en-US,en', viewport = { width: 1180, height: 820 }, env = {} } = {}) {
  const profile = mkTemp('tolvex-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_ARGS, `--accept-lang=${acceptLang}`],
    viewport,
    env: { ...process.env, ...env },
  });
  // Nothing may leave the machine: every address that is not the local service is refused.
  await context.route((url) => !/^(127\.0\.0\.1|localhost)$/.test(url.hostname), (route) => route.abort());
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens a new page and collects the script errors it raises.
async function newPage(context) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  return page;
}

const SPEAKER = {
  ip: '192.168.1.25', port: 30010, model: 'M9', serial: 'S1', mac: '', sdk: 19, root: true,
  supported: true, appVer: '', state: 'found', step: '', stepArg: '', sub: '', pct: -1, speed: '',
  err: '', errArg: '', seen: 0, start: 0, end: 0, upgrades: 0, ciCode: '', ciSt: '', ciMsg: '', ciErr: '',
};

function speaker(fields = {}) {
  return { ...SPEAKER, ...fields };
}

function stateDoc(fields = {}) {
  return {
    dataDir: '/tmp/x', nets: [{ ip: '192.168.1.10', name: 'eth0' }], os: 'windows',
    pack: { err: '' }, round: 1, scanning: false, speakers: [], ver: '1.1.3', ...fields,
  };
}

// Serves `/api/state` from the test: `feed.set(doc)` changes the document of the next refresh.
// Every other /api request is recorded and answered "ok" (or `logText` for /api/log), so that
// nothing the page does reaches the program behind it.
async function feedState(page, doc, { logText = '' } = {}) {
  const feed = { doc, states: 0, actions: [], shown: 0 };
  feed.set = (d) => { feed.doc = d; };
  // Feeds `d` and waits until the page has drawn it. The page keeps the whole document as
  // `state` and draws in the same task, so a marker key (which the page never reads) shows it.
  feed.show = async (d) => {
    const mark = ++feed.shown;
    feed.doc = { ...d, testMark: mark };
    await waitFor(() => page.evaluate((m) => typeof state === 'object' && state && state.testMark === m, mark),
      { what: `document ${mark} drawn` });
  };
  await page.route((url) => url.pathname.startsWith('/api/'), (route) => {
    const req = route.request();
    const url = new URL(req.url());
    if (url.pathname === '/api/state') {
      feed.states++;
      route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8', body: JSON.stringify(feed.doc) });
      return;
    }
    feed.actions.push({ method: req.method(), path: url.pathname, search: url.search, url: req.url() });
    route.fulfill({ status: 200, contentType: 'text/plain', body: url.pathname === '/api/log' ? logText : 'ok' });
  });
  return feed;
}

// Fills the first "{a}" of a table text the way the page does.
function f(text, a) {
  return String(text ?? '').replace('{a}', () => (a == null ? '' : String(a)));
}

async function shot(page, name) {
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  const file = path.join(SHOT_DIR, name + '.png');
  await page.screenshot({ path: file, fullPage: true, animations: 'disabled' });
  return file;
}

module.exports = {
  SOURCE_DIR, SHOT_DIR, waitFor, waitCardState, startServer, launch, newPage, speaker, stateDoc, feedState, f, shot, httpGet,
};
