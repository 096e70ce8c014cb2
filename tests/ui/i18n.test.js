// Checks of the page's text tables (ui/i18n.js): the keys the page and the guide look up, the
// one placeholder, the markup of the captions, the typography, and the Chinese menu labels that
// mirror the speaker's own screens. Run with `node --test`.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SRC = path.join(__dirname, '..', '..', 'ui', 'i18n.js');
const {I18N, LANGS, CN} = require(SRC);

// Codes the core sends; the page builds a key from each and shows the code itself when the key
// is missing, so every one of them needs a text.
const STATES = ['found', 'auth', 'error_probe', 'closed', 'offline', 'busy', 'done', 'fail'];
const STEPS = [
  'pack', 'download', 'connect', 'retry', 'info', 'apk', 'push', 'pm', 'files', 'setup', 'reboot',
  'done'
];
const SUBS = ['disable', 'settings', 'mic', 'data', 'system', 'post'];
const ERRORS = ['cancel', 'auth', 'model', 'root', 'sig', 'space', 'script', 'net', 'pack'];
const CI_STATES = ['new', 'wait', 'go', 'run', 'done', 'fail', 'cancel', 'error', 'gone'];

// Keys the page reads directly.
const FIXED = [
  'name',       'title',   'sub',       's1_h',      's1_p',        'net_me',      'net_none',
  's2_h',       's2_p',    'guide_btn', 's3_h',      's3_p',        'scanning',    'rescan',
  'found_n',    'none_h',  'add_ph',    'add_btn',   'reboot_cb',   'unsupported', 'cur_ver',
  'no_app',     'up_n',    'uptodate',  'pack_line', 'pack_err',    'pack_wait',   'newver',
  'newver_btn', 'help',    'logs',      'elapsed',   'btn_install', 'btn_update',  'btn_reinstall',
  'btn_retry',  'btn_log', 'btn_ci',    'ci_code',   'ci_msg',      'g_title',     'g_prev',
  'g_next',     'g_close', 'g_note',
];
const PLAIN_KEYS = [
  ...FIXED,
  'step_done_noreboot',  // the done text of an install without a restart at its end
  'speed',               // a speed with the language's unit
  ...STATES.map((c) => 'st_' + c),
  ...STEPS.map((c) => 'step_' + c),
  ...SUBS.map((c) => 'sub_' + c),
  ...ERRORS.map((c) => 'err_' + c),
  ...CI_STATES.map((c) => 'ci_' + c),
];

// The texts into which the page puts a value.
const FILLED = new Set([
  'net_me',
  'found_n',
  'unsupported',
  'cur_ver',
  'pack_line',
  'newver',
  'elapsed',
  'step_download',
  'step_retry',
  'step_apk',
  'err_model',
  'err_sig',
  'err_script',
  'ci_error',
  'ci_code',
  'ci_msg',
  'speed',
]);

// Texts that describe ongoing work.
const ONGOING = ['scanning', 'pack_wait', 'st_busy', 'st_error_probe', 'ci_new'];

const MENU_KEYS = [
  'settings', 'network', 'display', 'sound', 'apps', 'about', 'model', 'android', 'build', 'dev',
  'usb', 'toast', 'home', 'ok7', 'back', 'found', 'usb_ask', 'ok', 'cancel'
];

// Every text of one table as [where, text], lists and menu labels included.
function texts(table) {
  const out = [];
  for (const [k, v] of Object.entries(table)) {
    if (typeof v === 'string')
      out.push([k, v]);
    else if (Array.isArray(v))
      v.forEach((s, i) => out.push([`${k}[${i}]`, s]));
    else if (v && typeof v === 'object')
      for (const [mk, s] of Object.entries(v)) out.push([`${k}.${mk}`, s]);
  }
  return out;
}

function eachText(fn) {
  for (const lang of LANGS) {
    for (const [where, s] of texts(I18N[lang])) fn(lang, where, s);
  }
}

test('languages come in picker order, each under its own name', () => {
  assert.deepEqual(LANGS, ['vi', 'en', 'ja', 'ko', 'fr', 'zh']);
  assert.deepEqual(Object.keys(I18N).sort(), [...LANGS].sort());
  const names =
      {vi: 'Tiếng Việt', en: 'English', ja: '日本語', ko: '한국어', fr: 'Français', zh: '中文'};
  for (const lang of LANGS) assert.equal(I18N[lang].name, names[lang], lang);
});

test('the base table has a text for every key the page and the guide look up', () => {
  const base = I18N.vi;
  const missing = PLAIN_KEYS.filter((k) => typeof base[k] !== 'string');
  assert.deepEqual(missing, []);
  const extra = Object.keys(base).filter(
      (k) => !PLAIN_KEYS.includes(k) && !['none_tips', 'g', 'm'].includes(k));
  assert.deepEqual(extra, [], 'keys nobody reads');
  assert.equal(PLAIN_KEYS.length + 3, 94);
  assert.equal(base.none_tips.length, 4);
  assert.equal(base.g.length, 6);
  assert.deepEqual(Object.keys(base.m).sort(), [...MENU_KEYS].sort());
});

test('every language has exactly the keys and list lengths of the base table', () => {
  const base = I18N.vi;
  for (const lang of LANGS) {
    const t = I18N[lang];
    assert.deepEqual(Object.keys(t).filter((k) => !(k in base)), [], `${lang}: extra keys`);
    assert.deepEqual(Object.keys(base).filter((k) => !(k in t)), [], `${lang}: missing keys`);
    for (const k of Object.keys(base)) {
      if (typeof base[k] === 'string') assert.equal(typeof t[k], 'string', `${lang}.${k}`);
    }
    assert.ok(Array.isArray(t.none_tips) && t.none_tips.length === 4, `${lang}.none_tips`);
    assert.ok(Array.isArray(t.g) && t.g.length === 6, `${lang}.g`);
    assert.deepEqual(Object.keys(t.m).sort(), Object.keys(base.m).sort(), `${lang}.m`);
  }
  eachText((lang, where, s) => {
    assert.equal(typeof s, 'string', `${lang}.${where}`);
    assert.ok(
        s.length > 0 && s === s.trim(), `${lang}.${where}: empty or padded: ${JSON.stringify(s)}`);
  });
});

test('"{a}" appears exactly once in the texts the page fills, and nowhere else', () => {
  eachText((lang, where, s) => {
    const want = FILLED.has(where) ? 1 : 0;
    assert.equal(s.split('{a}').length - 1, want, `${lang}.${where}: ${s}`);
    assert.doesNotMatch(s.replace('{a}', ''), /[{}]/, `${lang}.${where}: stray placeholder: ${s}`);
  });
});

test('captions carry only bold marks; other texts carry no markup', () => {
  eachText((lang, where, s) => {
    if (!where.startsWith('g[')) {
      assert.doesNotMatch(s, /<\/?[a-z]/i, `${lang}.${where}: markup in a plain text`);
      return;
    }
    const parts = s.split(/(<\/?b>)/);
    let open = false;
    let bold = 0;
    for (const p of parts) {
      if (p === '<b>' || p === '</b>') {
        assert.equal(p === '</b>', open, `${lang}.${where}: unbalanced bold marks: ${s}`);
        open = !open;
        if (!open) bold++;
        continue;
      }
      assert.doesNotMatch(p, /[<>&]/, `${lang}.${where}: stray markup character: ${s}`);
      if (open) assert.ok(p.trim().length > 0, `${lang}.${where}: empty bold: ${s}`);
    }
    assert.equal(open, false, `${lang}.${where}: bold not closed: ${s}`);
    assert.ok(bold > 0, `${lang}.${where}: names nothing in bold`);
  });
});

test('typography: curly quotes, Wi‑Fi with a non-breaking hyphen, the ellipsis character', () => {
  eachText((lang, where, s) => {
    const at = `${lang}.${where}: ${s}`;
    assert.doesNotMatch(s, /["']/, `straight quote in ${at}`);
    for (const m of s.matchAll(/wi.?fi/gi)) assert.equal(m[0], 'Wi\u2011Fi', at);
    assert.doesNotMatch(s, /\.\.\.|->/, at);
    // The speaker's own name of the About entry ends in … wherever it is quoted.
    const own = s.split(CN.about).join('关于');
    if (own.includes('…') && !where.startsWith('m.')) {
      assert.ok(
          own.endsWith('…') && own.indexOf('…') === own.length - 1,
          `ellipsis not at the end of ${at}`);
    }
  });
  for (const lang of LANGS) {
    for (const k of ONGOING)
      assert.ok(I18N[lang][k].endsWith('…'), `${lang}.${k} describes ongoing work`);
  }
});

// The speaker shows its menus in Chinese: outside the Chinese table a menu path names each level
// in the reader's language with the speaker's Chinese name beside it, as in 设置 → 开发者选项.
test('menu paths are joined by → and give the speaker’s Chinese names', () => {
  const escRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  for (const lang of LANGS) {
    const m = I18N[lang].m;
    const name = (k) =>
        lang === 'zh' ? escRe(m[k]) : `${escRe(m[k])}\\s*[(（]${escRe(CN[k])}[)）]`;
    let paths = 0;
    for (const child of ['network', 'dev']) {
      const re = new RegExp(`${name('settings')}\\s*([^\\s\\p{L}\\p{N}]+)\\s*${name(child)}`, 'gu');
      const bare = new RegExp(`${escRe(m.settings)}\\s*→\\s*${escRe(m[child])}`, 'gu');
      for (const [where, s] of texts(I18N[lang])) {
        for (const hit of s.matchAll(re)) {
          assert.equal(hit[1], '→', `${lang}.${where}: ${s}`);
          paths++;
        }
        if (lang !== 'zh') {
          assert.doesNotMatch(s, bare, `${lang}.${where}: a menu path without the Chinese names`);
        }
      }
    }
    assert.ok(paths >= 2, `${lang}: the tips name the menus to open`);
  }
});

// What the speaker's TV shows in Chinese whatever its language (Android 4.4): the dialog that asks
// to allow this computer, with its checkbox and its only positive button, 确定 (there is no
// "Allow"), and the confirmation that switching USB debugging on brings up.
const TV = {
  rsaTitle: '允许 USB 调试吗？',
  always: '一律允许使用这台计算机进行调试',
  ok: '确定',
  usbAsk: '是否允许 USB 调试？',
};

// The value at `where` ("st_auth", "g[5]", "none_tips[1]") of a table.
function at(table, where) {
  const m = /^(\w+)\[(\d+)\]$/.exec(where);
  return m ? table[m[1]][Number(m[2])] : table[where];
}

test(
    'the approval step quotes the TV’s Chinese labels: tick the box first, then press 确定', () => {
      // The button names the texts gave before, which no 4.4 dialog shows.
      const allow = {
        vi: '“Cho phép”',
        en: '“Allow”',
        ja: '「許可」',
        ko: '“허용”',
        fr: '«\u202fAutoriser\u202f»',
        zh: '“允许”',
      };
      const cases = [
        {where: 'st_auth', quotes: [TV.always, TV.ok]},
        {where: 'err_auth', quotes: [TV.always, TV.ok]},
        {where: 'g[5]', quotes: [TV.rsaTitle, TV.always, TV.ok]},
        {where: 'g[4]', quotes: [TV.usbAsk, TV.ok]},
        {where: 'none_tips[1]', quotes: [TV.usbAsk, TV.ok]},
      ];
      for (const lang of LANGS) {
        for (const c of cases) {
          const s = at(I18N[lang], c.where);
          let from = 0;
          for (const q of c.quotes) {
            const i = s.indexOf(q, from);
            assert.ok(i >= 0, `${lang}.${c.where} should quote ${q} after position ${from}: ${s}`);
            from = i + q.length;
          }
          assert.ok(!s.includes(allow[lang]), `${lang}.${c.where} names an “Allow” button: ${s}`);
        }
      }
    });

test('a menu name in a caption is glossed with the speaker’s Chinese label', () => {
  for (const lang of LANGS.filter((l) => l !== 'zh')) {
    const m = I18N[lang].m;
    let glossed = 0;
    I18N[lang].g.forEach((caption, i) => {
      for (const hit of caption.matchAll(/<b>([^<]+)<\/b>\s*[(（]([^)）]+)[)）]/g)) {
        const key = Object.keys(m).find((k) => m[k] === hit[1]);
        if (!key) continue;  // a Chinese name with its translation, as <b>确定</b> (OK)
        assert.equal(hit[2], CN[key], `${lang}.g[${i}]: ${hit[0]}`);
        glossed++;
      }
    });
    if (lang === 'vi') assert.ok(glossed >= 5, `vi glosses its menu names (${glossed})`);
  }
});

test(
    'Japanese: a space between Japanese and Latin words or numbers, but not in Android’s names',
    () => {
      const J = '[\\p{Script=Hiragana}\\p{Script=Katakana}\\p{Script=Han}ー]';
      const tight = new RegExp(`[A-Za-z0-9{}]${J}|${J}[A-Za-z0-9{}]`, 'u');
      for (const [where, s] of texts(I18N.ja)) {
        // Android's own names are written as Android writes them, a Latin word first; key
        // names in bold stand apart.
        const plain = s.replace(/USBデバッグ|Androidバージョン/g, 'A〓')
                          .replace(/<b>[^<]*<\/b>/g, '〓');
        assert.doesNotMatch(plain, tight, `ja.${where}: ${s}`);
      }
    });

test('the guide’s previous-step button is not named like the remote’s Back key', () => {
  for (const lang of LANGS) {
    const t = I18N[lang];
    assert.notEqual(t.g_prev, t.m.back, lang);
    assert.notEqual(t.g_prev, CN.back, lang);
  }
});

test('French spacing: no-break spaces before high punctuation and inside « »', () => {
  for (const [where, s] of texts(I18N.fr)) {
    const at = `fr.${where}: ${s}`;
    assert.doesNotMatch(s, / [:;!?»]|« /, `ordinary space in ${at}`);
    assert.doesNotMatch(s, /[^\s\u00a0\u202f][:;!?»]|«[^\u00a0\u202f]/, `missing space in ${at}`);
  }
});

test('Chinese and Japanese use full-width punctuation', () => {
  for (const lang of ['zh', 'ja']) {
    for (const [where, s] of texts(I18N[lang])) {
      assert.doesNotMatch(s, /[,:;()!?]/, `${lang}.${where}: ${s}`);
    }
  }
});

test('every table is written in its own language', () => {
  const script = {
    ja: /[\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Han}]/u,
    ko: /\p{Script=Hangul}/u,
    zh: /\p{Script=Han}/u,
  };
  const en = new Map(texts(I18N.en));
  for (const lang of ['vi', 'ja', 'ko', 'fr', 'zh']) {
    for (const [where, s] of texts(I18N[lang])) {
      // "OK × 7" everywhere; the unit MB/s, and 确定 as "OK", in several languages.
      if (where === 'm.ok7' || where === 'speed' || (where === 'm.ok' && s === 'OK')) continue;
      assert.notEqual(s, en.get(where), `${lang}.${where} is still the English text`);
      if (script[lang]) assert.match(s, script[lang], `${lang}.${where}: ${s}`);
    }
  }
});

test('texts that must read the same do', () => {
  for (const lang of LANGS) {
    const t = I18N[lang];
    assert.equal(t.ci_run, t.ci_go, lang);
    assert.equal(t.ci_cancel, t.err_cancel, lang);
    assert.equal(t.m.ok7, 'OK × 7', lang);
  }
});

test('CN holds the speaker’s own Chinese menu labels and is the Chinese table’s menu', () => {
  assert.deepEqual({...CN}, {
    settings: '设置',
    network: '网络',
    display: '显示',
    sound: '声音',
    apps: '应用',
    about: '关于…',
    model: '型号',
    android: 'Android 版本',
    build: '版本号',
    dev: '开发者选项',
    usb: 'USB 调试',
    toast: '您现在处于开发者模式！',
    home: '主页',
    ok7: 'OK × 7',
    back: '返回',
    found: '发现音箱',
    usb_ask: '是否允许 USB 调试？',
    ok: '确定',
    cancel: '取消',
  });
  assert.deepEqual({...I18N.zh.m}, {...CN});
  assert.ok(Object.isFrozen(CN), 'CN cannot be changed by a page script');
});

test('as a classic script the file defines I18N, LANGS and CN as globals', () => {
  const ctx = vm.createContext({});
  vm.runInContext(fs.readFileSync(SRC, 'utf8'), ctx, {filename: 'i18n.js'});
  assert.deepEqual([...vm.runInContext('LANGS', ctx)], LANGS);
  assert.equal(vm.runInContext('I18N.fr.g[2]', ctx), I18N.fr.g[2]);
  assert.equal(vm.runInContext('CN.usb', ctx), 'USB 调试');
  assert.equal(vm.runInContext('typeof globalThis.I18N', ctx), 'object');
});

test(
    'captions name keys, menus and buttons exactly as the pictures and the page label them', () => {
      const named = [
        ['m.home', 'm.settings'], ['m.about'], ['m.build'], ['m.back', 'm.settings', 'm.dev'],
        ['m.usb'], ['btn_install', 'st_done']
      ];
      for (const lang of LANGS) {
        const t = I18N[lang];
        t.g.forEach((caption, i) => {
          const bold = [...caption.matchAll(/<b>(.*?)<\/b>/g)].map((m) => m[1]);
          for (const ref of named[i]) {
            const want = ref.startsWith('m.') ? t.m[ref.slice(2)] : t[ref];
            assert.ok(
                bold.includes(want), `${lang}.g[${i}] should name ${JSON.stringify(want)} in bold`);
          }
        });
      }
    });
