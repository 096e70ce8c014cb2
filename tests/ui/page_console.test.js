'use strict';
// The staff console of the test support server in a real browser: a request filed by a client
// appears with its speaker fields, and the buttons reach the client's next poll; progress lines,
// shell output and the end report show up as the client sends them.

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { spawn } = require('node:child_process');
const h = require('./lib/harness');

const BIN = process.env.TOLVEX_SUPPORT_BIN;

function startSupportServer() {
  const proc = spawn(BIN, [], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.on('data', (c) => { out += c; });
  proc.stderr.on('data', (c) => { out += c; });
  return h.waitFor(() => {
    const m = out.match(/serving at (\S+)\n/);
    return m && { base: m[1], proc };
  }, { timeout: 10000, what: 'support-server to start' });
}

function call(base, method, path, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(base + path, { method, headers: { 'Content-Type': 'application/json' } }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, body: text ? JSON.parse(text) : null }));
    });
    req.on('error', reject);
    if (body) req.write(JSON.stringify(body));
    req.end();
  });
}

let server;
let browser;

test.before(async () => {
  if (!BIN) return;
  server = await startSupportServer();
  browser = await h.launch();
});

test.after(async () => {
  await browser?.close();
  server?.proc.kill('SIGTERM');
});

test('the console shows a request and its buttons reach the client', async (t) => {
  if (!BIN) return t.skip('needs the support server (TOLVEX_SUPPORT_BIN)');
  const { base } = server;
  const page = await h.newPage(browser.context);
  await page.goto(base + '/console');
  await page.locator('.empty').waitFor();

  const fields = { client: 'pc', cver: '1.1.3', model: 'VK-<b>S1</b>', ip: '127.0.0.2', serial: 'DEMO-2',
    mac: '02:1a:11:f0:00:01', android: '19', pack: '3.2.0' };
  const filed = (await call(base, 'POST', '/ci/new', fields)).body;
  const poll = async () => (await call(base, 'GET', `/ci/poll?c=${encodeURIComponent(filed.c)}&t=${encodeURIComponent(filed.t)}`)).body;
  const post = (path, body) => call(base, 'POST', path, { c: filed.c, t: filed.t, ...body });

  const card = page.locator(`.ticket[data-code="${filed.c}"]`);
  await card.waitFor({ timeout: 5000 });
  assert.equal(await card.locator('.code').innerText(), filed.c);
  for (const [k, v] of Object.entries(fields)) {
    assert.equal(await card.locator(`[data-field="${k}"]`).innerText(), v, k);  // as text, markup escaped
  }
  assert.equal(await card.locator('.st').innerText(), 'wait');

  await card.locator('button[data-act="go"]').click();
  await card.locator('.msg-in').fill('Xin chào, giữ loa bật nhé');
  await card.locator('button[data-act="msg"]').click();
  await card.locator('.shell-in').fill('getprop ro.product.model');
  await card.locator('.shell-in').press('Enter');
  await h.waitFor(async () => (await card.locator('.shell').count()) === 1, { what: 'shell command listed' });
  const reply = await poll();
  assert.equal(reply.st, 'go');
  assert.deepEqual(reply.cmds.map((c) => [c.type, c.text, c.cmd]), [
    ['go', '', ''], ['msg', 'Xin chào, giữ loa bật nhé', ''], ['shell', '', 'getprop ro.product.model']]);
  assert.equal(await card.locator('.msg-in').inputValue(), '');
  assert.match(await card.locator('.msgs').innerText(), /Xin chào, giữ loa bật nhé/);

  // The client reports progress, the command's output and the end of the install.
  await post('/ci/log', { text: 'Kết nối loa', step: 'connect' });
  await post('/ci/log', { text: 'Chép vào loa 40%', step: 'push', pct: 40 });
  await post('/ci/out', { id: reply.cmds[2].id, text: 'VK-S1\n<script>x</script>' });
  await h.waitFor(async () => (await card.locator('.line').count()) === 2, { what: 'progress lines' });
  assert.equal(await card.locator('.st').innerText(), 'run');
  assert.match(await card.locator('.line').nth(1).innerText(), /Chép vào loa 40%\s*push 40%/);
  await h.waitFor(async () => (await card.locator('.shell pre.out').count()) === 1, { what: 'shell output' });
  assert.equal(await card.locator('.shell pre.out').innerText(), 'VK-S1\n<script>x</script>');
  await post('/ci/end', { ok: true });
  await card.locator('.end.ok').waitFor({ timeout: 5000 });
  await h.shot(page, 'console-done');

  await card.locator('button[data-act="cancel"]').click();
  await h.waitFor(async () => (await card.locator('.st').innerText()) === 'cancel', { what: 'cancel shown' });
  assert.deepEqual((await poll()).cmds.map((c) => c.type), ['cancel']);
  await card.locator('button[data-act="expire"]').click();
  await h.waitFor(async () => (await card.locator('.st').innerText()) === 'expired', { what: 'expiry shown' });
  assert.equal((await poll()).gone, true);

  // Refusing new requests: the next filing is answered with an error.
  await page.locator('#refuse').check();
  await h.waitFor(async () => (await call(base, 'POST', '/ci/new', fields)).status === 503, { what: 'refusal' });
  await page.locator('#refuse').uncheck();
  await h.waitFor(async () => (await call(base, 'POST', '/ci/new', fields)).status === 200, { what: 'filing again' });
  await h.waitFor(async () => (await page.locator('.ticket').count()) === 2, { what: 'second request' });
  // The newest request comes first.
  assert.notEqual(await page.locator('.ticket').first().getAttribute('data-code'), filed.c);
  assert.deepEqual(page.errors, []);
});
