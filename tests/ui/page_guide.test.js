'use strict';
// The picture guide inside the page: navigation, the pictures in every language, screenshot mode.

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

async function open(lang) {
  const page = await h.newPage(browser.context);
  await h.feedState(page, h.stateDoc());
  await page.goto(server.base + '/?lang=' + lang);
  return page;
}

function guideView(page) {
  return page.evaluate(() => ({
    open: !document.getElementById('guideOv').hidden,
    cap: document.getElementById('gcap').innerHTML,
    num: document.querySelector('#gcap .gn')?.textContent,
    numColor: document.querySelector('#gcap .gn') ? getComputedStyle(document.querySelector('#gcap .gn')).color : null,
    bold: [...document.querySelectorAll('#gcap b')].map((b) => b.textContent),
    dots: [...document.querySelectorAll('#gDots span')].map((d) => d.classList.contains('on')),
    prevDisabled: document.getElementById('gPrev').disabled,
    next: document.getElementById('gNext').textContent,
    svg: document.querySelectorAll('#gpic > svg').length,
    pic: document.getElementById('gpic').innerHTML,
  }));
}

// What the page should show for step `i`, built from the tables and guide in the page itself.
function expected(page, i, lang) {
  return page.evaluate(([i, lang]) => {
    const d = document.createElement('div');
    d.innerHTML = guideSVG(i, lang);
    const c = document.createElement('div');
    c.innerHTML = I18N[lang].g[i];
    return {
      pic: d.innerHTML, cap: I18N[lang].g[i], bold: [...c.querySelectorAll('b')].map((b) => b.textContent),
      next: i === 5 ? I18N[lang].g_close : I18N[lang].g_next,
    };
  }, [i, lang]);
}

test('six steps: back disabled first, close on the last, dots follow', async () => {
  const page = await open('en');
  await page.click('#guideBtn');
  for (let i = 0; i < 6; i++) {
    const v = await guideView(page);
    const want = await expected(page, i, 'en');
    assert.equal(v.open, true);
    assert.equal(v.num, `${i + 1}/6`);
    assert.equal(v.numColor, 'rgb(230, 184, 79)');
    assert.equal(v.cap, `<span class="gn">${i + 1}/6</span>` + want.cap, `caption ${i}`);
    assert.ok(want.bold.length > 0, `caption ${i} has bold marks`);
    assert.deepEqual(v.bold, want.bold, `bold marks of caption ${i}`);
    assert.deepEqual(v.dots, [0, 1, 2, 3, 4, 5].map((k) => k === i));
    assert.equal(v.prevDisabled, i === 0);
    assert.equal(v.next, want.next);
    assert.equal(v.svg, 1);
    assert.equal(v.pic, want.pic, `picture ${i}`);
    if (i < 5) await page.click('#gNext');
  }
  await page.click('#gPrev');
  assert.equal((await guideView(page)).num, '5/6');
  await page.click('#gNext');
  await page.click('#gNext'); // "close" on the last step
  assert.equal((await guideView(page)).open, false);

  // Opening again starts at the first step.
  await page.click('#guideBtn');
  assert.equal((await guideView(page)).num, '1/6');
  await page.click('#gNext');
  await page.click('#gCloseBtn');
  assert.equal((await guideView(page)).open, false);
  await page.click('#guideBtn');
  assert.equal((await guideView(page)).num, '1/6');

  // A click inside the box keeps the guide open; one on the dark backdrop closes it.
  await page.click('#gcap');
  assert.equal((await guideView(page)).open, true);
  await page.mouse.click(5, 5);
  assert.equal((await guideView(page)).open, false);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('every picture is valid SVG in all six languages', async () => {
  const page = await open('en');
  const bad = await page.evaluate(() => {
    const out = [];
    for (const lang of LANGS) {
      for (let i = 0; i < 6; i++) {
        const doc = new DOMParser().parseFromString(guideSVG(i, lang), 'image/svg+xml');
        const root = doc.documentElement;
        if (doc.getElementsByTagName('parsererror').length) out.push(`${lang} ${i}: parse error`);
        else if (root.localName !== 'svg' || root.namespaceURI !== 'http://www.w3.org/2000/svg') out.push(`${lang} ${i}: root ${root.localName}`);
        else if (root.getAttribute('role') !== 'img') out.push(`${lang} ${i}: not marked as an image`);
        else if (root.getAttribute('viewBox') !== '0 0 800 420') out.push(`${lang} ${i}: viewBox ${root.getAttribute('viewBox')}`);
      }
    }
    return out;
  });
  assert.deepEqual(bad, []);
  // Drawn in the page, a picture keeps the canvas' proportions.
  await page.click('#guideBtn');
  const box = await page.locator('#gpic svg').boundingBox();
  assert.ok(Math.abs(box.width / box.height - 800 / 420) < 0.02, `${box.width}x${box.height}`);
  await page.close();
});

// The separate text lines of a picture: each tspan, or each text without tspans.
function lines(page, i, lang) {
  return page.evaluate(([i, lang]) => {
    const doc = new DOMParser().parseFromString(guideSVG(i, lang), 'image/svg+xml');
    return [...doc.querySelectorAll('text')].flatMap((t) => {
      const spans = t.querySelectorAll('tspan');
      return spans.length ? [...spans].map((s) => s.textContent) : [t.textContent];
    });
  }, [i, lang]);
}

test('Chinese pictures have no translation lines; the others have them', async () => {
  const page = await open('en');
  const { CN, M } = await page.evaluate(() => ({ CN, M: Object.fromEntries(LANGS.map((l) => [l, I18N[l].m])) }));
  const screens = [
    [1, ['settings', 'network', 'display', 'sound', 'apps', 'about']],
    [2, ['about', 'model', 'android', 'build', 'toast']],
    [3, ['settings', 'display', 'sound', 'apps', 'dev', 'about']],
    [4, ['dev', 'usb', 'usb_ask', 'cancel', 'ok']],
  ];
  for (const [i, keys] of screens) {
    const zh = await lines(page, i, 'zh');
    for (const k of keys) {
      assert.equal(zh.filter((l) => l === CN[k]).length, 1, `zh step ${i}: ${k} written once`);
    }
    for (const lang of ['vi', 'en', 'ja', 'ko', 'fr']) {
      const ls = await lines(page, i, lang);
      for (const k of keys) {
        assert.ok(ls.includes(CN[k]), `${lang} step ${i}: Chinese ${k}`);
        assert.ok(ls.includes(M[lang][k]), `${lang} step ${i}: translation of ${k} (${M[lang][k]})`);
      }
      assert.ok(ls.length > zh.length, `${lang} step ${i} has more lines than zh`);
    }
  }
  const zh4 = (await lines(page, 4, 'zh')).join('\n');
  assert.ok(zh4.includes('关 → 开'), 'zh step 4 reads 关 → 开');
  assert.ok(!zh4.includes('OFF → ON'));
  for (const lang of ['vi', 'en', 'ja', 'ko', 'fr']) {
    const l4 = (await lines(page, 4, lang)).join('\n');
    assert.ok(l4.includes('OFF → ON'), `${lang} step 4 reads OFF → ON`);
    assert.ok(!l4.includes('关 → 开'));
  }
  await page.close();
});

test('screenshot mode shows only the flat guide at the chosen step, with no refresh', async () => {
  // The fake clock belongs to the whole browser context: a browser of its own.
  const own = await h.launch();
  try {
    const page = await h.newPage(own.context);
    const api = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) api.push(r.url()); });
    await page.clock.install();
    const cases = [['?shot&g=3&lang=zh', 3, 'zh'], ['?shot=1&lang=vi', 0, 'vi'], ['?lang=fr&shot&g=5', 5, 'fr'],
      ['?shot&g=9&lang=en', 0, 'en'], ['?shot&g=x&lang=ko', 0, 'ko']];
    for (const [q, step, lang] of cases) {
      await page.goto(server.base + '/' + q);
      await page.clock.runFor(5000);
      const v = await page.evaluate(() => {
        const shown = (sel) => { const e = document.querySelector(sel); return !!e && e.getClientRects().length > 0; };
        return {
          header: shown('header'), main: shown('main'), footer: shown('footer'), box: shown('.gbox'),
          title: shown('.ghead'), note: shown('.gnote'), nav: shown('.gnav'), pic: shown('#gpic svg'), cap: shown('#gcap'),
          num: document.querySelector('#gcap .gn')?.textContent, lang: document.documentElement.lang,
          pos: getComputedStyle(document.getElementById('guideOv')).position,
        };
      });
      assert.deepEqual(v, { header: false, main: false, footer: false, box: true, title: false, note: false, nav: false,
        pic: true, cap: true, num: `${step + 1}/6`, lang, pos: 'static' }, q);
      const want = await expected(page, step, lang);
      assert.equal(await page.evaluate(() => document.getElementById('gpic').innerHTML), want.pic, q);
    }
    assert.deepEqual(api, [], 'screenshot mode calls nothing');
    assert.deepEqual(page.errors, []);
  } finally {
    await own.close();
  }
});

// The contrast ratio of two colours given as "rgb(r, g, b)".
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/\d+(\.\d+)?/g).slice(0, 3).map((v) => {
      const s = Number(v) / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test('every text in the pictures, the highlighted row first, has a contrast of at least 4.5:1', async () => {
  const page = await open('en');
  await page.click('#guideBtn');
  for (const lang of await page.evaluate(() => LANGS)) {
    for (let i = 0; i < 6; i++) {
      // Each text with its rendered colour and the colour of the topmost filled shape drawn
      // before it under its middle.
      const texts = await page.evaluate(([i, lang]) => {
        const box = document.getElementById('gpic');
        box.innerHTML = guideSVG(i, lang);
        const shapes = [];
        const out = [];
        for (const el of box.querySelectorAll('rect, path, circle, text')) {
          if (el.tagName !== 'text') {
            const fill = getComputedStyle(el).fill;
            if (fill.startsWith('rgb')) shapes.push({ el, b: el.getBBox(), fill });
            continue;
          }
          const t = el.getBBox();
          const x = t.x + t.width / 2;
          const y = t.y + t.height / 2;
          const under = shapes.filter((s) => x >= s.b.x && x <= s.b.x + s.b.width && y >= s.b.y && y <= s.b.y + s.b.height).pop();
          out.push({
            text: el.textContent, cls: el.getAttribute('class') || '', color: getComputedStyle(el).fill,
            bg: under ? under.fill : null, onSelected: !!under && under.el.classList.contains('selected'),
          });
        }
        return out;
      }, [i, lang]);
      for (const t of texts) {
        assert.ok(t.bg, `${lang} ${i}: nothing under ${t.text}`);
        const c = contrast(t.color, t.bg);
        assert.ok(c >= 4.5, `${lang} step ${i}: "${t.text}" ${t.color} on ${t.bg} is ${c.toFixed(2)}:1`);
      }
      if (i < 5) {
        const sel = texts.filter((t) => t.onSelected);
        const want = lang === 'zh' ? ['cn'] : ['cn', 'tr'];
        for (const cls of want) assert.ok(sel.some((t) => t.cls === cls), `${lang} step ${i}: ${cls} on the highlight`);
      }
    }
  }
  await page.close();
});

test('the guide fits windows from 800×600 up, buttons and caption in view, in every language', async (t) => {
  for (const viewport of [{ width: 800, height: 600 }, { width: 1024, height: 640 }]) {
    const own = await h.launch({ viewport });
    t.after(() => own.close());
    const page = await h.newPage(own.context);
    await h.feedState(page, h.stateDoc());
    for (const lang of ['vi', 'en', 'ja', 'ko', 'fr', 'zh']) {
      await page.goto(server.base + '/?lang=' + lang);
      await page.click('#guideBtn');
      for (let i = 0; i < 6; i++) {
        const v = await page.evaluate(() => {
          const r = (el) => el.getBoundingClientRect();
          const inView = (el) => {
            const b = r(el);
            return b.top >= 0 && b.left >= 0 && b.bottom <= innerHeight && b.right <= innerWidth;
          };
          const hit = (el) => {
            const b = r(el);
            const at = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
            return !!at && el.contains(at);
          };
          const box = document.querySelector('.gbox');
          const svg = document.querySelector('#gpic svg');
          return {
            boxInView: inView(box),
            scrolls: box.scrollHeight > box.clientHeight + 1,
            buttons: ['gCloseBtn', 'gPrev', 'gNext'].map((id) => inView($(id)) && hit($(id))),
            caption: inView($('gcap')) && inView(document.querySelector('.gnote')),
            // The drawing's scale: the picture keeps its proportions inside the area it is given.
            scale: Math.min(r(svg).width / 800, r(svg).height / 420),
          };
        });
        const at = `${viewport.width}×${viewport.height} ${lang} step ${i + 1}`;
        assert.deepEqual([v.boxInView, v.scrolls, v.buttons, v.caption], [true, false, [true, true, true], true], at);
        assert.ok(v.scale >= 0.5, `${at}: picture drawn at ${v.scale.toFixed(2)}`);
        if (i === 2 && lang === 'fr') await h.shot(page, `guide-fit-${viewport.width}x${viewport.height}-fr`);
        if (i < 5) await page.click('#gNext');
      }
    }
    assert.deepEqual(page.errors, []);
  }
});

test('both overlays hold the keyboard while open, give focus back when closed and have names', async () => {
  const page = await h.newPage(browser.context);
  await h.feedState(page, h.stateDoc({ speakers: [h.speaker({ ip: '10.0.9.1', state: 'done' })] }), { logText: 'a\nb\n' });
  await page.goto(server.base + '/?lang=fr');
  await page.waitForSelector('#list .spk');
  const T = await page.evaluate(() => I18N.fr);
  const focusIn = (sel) => page.evaluate((sel) => document.querySelector(sel).contains(document.activeElement), sel);
  const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.dataset.act || document.activeElement.tagName);
  // Tab and Shift+Tab go round the overlay's own controls and never leave it.
  const roundTrip = async (sel, what) => {
    const seen = new Set();
    for (const key of [...Array(7).fill('Tab'), ...Array(7).fill('Shift+Tab')]) {
      await page.keyboard.press(key);
      assert.ok(await focusIn(sel), `${what}: focus left the overlay after ${key} (on ${await focused()})`);
      seen.add(await focused());
    }
    return seen;
  };

  // The guide, opened from the keyboard.
  await page.focus('#guideBtn');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.getElementById('guideOv').hidden);
  assert.ok(await focusIn('#guideOv .gbox'), 'the guide takes the focus');
  assert.equal(await page.getByRole('dialog', { name: T.g_title }).count(), 1);
  await page.keyboard.press('Enter'); // the focus is on "next"
  assert.equal(await page.locator('#gcap .gn').textContent(), '2/6');
  const inGuide = await roundTrip('#guideOv', 'guide');
  assert.deepEqual([...inGuide].sort(), ['gCloseBtn', 'gNext', 'gPrev']);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#guideOv').isHidden(), true);
  assert.equal(await focused(), 'guideBtn', 'focus back on the guide button');
  // Closing with the last step's button gives the focus back too.
  await page.keyboard.press('Enter');
  for (let i = 0; i < 6; i++) await page.click('#gNext');
  assert.equal(await page.locator('#guideOv').isHidden(), true);
  assert.equal(await focused(), 'guideBtn');

  // The log viewer, opened from a card's button.
  await page.focus('.spk [data-act="log"]');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('logText').textContent === 'a\nb\n');
  assert.ok(await focusIn('#logOv .lbox'), 'the log viewer takes the focus');
  assert.equal(await page.getByRole('dialog', { name: T.btn_log + ' · 10.0.9.1' }).count(), 1);
  assert.equal(await page.locator('#logOv').getByRole('button', { name: T.g_close }).count(), 1);
  const inLog = await roundTrip('#logOv', 'log');
  assert.deepEqual([...inLog].sort(), ['logClose', 'logText']);
  await page.focus('#logClose');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#logOv').isHidden(), true);
  assert.equal(await focused(), 'log', 'focus back on the log button');
  // The page behind an open overlay takes no clicks or focus; after closing it does again.
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.getElementById('logOv').hidden);
  assert.equal(await page.evaluate(() => document.querySelector('main').inert), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.querySelector('main').inert), false);
  assert.equal(await focused(), 'log');
  assert.deepEqual(page.errors, []);
  await page.close();
});
