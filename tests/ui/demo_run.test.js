// The README's run command, as a newcomer uses it: scripts/demo.sh starts the demonstration
// (in a network namespace of its own, relayed to 127.0.0.1), the page shows three speakers, the
// newcomer looks around for a minute, and one click on "upgrade" then brings the fresh speaker to
// "done" in the browser.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { SOURCE_DIR, waitFor, waitCardState, launch, newPage, shot } = require('./lib/harness');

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
  const fresh = page.locator('.spk[data-ip="127.0.0.2"]');
  await fresh.locator('button[data-act="install"]').waitFor({ timeout: 30_000 });
  assert.strictEqual(await page.locator('.spk').count(), 3);
  // The unsupported model offers no upgrade.
  assert.strictEqual(await page.locator('.spk[data-ip="127.0.0.4"] button[data-act="install"]').count(), 0);

  // A minute of looking around, far longer than a speaker may go unseen before it is shown
  // offline, with the page's own sweeps running all the while: every speaker still answers, so
  // none turns offline and the fresh one keeps its button.
  const roundOf = () => page.evaluate(async () => (await (await fetch('/api/state')).json()).round);
  const firstRound = await roundOf();
  const lookUntil = Date.now() + 60_000;
  while (Date.now() < lookUntil) {
    assert.strictEqual(await page.locator('.spk.st-offline').count(), 0, 'a speaker went offline');
    assert.strictEqual(await page.locator('.spk').count(), 3);
    await new Promise((r) => setTimeout(r, 1000));
  }
  assert.ok(await roundOf() > firstRound + 3, 'the page kept sweeping');

  await fresh.locator('button[data-act="install"]').click();
  await page.locator('.spk.st-busy[data-ip="127.0.0.2"]').waitFor({ timeout: 30_000 });
  await waitCardState(page, '127.0.0.2', 'done', 180_000);
  assert.match(await fresh.innerText(), /Installed/);
  // The speaker reboots after its install while the demo goes on telling the program about its
  // speakers every 10 s: the outcome stays on the page.
  const doneUntil = Date.now() + 12_000;
  while (Date.now() < doneUntil) {
    assert.strictEqual(await page.locator('.spk.st-done[data-ip="127.0.0.2"]').count(), 1, 'done went away');
    await new Promise((r) => setTimeout(r, 250));
  }
  await shot(page, 'demo-done-en');
  assert.deepStrictEqual(page.errors, []);
});
