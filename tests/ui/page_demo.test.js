'use strict';
// Demonstration mode: every scenario draws from its own data and never calls the service.
// Also writes the screenshots of the scenarios and of the guide to test-artifacts/screenshots.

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

function view(page) {
  return page.evaluate(() => {
    const cards = [...document.querySelectorAll('#list .spk')].map((c) => ({
      state: c.querySelector('.badge').textContent,
      buttons: [...c.querySelectorAll('.acts button')].map((b) => b.dataset.act + ':' + b.textContent),
      bar: c.querySelector('.bar') ? (c.querySelector('.bar.indet') ? 'indet' : c.querySelector('.fill').style.width) : null,
      ci: c.querySelector('.cibox') ? c.querySelector('.cibox').textContent : null,
      step: c.querySelector('.steptext')?.textContent ?? null,
    }));
    return {
      cards,
      none: !!document.querySelector('#list .none'),
      spinner: !!document.querySelector('#scanTitle .spin'),
      banner: !document.getElementById('newver').hidden,
      pack: document.getElementById('packLine').textContent,
      ver: document.getElementById('verText').textContent,
    };
  });
}

// What each scenario must show, given the language's table T.
const SCENARIOS = {
  found: (v, T) => {
    assert.equal(v.cards.length, 1);
    assert.equal(v.cards[0].state, '● ' + T.st_found);
    assert.deepEqual(v.cards[0].buttons, ['install:' + T.btn_install, 'ci:' + T.btn_ci]);
  },
  busy: (v, T) => {
    assert.equal(v.cards[0].state, '● ' + T.st_busy);
    assert.match(v.cards[0].bar, /^\d+%$/);
    assert.ok(v.cards[0].step.includes(T.speed.replace('{a}', '')), 'speed shown with its unit');
    assert.deepEqual(v.cards[0].buttons, []);
  },
  done: (v, T) => {
    assert.equal(v.cards[0].state, '● ' + T.st_done);
    assert.equal(v.cards[0].bar, '100%');
    assert.ok(v.cards[0].step.startsWith(T.step_done));
    assert.deepEqual(v.cards[0].buttons, ['log:' + T.btn_log]);
  },
  ci: (v, T) => {
    assert.equal(v.cards[0].state, '● ' + T.st_busy);
    assert.ok(v.cards[0].ci.includes(T.ci_run), 'support status shown');
    assert.deepEqual(v.cards[0].buttons, []);
  },
  update: (v, T) => {
    assert.equal(v.banner, true);
    assert.equal(v.cards.length, 2);
    assert.equal(v.cards[0].buttons[0], 'install:' + T.btn_update);
    assert.equal(v.cards[1].buttons[0], 'install:' + T.btn_reinstall);
  },
  empty: (v) => {
    assert.equal(v.none, true);
    assert.equal(v.spinner, true);
  },
  other: (v) => {
    assert.equal(v.none, true);
    assert.equal(v.spinner, false);
  },
};

test('each scenario in every language, with screenshots', async () => {
  const page = await h.newPage(browser.context);
  const api = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) api.push(r.url()); });
  for (const lang of ['vi', 'en', 'ja', 'ko', 'fr', 'zh']) {
    for (const [name, check] of Object.entries(SCENARIOS)) {
      await page.goto(`${server.base}/?demo=${name}&lang=${lang}`);
      await page.waitForFunction(() => state !== null);
      const T = await page.evaluate((l) => I18N[l], lang);
      const v = await view(page);
      assert.equal(v.ver, 'v1.1.3');
      assert.ok(!v.pack.includes('Brivantello'), v.pack);
      try {
        check(v, T);
      } catch (e) {
        e.message = `${name} ${lang}: ${e.message}`;
        throw e;
      }
      await h.shot(page, `demo-${name}-${lang}`);
    }
  }
  // Actions are answered by the page itself.
  await page.goto(`${server.base}/?demo=found&lang=en`);
  await page.click('#list [data-act="install"]');
  await page.click('#list [data-act="ci"]');
  await page.click('#rescanBtn');
  await page.fill('#addIp', '192.168.1.40');
  await page.press('#addIp', 'Enter');
  await page.click('#logsBtn');
  await page.goto(`${server.base}/?demo=done&lang=en`);
  await page.click('#list [data-act="log"]');
  await page.waitForFunction(() => document.getElementById('logText').textContent.length > 0);
  await h.shot(page, 'demo-done-log-en');
  assert.deepEqual(api, [], 'the demonstration never calls the service');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a narrow window stacks the step cards', async () => {
  const page = await h.newPage(browser.context);
  const lefts = () => page.evaluate(() => [...document.querySelectorAll('.step')].map((s) => Math.round(s.getBoundingClientRect().left)));
  await page.goto(`${server.base}/?demo=update&lang=vi`);
  assert.equal(new Set(await lefts()).size, 3, 'side by side');
  await page.setViewportSize({ width: 760, height: 900 });
  assert.equal(new Set(await lefts()).size, 1, 'one above the other');
  await h.shot(page, 'demo-update-vi-narrow');
  await page.setViewportSize({ width: 761, height: 900 });
  assert.equal(new Set(await lefts()).size, 3, 'side by side above 760 pixels');
  await page.close();
});

test('web pages open in a new window, refresh only every 100 s', async () => {
  // The fake clock belongs to the whole browser context: a browser of its own.
  const own = await h.launch();
  try {
    const page = await h.newPage(own.context);
    await page.clock.install();
    await page.goto(`${server.base}/?demo=found&lang=fr`);
    await page.waitForFunction(() => state !== null);
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    // The timer started at load, a little before the pause.
    await page.evaluate(() => { state.seenByTest = true; });
    await page.clock.runFor(94000);
    assert.equal(await page.evaluate(() => state.seenByTest), true, 'no refresh long before 100 s');
    await page.clock.runFor(6000);
    await h.waitFor(() => page.evaluate(() => !state.seenByTest), { what: 'refresh at 100 s' });

    // The harness refuses every request that would leave the machine; the address is what counts.
    const asked = [];
    own.context.on('request', (r) => asked.push(r.url()));
    const [popup] = await Promise.all([own.context.waitForEvent('page'), page.click('#helpBtn')]);
    await h.waitFor(() => asked.some((u) => u.startsWith('https:')), { what: 'the product page request' });
    assert.deepEqual(asked.filter((u) => !u.startsWith(server.base)), ['https://tolvex.sorvane.com/fr/tolvex/']);
    assert.ok(!asked.some((u) => u.includes('/api/')), 'no request to the service');
    await popup.close();
    assert.deepEqual(page.errors, []);
  } finally {
    await own.close();
  }
});

test('guide screenshots', async () => {
  const page = await h.newPage(browser.context);
  await page.setViewportSize({ width: 900, height: 600 });
  for (const lang of ['vi', 'en', 'ja', 'ko', 'fr', 'zh']) {
    for (let g = 0; g < 6; g++) {
      await page.goto(`${server.base}/?shot&lang=${lang}&g=${g}`);
      await page.waitForSelector('#gpic svg');
      await h.shot(page, `guide-${g}-${lang}`);
    }
  }
  await page.setViewportSize({ width: 1180, height: 820 });
  await page.goto(`${server.base}/?demo=found&lang=en`);
  await page.click('#guideBtn');
  await page.click('#gNext');
  await h.shot(page, 'demo-guide-open-en');
  assert.deepEqual(page.errors, []);
  await page.close();
});
