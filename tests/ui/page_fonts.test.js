'use strict';
// Chinese, Japanese and Korean on the page: every character is drawn from a real font (no
// missing-glyph boxes), each language with its own font, and Korean breaks lines between words.
// Needs a CJK font on the machine (scripts/deps.sh installs fonts-noto-cjk).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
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

// The CJK characters shown under `document.body` (page text and the guide's SVG) that are drawn
// as the missing glyph. Each character is drawn on a canvas in its element's font and compared
// with the drawing of an unassigned code point, which no font has: the same pixels (or no ink
// at all) mean no font had the character either.
function missingGlyphs(page) {
  return page.evaluate(() => {
    const cjk = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}\u3001-\u303f\uff01-\uff60]/u;
    const canvas = document.createElement('canvas');
    canvas.width = 40;
    canvas.height = 40;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    // The drawing of `ch`, as a hash of its pixels' coverage.
    const draw = (font, ch) => {
      ctx.clearRect(0, 0, 40, 40);
      ctx.font = font;
      ctx.textBaseline = 'top';
      ctx.fillStyle = '#000';
      ctx.fillText(ch, 4, 4);
      const px = ctx.getImageData(0, 0, 40, 40).data;
      let hash = 2166136261;
      for (let i = 3; i < px.length; i += 4) hash = Math.imul(hash ^ px[i], 16777619);
      return hash;
    };
    const blank = draw('24px sans-serif', ' ');
    const notdef = new Map();
    const seen = new Set();
    const missing = new Set();
    let checked = 0;
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || !el.getClientRects().length || !cjk.test(n.nodeValue)) continue;
      const cs = getComputedStyle(el);
      if (cs.visibility === 'hidden') continue;
      const font = `${cs.fontWeight} 24px ${cs.fontFamily}`;
      if (!notdef.has(font)) notdef.set(font, draw(font, '\u0378'));
      for (const ch of n.nodeValue) {
        if (!cjk.test(ch) || seen.has(font + ch)) continue;
        seen.add(font + ch);
        checked++;
        const got = draw(font, ch);
        if (got === notdef.get(font) || got === blank) missing.add(ch);
      }
    }
    return { checked, missing: [...missing].join('') };
  });
}

// Opens `lang` on the demonstration scenario `demo` and, when `guide` is given, the picture guide
// at that step.
async function show(page, lang, demo, guide) {
  await page.goto(`${server.base}/?demo=${demo}&lang=${lang}`);
  await page.waitForFunction(() => state !== null);
  if (guide === undefined) return;
  await page.click('#guideBtn');
  for (let i = 0; i < guide; i++) await page.click('#gNext');
}

async function missingIn(page, lang) {
  let checked = 0;
  let missing = '';
  const add = (r) => {
    checked += r.checked;
    missing += r.missing;
  };
  for (const demo of ['empty', 'busy', 'ci']) {
    await show(page, lang, demo);
    add(await missingGlyphs(page));
  }
  // The guide, step by step.
  await show(page, lang, 'found', 0);
  for (let i = 0; i < 6; i++) {
    add(await missingGlyphs(page));
    if (i < 5) await page.click('#gNext');
  }
  return { checked, missing: [...new Set(missing)].join('') };
}

test('every Chinese, Japanese and Korean character is drawn from a font', async () => {
  const page = await h.newPage(browser.context);
  for (const lang of ['zh', 'ja', 'ko']) {
    const r = await missingIn(page, lang);
    assert.ok(r.checked > 200, `${lang}: only ${r.checked} different CJK characters seen`);
    assert.equal(r.missing, '', `${lang}: drawn as missing glyphs (install fonts-noto-cjk)`);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('without a CJK font the same check finds the missing glyphs', async (t) => {
  // A font configuration that hides every font covering Chinese, Japanese or Korean.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvex-fc-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const conf = path.join(dir, 'fonts.conf');
  const reject = ['zh-cn', 'ja', 'ko'].map((l) =>
    `<pattern><patelt name="lang"><string>${l}</string></patelt></pattern>`).join('');
  fs.writeFileSync(conf, '<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "fonts.dtd">\n<fontconfig>' +
    '<include ignore_missing="yes">/etc/fonts/fonts.conf</include>' +
    `<cachedir>${dir}/cache</cachedir><selectfont><rejectfont>${reject}</rejectfont></selectfont></fontconfig>\n`);
  const bare = await h.launch({ env: { FONTCONFIG_FILE: conf } });
  t.after(() => bare.close());
  const page = await h.newPage(bare.context);
  await show(page, 'ja', 'busy');
  const r = await missingGlyphs(page);
  assert.ok(r.checked > 20, `only ${r.checked} different CJK characters seen`);
  assert.ok(r.missing.length > 10, `missing glyphs found: ${JSON.stringify(r.missing)}`);
});

// The font the browser really drew each node's text with, by the DevTools protocol.
async function fontsOf(page, selectors) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const { root } = await cdp.send('DOM.getDocument', { depth: -1, pierce: true });
  const out = {};
  for (const sel of selectors) {
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: sel });
    assert.ok(nodeId, `no node ${sel}`);
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
    // The font that drew most of the node's glyphs.
    out[sel] = fonts.sort((a, b) => b.glyphCount - a.glyphCount)[0]?.familyName;
  }
  await cdp.detach();
  return out;
}

test('each language draws Han characters with its own font; the speaker’s Chinese stays Chinese', async () => {
  const page = await h.newPage(browser.context);
  const want = { zh: 'Noto Sans CJK SC', ja: 'Noto Sans CJK JP', ko: 'Noto Sans CJK KR' };
  for (const [lang, family] of Object.entries(want)) {
    await show(page, lang, 'found', 2);
    // Page texts, a guide caption and a translation in the guide's picture; and the Chinese menu
    // label above it, which mirrors the speaker's own screen in every language.
    const sel = ['[data-k="s2_p"]', '[data-k="g_title"]', '#gcap', '#gpic text.cn'];
    if (lang !== 'zh') sel.push('#gpic text.tr');
    const got = await fontsOf(page, sel);
    for (const s of sel) {
      assert.equal(got[s], s.endsWith('.cn') ? want.zh : family, `${lang} ${s}`);
    }
  }
  await page.close();
});

test('Korean breaks lines between words, never inside one', async (t) => {
  const own = await h.launch({ viewport: { width: 420, height: 900 } });
  t.after(() => own.close());
  const page = await h.newPage(own.context);
  let lines = 0;
  for (const demo of ['empty', 'ci', 'found']) {
    await page.goto(`${server.base}/?demo=${demo}&lang=ko`);
    await page.waitForFunction(() => state !== null);
    // Every place where a line ends between two Hangul letters.
    const r = await page.evaluate(() => {
      const hangul = /\p{Script=Hangul}/u;
      const bad = [];
      let breaks = 0;
      const walker = document.createTreeWalker(document.querySelector('main'), NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const s = n.nodeValue;
        let prevTop = null;
        for (let i = 0; i < s.length; i++) {
          const range = document.createRange();
          range.setStart(n, i);
          range.setEnd(n, i + 1);
          const rect = range.getClientRects()[0];
          if (!rect || rect.width === 0) continue;
          if (prevTop !== null && rect.top > prevTop + 2) {
            breaks++;
            if (hangul.test(s[i]) && i > 0 && hangul.test(s[i - 1])) bad.push(s.slice(Math.max(0, i - 6), i) + ' / ' + s.slice(i, i + 6));
          }
          prevTop = rect.top;
        }
      }
      return { breaks, bad };
    });
    lines += r.breaks;
    assert.deepEqual(r.bad, [], `${demo}: lines broken inside words`);
  }
  assert.ok(lines > 10, `only ${lines} line breaks: the window is not narrow enough to tell`);
});
