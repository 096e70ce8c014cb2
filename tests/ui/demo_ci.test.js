// "Ask us to upgrade" in the demo, with both pages in a real browser: the user's page asks for a
// request, the staff console sees it with the speaker's fields, sends a message and a shell
// command and starts the install, and the page follows the request to "done". Then the other
// ends a request can take: cancelled, closed by the staff, refused at filing, failed install.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { SOURCE_DIR, waitFor, waitCardState, launch, newPage, shot, f } = require('./lib/harness');

const PORT = 17000 + (process.pid % 2000);
const CONSOLE_PORT = 19000 + (process.pid % 2000);

function startDemo() {
  const child = spawn(path.join(SOURCE_DIR, 'scripts', 'demo.sh'), [], {
    cwd: SOURCE_DIR,
    env: {
      ...process.env, TOLVEX_DEMO_NO_BROWSER: '1', TOLVEX_DEMO_PORT: String(PORT),
      TOLVEX_DEMO_CONSOLE_PORT: String(CONSOLE_PORT),
    },
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  return child;
}

test('the demo\'s console drives a request to done, and every other end', { timeout: 900_000 }, async (t) => {
  const demo = startDemo();
  t.after(() => {
    try { process.kill(-demo.pid, 'SIGTERM'); } catch {}
  });
  const url = `http://127.0.0.1:${PORT}/`;
  const consoleUrl = `http://127.0.0.1:${CONSOLE_PORT}/console`;
  // The first run may build the program.
  await waitFor(() => demo.output.includes(`support console: ${consoleUrl}`) || demo.exitCode !== null,
    { timeout: 840_000, what: 'the demo to start' });
  assert.ok(demo.output.includes(`Tolvex demo: ${url}`), demo.output);
  assert.ok(demo.output.includes(`support console: ${consoleUrl}`), demo.output);

  const browser = await launch();
  t.after(() => browser.close());
  const page = await newPage(browser.context);
  await page.goto(url + '?lang=en');
  const desk = await newPage(browser.context);
  await desk.goto(consoleUrl);
  const T = await page.evaluate(() => I18N.en);
  const card = (ip) => page.locator(`.spk[data-ip="${ip}"]`);
  const ciLine = async (ip) => (await card(ip).locator('.cibox .cist').innerText()).trim();
  const waitCi = (ip, text, timeout = 30_000) =>
    waitFor(async () => (await ciLine(ip).catch(() => '')) === text, { timeout, what: `${ip}: "${text}"` });

  // The speaker that is up to date offers "ask us to upgrade".
  const ip = '192.168.77.22';
  await card(ip).locator('button[data-act="ci"]').waitFor({ timeout: 30_000 });
  await card(ip).locator('button[data-act="ci"]').click();
  await waitCi(ip, T.ci_wait);
  const codeLine = await card(ip).locator('.cibox .cicode').innerText();
  const code = codeLine.slice(f(T.ci_code, '').length).trim();
  assert.match(code, /^\d{3} \d{3}$/, codeLine);
  assert.strictEqual(await card(ip).locator('button[data-act="install"], button[data-act="ci"]').count(), 0);

  // The console shows the request with the speaker's fields.
  const ticket = desk.locator(`.ticket[data-code="${code}"]`);
  await ticket.waitFor({ timeout: 10_000 });
  assert.strictEqual(await ticket.locator('[data-field="model"]').innerText(), 'VK-S2');
  assert.strictEqual(await ticket.locator('[data-field="ip"]').innerText(), ip);
  assert.strictEqual(await ticket.locator('[data-field="pack"]').innerText(), 'Brivantello 3.2.0');

  // A message, and a shell command with its output.
  await ticket.locator('.msg-in').fill('Hello from support, keep the speaker on please');
  await ticket.locator('button[data-act="msg"]').click();
  await waitFor(async () => (await card(ip).locator('.cibox .cimsg').innerText().catch(() => ''))
    === f(T.ci_msg, 'Hello from support, keep the speaker on please'), { timeout: 15_000, what: 'the message' });
  await ticket.locator('.shell-in').fill('getprop ro.product.model');
  await ticket.locator('button[data-act="shell"]').click();
  await ticket.locator('.shell pre.out').waitFor({ timeout: 15_000 });
  assert.strictEqual(await ticket.locator('.shell pre.out').innerText(), 'VK-S2\n');

  // Go: the install runs with its progress on both pages, and ends "done".
  await ticket.locator('button[data-act="go"]').click();
  await page.locator(`.spk.st-busy[data-ip="${ip}"]`).waitFor({ timeout: 15_000 });
  await waitFor(async () => [T.ci_go, T.ci_run].includes(await ciLine(ip)), { timeout: 15_000, what: 'go or run' });
  await waitFor(async () => (await ticket.locator('.line').count()) >= 3, { timeout: 30_000, what: 'progress lines' });
  await shot(page, 'demo-ci-run-en');
  await shot(desk, 'demo-ci-console-run');
  await waitCardState(page, ip, 'done', 180_000);
  await waitCi(ip, T.ci_done);
  await ticket.locator('.end.ok').waitFor({ timeout: 15_000 });
  const lines = await ticket.locator('.line').allInnerTexts();
  for (const label of ['Chuẩn bị gói', 'Kết nối loa', 'Thiết lập loa', 'Khởi động lại loa']) {
    assert.ok(lines.some((l) => l.startsWith(label)), `${label} in ${lines.join(' | ')}`);
  }
  assert.ok(lines.some((l) => l.startsWith('@STEP ')), lines.join(' | '));
  await shot(page, 'demo-ci-done-en');
  await shot(desk, 'demo-ci-console-done');

  // The other ends, on the fresh speaker: cancelled by the staff, closed by the staff, refused.
  const fresh = '192.168.77.21';
  const ask = async (who) => {
    await page.evaluate((x) => askUs(x), who);
    await waitCi(who, T.ci_wait);
    const text = await card(who).locator('.cibox .cicode').innerText();
    return desk.locator(`.ticket[data-code="${text.slice(f(T.ci_code, '').length).trim()}"]`);
  };
  await (await ask(fresh)).locator('button[data-act="cancel"]').click();
  await waitCi(fresh, T.ci_cancel);
  await (await ask(fresh)).locator('button[data-act="expire"]').click();
  await waitCi(fresh, T.ci_gone);
  // The box's change reaches the server by a request of its own: wait for its answer before
  // the page asks.
  const refuse = (on) => Promise.all([
    desk.waitForResponse((r) => r.url().includes(`/console/api/refuse?on=${on ? 1 : 0}`)),
    on ? desk.locator('#refuse').check() : desk.locator('#refuse').uncheck(),
  ]);
  await refuse(true);
  await page.evaluate((x) => askUs(x), fresh);
  await waitCi(fresh, f(T.ci_error, 'support is closed 503 Service Unavailable'));
  await refuse(false);
  assert.strictEqual(await page.locator(`.spk.st-found[data-ip="${fresh}"]`).count(), 1);

  // A model the pack does not support: the page offers no button, but a request's install fails.
  const other = '192.168.77.23';
  await (await ask(other)).locator('button[data-act="go"]').click();
  await waitCardState(page, other, 'fail', 180_000);
  await waitCi(other, T.ci_fail);
  await shot(page, 'demo-ci-ends-en');
  assert.deepStrictEqual(page.errors, []);
  assert.deepStrictEqual(desk.errors, []);
});
