// Checks of the USB-debugging picture guide (ui/guide.js): every picture is well-formed SVG in
// every language, menu labels are Chinese with the right translation below (none in Chinese),
// and texts with markup characters stay text. Well-formedness is judged by xmllint
// (Debian package libxml2-utils). Run with `node --test`.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {spawnSync} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const UI = path.join(__dirname, '..', '..', 'ui');
const {I18N, LANGS, CN} = require(path.join(UI, 'i18n.js'));
const {guideSVG} = require(path.join(UI, 'guide.js'));

function wellFormed(svg, what) {
  const r = spawnSync('xmllint', ['--noout', '-'], {input: svg, encoding: 'utf8'});
  assert.ifError(r.error);  // ENOENT: install libxml2-utils
  assert.equal(r.status, 0, `${what} is not well-formed XML:\n${r.stderr}`);
}

function unescape(s) {
  return s.replace(/&lt;/g, '<')
      .replace(/&gt;/g, '>')
      .replace(/&quot;/g, '"')
      .replace(/&amp;/g, '&');
}

// The <text> elements of a picture, in drawing order, as {cls, text}.
function textsOf(svg) {
  const out = [];
  for (const m of svg.matchAll(/<text([^>]*)>([^<]*)<\/text>/g)) {
    assert.doesNotMatch(m[2], /[>"]/, `unescaped character in text ${m[2]}`);
    const cls = /\sclass="([^"]*)"/.exec(m[1]);
    out.push({cls: cls ? cls[1] : '', text: unescape(m[2])});
  }
  return out;
}

// Pairs each Chinese menu label with the translation drawn right after it (or null).
function labelsOf(svg) {
  const t = textsOf(svg);
  const out = [];
  t.forEach((e, i) => {
    if (e.cls !== 'cn') return;
    const next = t[i + 1];
    out.push({cn: e.text, tr: next && next.cls === 'tr' ? next.text : null});
  });
  assert.equal(
      out.filter((l) => l.tr !== null).length, t.filter((e) => e.cls === 'tr').length,
      'a translation line without its Chinese label');
  return out;
}

const keyOfCN = (cn) => Object.keys(CN).find((k) => CN[k] === cn);

// The menu labels each picture shows, in drawing order.
const LABELS = [
  ['home', 'apps', 'sound', 'settings'],
  ['settings', 'network', 'display', 'sound', 'apps', 'about'],
  ['about', 'model', 'android', 'build', 'toast'],
  ['settings', 'display', 'sound', 'apps', 'dev', 'about'],
  ['dev', 'usb', 'usb_ask', 'cancel', 'ok'],
  [],
];

// A table whose texts carry every character that must be escaped, each one different so that
// a label drawn with the wrong translation shows.
function withHostileLanguage(fn) {
  const nasty = (s) => `${s} <&"> ‹${s}›`;
  const m = Object.fromEntries(Object.keys(CN).map((k) => [k, nasty(k)]));
  I18N.xx = {
    ...I18N.en,
    m,
    title: nasty('title'),
    g_title: nasty('guide'),
    st_found: nasty('ready'),
    btn_install: nasty('upgrade'),
    st_done: nasty('installed'),
  };
  try {
    fn(I18N.xx);
  } finally {
    delete I18N.xx;
  }
}

test(
    'every picture is well-formed SVG of 800 by 420, marked as an image, in every language', () => {
      for (const lang of LANGS) {
        for (let i = 0; i < 6; i++) {
          const svg = guideSVG(i, lang);
          wellFormed(svg, `step ${i} in ${lang}`);
          assert.match(
              svg, /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" [^>]*viewBox="0 0 800 420"/);
          assert.match(svg, /^<svg [^>]*role="img"/);
          assert.ok(svg.endsWith('</svg>'));
        }
      }
    });

test('menu labels are the speaker’s Chinese with the language’s translation below', () => {
  for (const lang of LANGS) {
    for (let i = 0; i < 6; i++) {
      const labels = labelsOf(guideSVG(i, lang));
      assert.deepEqual(labels.map((l) => keyOfCN(l.cn)), LABELS[i], `step ${i} in ${lang}`);
      for (const l of labels) {
        const want = lang === 'zh' ? null : I18N[lang].m[keyOfCN(l.cn)];
        assert.equal(l.tr, want, `step ${i} in ${lang}: label ${l.cn}`);
      }
    }
  }
});

test('step 4 shows the switch going from off to on, in Chinese for "zh"', () => {
  for (const lang of LANGS) {
    const shown = textsOf(guideSVG(4, lang)).filter((e) => e.cls === 'switch').map((e) => e.text);
    assert.deepEqual(shown, [lang === 'zh' ? '关 → 开' : 'OFF → ON'], lang);
  }
});

// Switching USB debugging on asks 是否允许 USB 调试？ with 取消 and 确定; 取消 leaves it off.
test('step 4 shows the confirmation with 确定 selected', () => {
  for (const lang of LANGS) {
    const svg = guideSVG(4, lang);
    const selected = svg.split('class="selected"');
    assert.equal(selected.length - 1, 2, `${lang}: the switch's row and one button`);
    const after = (part) => textsOf('<x ' + part).filter((e) => e.cls === 'cn').map((e) => e.text);
    assert.deepEqual(after(selected[1]), [CN.usb, CN.usb_ask, CN.cancel], lang);
    assert.deepEqual(after(selected[2]), [CN.ok], `${lang}: 确定 is the selected button`);
  }
});

test('the remote lights one key and names the press; the last picture has no remote', () => {
  for (const lang of LANGS) {
    const m = I18N[lang].m;
    const badges = [m.home, '▼ … OK', 'OK × 7', m.back, 'OK'];
    for (let i = 0; i < 6; i++) {
      const svg = guideSVG(i, lang);
      const badge = textsOf(svg).filter((e) => e.cls === 'badge').map((e) => e.text);
      assert.deepEqual(badge, i < 5 ? [badges[i]] : [], `step ${i} in ${lang}`);
      assert.equal(
          (svg.match(/class="pressed"/g) || []).length, i < 5 ? 1 : 0, `step ${i} in ${lang}`);
      assert.equal((svg.match(/class="arrow"/g) || []).length, 1, `step ${i} in ${lang}`);
    }
  }
});

test('the last picture shows the page with the language’s texts', () => {
  for (const lang of LANGS) {
    const L = I18N[lang];
    const shown = textsOf(guideSVG(5, lang)).map((e) => e.text);
    for (const want
             of ['Sorvane · ' + L.title, 'M9 · 192.168.1.25', '● ' + L.st_found, L.btn_install,
                 '✓ ' + L.st_done]) {
      assert.ok(shown.includes(want), `${lang}: ${want} not among ${JSON.stringify(shown)}`);
    }
  }
});

test('texts with <, &, > and quotes are escaped and read back unchanged', () => {
  withHostileLanguage((xx) => {
    for (let i = 0; i < 6; i++) {
      const svg = guideSVG(i, 'xx');
      wellFormed(svg, `step ${i} with markup characters`);
      const label = /aria-label="([^"]*)"/.exec(svg);
      assert.equal(unescape(label[1]), `${xx.g_title} ${i + 1}/6`);
      for (const l of labelsOf(svg)) assert.equal(l.tr, xx.m[keyOfCN(l.cn)], `step ${i}`);
    }
    const shown = textsOf(guideSVG(0, 'xx')).map((e) => e.text);
    assert.ok(shown.includes(xx.m.home), 'badge of the home key');
    const last = textsOf(guideSVG(5, 'xx')).map((e) => e.text);
    for (const want
             of ['Sorvane · ' + xx.title, '● ' + xx.st_found, xx.btn_install, '✓ ' + xx.st_done]) {
      assert.ok(last.includes(want), want);
    }
  });
});

test(
    'a step outside 0 to 4 draws the last picture; a step given as text is read as a number',
    () => {
      const last = guideSVG(5, 'en');
      for (const i of [6, -1, 2.5, NaN, undefined, 'x'])
        assert.equal(guideSVG(i, 'en'), last, String(i));
      assert.equal(guideSVG('2', 'ko'), guideSVG(2, 'ko'));
      assert.notEqual(guideSVG(4, 'en'), last);
    });

test('as classic scripts after i18n.js, guide.js defines guideSVG as a global', () => {
  const ctx = vm.createContext({});
  for (const f of ['i18n.js', 'guide.js']) {
    vm.runInContext(fs.readFileSync(path.join(UI, f), 'utf8'), ctx, {filename: f});
  }
  assert.equal(vm.runInContext('typeof globalThis.guideSVG', ctx), 'function');
  for (const lang of ['vi', 'zh']) {
    assert.equal(vm.runInContext(`guideSVG(2, ${JSON.stringify(lang)})`, ctx), guideSVG(2, lang));
  }
});
