// The README's run command, as a newcomer uses it: scripts/demo.sh starts the demonstration
// (in a network namespace of its own joined to a private LAN, relayed to 127.0.0.1), the page
// shows this computer's address on the LAN and the three speakers its own search finds there, the
// newcomer adds the one on another network with the add box, looks around for a minute, and one
// click on "upgrade" then brings the fresh speaker to "done" in the browser.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { SOURCE_DIR, waitFor, waitCardState, launch, newPage, shot, f } = require('./lib/harness');

const PORT = 17000 + (process.pid % 2000);

function startDemo() {
  const child = spawn(path.join(SOURCE_DIR, 'scripts', 'demo.sh'), [], {
    cwd: SOURCE_DIR,
    env: {
      ...process.env, TOLVEX_DEMO_NO_BROWSER: '1', TOLVEX_DEMO_PORT: String(PORT),
      TOLVEX_DEMO_CONSOLE_PORT: String(19000 + (process.pid % 2000)),
    },
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  return child;
}

test('the demo brings a fresh speaker to done in the browser', { timeout: 900_000 }, async (t) => {
  const demo = startDemo();
  t.after(() => {
    try { process.kill(-demo.pid, 'SIGTERM'); } catch {}
  });
  const url = `http://127.0.0.1:${PORT}/`;
  // The first run may build the program.
  await waitFor(() => demo.output.includes(`Tolvex demo: ${url}`) || demo.exitCode !== null,
    { timeout: 840_000, what: 'the demo to start' });
  assert.ok(demo.output.includes(`Tolvex demo: ${url}`), demo.output);

  const browser = await launch();
  t.after(() => browser.close());
  const page = await newPage(browser.context);
  await page.goto(url + '?lang=en');
  const T = await page.evaluate(() => I18N.en);
  // This computer is on the LAN: its address, and no warning.
  await waitFor(async () => (await page.locator('#netLine').innerText()) === f(T.net_me, '192.168.77.10'),
    { timeout: 10_000, what: 'the network line' });
  assert.strictEqual(await page.locator('#alerts .alert').count(), 0);
  // The page's own search finds the three speakers of the LAN; nothing adds them by address, as
  // the one on another network shows, which no search reaches.
  const lan = ['192.168.77.21', '192.168.77.22', '192.168.77.23'];
  const fresh = page.locator(`.spk[data-ip="${lan[0]}"]`);
  await fresh.locator('button[data-act="install"]').waitFor({ timeout: 30_000 });
  await waitFor(async () => (await page.locator('.spk').count()) === 3, { what: 'three speakers' });
  assert.deepStrictEqual(await page.locator('.spk').evaluateAll((cs) => cs.map((c) => c.dataset.ip)), lan);
  // The unsupported model offers no upgrade, and no upgrade hints.
  const unsupported = page.locator(`.spk[data-ip="${lan[2]}"]`);
  assert.strictEqual(await unsupported.locator('button[data-act="install"]').count(), 0);
  assert.strictEqual(await unsupported.locator('.info').innerText(), 'HX-900 · ' + f(T.cur_ver, '1.0.0'));
  await shot(page, 'demo-found-by-search-en');

  // The fourth speaker, on another network, comes with the add box.
  const other = '192.168.78.40';
  assert.strictEqual(await page.locator(`.spk[data-ip="${other}"]`).count(), 0);
  await page.fill('#addIp', other);
  await page.click('#addBtn');
  await page.locator(`.spk[data-ip="${other}"] button[data-act="install"]`).waitFor({ timeout: 30_000 });

  // A minute of looking around, far longer than a speaker may go unseen before it is shown
  // offline, with the page's own sweeps running all the while: every speaker still answers, so
  // none turns offline and the fresh one keeps its button.
  const roundOf = () => page.evaluate(async () => (await (await fetch('/api/state')).json()).round);
  const firstRound = await roundOf();
  const lookUntil = Date.now() + 60_000;
  while (Date.now() < lookUntil) {
    assert.strictEqual(await page.locator('.spk.st-offline').count(), 0, 'a speaker went offline');
    assert.strictEqual(await page.locator('.spk').count(), 4);
    await new Promise((r) => setTimeout(r, 1000));
  }
  assert.ok(await roundOf() > firstRound + 3, 'the page kept sweeping');

  await fresh.locator('button[data-act="install"]').click();
  await page.locator(`.spk.st-busy[data-ip="${lan[0]}"]`).waitFor({ timeout: 30_000 });
  await waitCardState(page, lan[0], 'done', 180_000);
  assert.match(await fresh.innerText(), /Installed/);
  // The speaker reboots after its install while the page's searches go on: the outcome stays.
  const doneUntil = Date.now() + 12_000;
  while (Date.now() < doneUntil) {
    assert.strictEqual(await page.locator(`.spk.st-done[data-ip="${lan[0]}"]`).count(), 1, 'done went away');
    await new Promise((r) => setTimeout(r, 250));
  }
  await shot(page, 'demo-done-en');
  assert.deepStrictEqual(page.errors, []);
});
