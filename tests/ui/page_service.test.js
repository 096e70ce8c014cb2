'use strict';
// The page as the program serves it: the four files, the real state document, and the requests
// the page sends getting past the program's guard.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');

let server;
let browser;

test.before(async () => {
  server = await h.startServer();
  browser = await h.launch();
});

test.after(async () => {
  await browser?.close();
  await server?.close();
});

test('the program serves the page files without caching', async (t) => {
  if (server.kind !== 'program') return t.skip('needs the program (TOLVEX_BIN)');
  for (const [path, type] of [['/', 'text/html'], ['/index.html', 'text/html'], ['/i18n.js', 'javascript'],
    ['/guide.js', 'javascript'], ['/icon.svg', 'image/svg+xml']]) {
    const r = await h.httpGet(server.base + path);
    assert.equal(r.status, 200, path);
    assert.ok(r.headers['content-type'].includes(type), `${path}: ${r.headers['content-type']}`);
    assert.equal(r.headers['cache-control'], 'no-store', path);
  }
});

test('the page draws the real state document and its requests pass the guard', async (t) => {
  if (server.kind !== 'program') return t.skip('needs the program (TOLVEX_BIN)');
  const page = await h.newPage(browser.context);
  const answers = [];
  page.on('response', async (r) => {
    const url = new URL(r.url());
    if (!url.pathname.startsWith('/api/') || url.pathname === '/api/state') return;
    answers.push({ method: r.request().method(), path: url.pathname, status: r.status(), body: await r.text().catch(() => '') });
  });
  const failed = [];
  page.on('requestfailed', (r) => failed.push(r.url()));
  await page.goto(server.base + '/?lang=en');
  await page.waitForFunction(() => state !== null);
  const T = await page.evaluate(() => I18N.en);
  const v = await page.evaluate(() => ({
    ver: document.getElementById('verText').textContent,
    net: document.getElementById('netLine').textContent,
    pack: document.getElementById('packLine').textContent,
    none: !!document.querySelector('#list .none'),
    icon: document.querySelector('header img').naturalWidth,
  }));
  assert.equal(v.ver, 'v1.1.3');
  // The test's network namespace has only loopback, and no release server can be reached.
  assert.equal(v.net, T.net_none);
  assert.ok([T.pack_wait, T.pack_err].includes(v.pack), v.pack);
  assert.equal(v.none, true);
  assert.ok(v.icon > 0, 'icon loaded');

  // The start-up scan request, then one from the button: both accepted by the program.
  const scans = () => answers.filter((a) => a.path === '/api/scan');
  await h.waitFor(() => scans().length >= 1, { what: 'start-up scan' });
  const n = scans().length;
  await page.click('#rescanBtn');
  await h.waitFor(() => scans().length > n, { what: 'rescan answer' });
  for (const a of scans()) assert.deepEqual([a.method, a.status, a.body], ['POST', 200, 'ok']);

  // Adding reaches the handler: a text that is no address is refused by it (400), not by the guard.
  await page.fill('#addIp', 'no address');
  await page.press('#addIp', 'Enter');
  await h.waitFor(() => answers.some((a) => a.path === '/api/add'), { what: 'add answer' });
  const add = answers.find((a) => a.path === '/api/add');
  assert.deepEqual([add.method, add.status, add.body], ['POST', 400, 'bad ip\n']);

  // Installing a speaker the program does not know reaches the install handler.
  await page.evaluate(() => install('10.99.99.99'));
  await h.waitFor(() => answers.some((a) => a.path === '/api/install'), { what: 'install answer' });
  const inst = answers.find((a) => a.path === '/api/install');
  assert.equal(inst.method, 'POST');
  assert.notEqual(inst.status, 403, 'install passed the guard');

  await page.evaluate(() => showLog('10.99.99.99'));
  await h.waitFor(() => answers.some((a) => a.path === '/api/log'), { what: 'log answer' });
  assert.equal(answers.find((a) => a.path === '/api/log').status, 200);

  assert.deepEqual(failed, []);
  assert.deepEqual(page.errors, []);
  await page.close();
});
