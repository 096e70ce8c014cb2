'use strict';
// Choosing, applying and remembering the page language.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');

let server;

test.before(async () => {
  server = await h.startServer();
});

test.after(async () => {
  await server?.close();
});

// Opens the page in a fresh browser whose preferred languages are `accept`, with `stored` put
// into the page's storage first; returns the language the page chose.
async function chosen({ accept, stored, query = '' }) {
  const b = await h.launch({ acceptLang: accept });
  try {
    const page = await h.newPage(b.context);
    await h.feedState(page, h.stateDoc());
    if (stored !== undefined) {
      await page.goto(server.base + '/?demo=none');
      await page.evaluate((v) => localStorage.setItem('lang', v), stored);
    }
    await page.goto(server.base + '/' + query);
    const got = await page.evaluate(() => ({
      lang: document.documentElement.lang, picker: document.getElementById('langSel').value,
      title: document.title, want: (l) => l,
    }));
    const title = await page.evaluate((l) => 'Sorvane – ' + I18N[l].title, got.lang);
    assert.equal(got.picker, got.lang);
    assert.equal(got.title, title);
    assert.deepEqual(page.errors, []);
    return got.lang;
  } finally {
    await b.close();
  }
}

test('language choice: address, stored value, browser languages, English', async () => {
  const cases = [
    { accept: 'pt-BR,fr', want: 'fr' },
    { accept: 'de-DE,es,pt', want: 'en' },
    { accept: 'fr-FR,fr', stored: 'zh', want: 'zh' },
    { accept: 'fr-FR,fr', stored: 'zh', query: '?lang=ko', want: 'ko' },
    { accept: 'ja-JP', query: '?lang=xx', want: 'ja' },
    { accept: 'ja-JP', stored: 'vi', query: '?lang=xx', want: 'vi' },
    { accept: 'vi-VN', query: '?lang=FR', want: 'vi' },
    { accept: 'ko-KR,en', stored: 'klingon', want: 'ko' },
    { accept: 'zh-TW', want: 'zh' },
    { accept: 'en-GB,vi', want: 'en' },
    { accept: 'es-ES,fr-CA,vi', stored: '', query: '?demo=found', want: 'fr' },
  ];
  for (const c of cases) {
    assert.equal(await chosen(c), c.want, JSON.stringify(c));
  }
});

test('every fixed text of the layout is filled in every language', async () => {
  const b = await h.launch();
  try {
    const page = await h.newPage(b.context);
    await h.feedState(page, h.stateDoc());
    await page.goto(server.base + '/?lang=en');
    const langs = await page.evaluate(() => LANGS);
    assert.deepEqual(langs, ['vi', 'en', 'ja', 'ko', 'fr', 'zh']);
    for (const lang of langs) {
      await page.goto(server.base + '/?lang=' + lang);
      const got = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        title: document.title,
        texts: [...document.querySelectorAll('[data-k]')].map((e) => [e.dataset.k, e.textContent]),
        placeholder: document.getElementById('addIp').placeholder,
        options: [...document.querySelectorAll('#langSel option')].map((o) => [o.value, o.textContent, o.selected]),
        label: document.getElementById('langSel').getAttribute('aria-label'),
      }));
      const T = await page.evaluate((l) => I18N[l], lang);
      assert.equal(got.lang, lang);
      assert.equal(got.title, 'Sorvane – ' + T.title);
      assert.equal(got.label, 'Language');
      const keys = got.texts.map(([k]) => k);
      for (const k of ['title', 'help', 'newver_btn', 'sub', 's1_h', 's1_p', 's2_h', 's2_p', 'guide_btn', 's3_h', 's3_p',
        'reboot_cb', 'rescan', 'add_btn', 'logs', 'g_title', 'g_close', 'g_note', 'g_prev']) {
        assert.ok(keys.includes(k), `layout shows ${k}`);
      }
      for (const [k, text] of got.texts) {
        assert.ok(T[k], `${lang} has a text for ${k}`);
        assert.equal(text, T[k], `${lang} ${k}`);
      }
      assert.equal(got.placeholder, T.add_ph);
      const names = await page.evaluate(() => LANGS.map((l) => [l, I18N[l].name, l === document.documentElement.lang]));
      assert.deepEqual(got.options, names);
    }
    assert.deepEqual(page.errors, []);
  } finally {
    await b.close();
  }
});

test('the picker stores the choice and redraws at once, the open guide too', async () => {
  const b = await h.launch({ acceptLang: 'en-US,en' });
  try {
    const page = await h.newPage(b.context);
    const feed = await h.feedState(page, h.stateDoc({ speakers: [h.speaker({ state: 'fail', err: 'net', errArg: 'x' })] }));
    await page.goto(server.base + '/');
    await page.waitForSelector('#list .spk');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    // From here on no refresh succeeds, so whatever changes is drawn by the language change.
    await page.route((url) => url.pathname === '/api/state', (route) => route.abort());
    const statesBefore = feed.states;
    await page.click('#guideBtn');
    await page.click('#gNext');
    await page.selectOption('#langSel', 'ja');
    const got = await page.evaluate(() => ({
      stored: localStorage.getItem('lang'),
      lang: document.documentElement.lang,
      title: document.title,
      badge: document.querySelector('#list .badge').textContent,
      err: document.querySelector('#list .errline').textContent,
      rescan: document.getElementById('rescanBtn').textContent,
      cap: document.getElementById('gcap').innerHTML,
      pic: document.getElementById('gpic').innerHTML,
      next: document.getElementById('gNext').textContent,
    }));
    const ja = await page.evaluate(() => ({ T: I18N.ja, pic: guideSVG(1, 'ja') }));
    const pic = await page.evaluate((svg) => { const d = document.createElement('div'); d.innerHTML = svg; return d.innerHTML; }, ja.pic);
    assert.equal(got.stored, 'ja');
    assert.equal(got.lang, 'ja');
    assert.equal(got.title, 'Sorvane – ' + ja.T.title);
    assert.equal(got.badge, '● ' + ja.T.st_fail);
    assert.equal(got.err, ja.T.err_net);
    assert.equal(got.rescan, ja.T.rescan);
    assert.equal(got.cap, '<span class="gn">2/6</span>' + ja.T.g[1]);
    assert.equal(got.pic, pic);
    assert.equal(got.next, ja.T.g_next);
    assert.equal(feed.states, statesBefore, 'no successful refresh in between');

    // A new page (no address value) starts in the stored language.
    const again = await h.newPage(b.context);
    await h.feedState(again, h.stateDoc());
    await again.goto(server.base + '/');
    assert.equal(await again.evaluate(() => document.documentElement.lang), 'ja');
    assert.deepEqual(page.errors, []);
  } finally {
    await b.close();
  }
});

test('a page without working storage still chooses and switches languages', async () => {
  const b = await h.launch({ acceptLang: 'ko-KR' });
  try {
    const page = await h.newPage(b.context);
    await page.addInitScript(() => {
      Storage.prototype.getItem = () => { throw new Error('storage disabled'); };
      Storage.prototype.setItem = () => { throw new Error('storage disabled'); };
    });
    await h.feedState(page, h.stateDoc());
    await page.goto(server.base + '/');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'ko');
    await page.selectOption('#langSel', 'vi');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'vi');
    assert.equal(await page.textContent('#rescanBtn'), await page.evaluate(() => I18N.vi.rescan));
    assert.deepEqual(page.errors, []);
  } finally {
    await b.close();
  }
});
