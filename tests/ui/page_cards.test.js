'use strict';
// The speaker list and the frame around it, drawn from crafted state documents.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');

const GOLD = 'rgb(230, 184, 79)';
const GREEN = 'rgb(60, 207, 110)';
const RED = 'rgb(229, 83, 75)';
const AMBER = 'rgb(227, 163, 58)';
const LINE = 'rgb(42, 42, 48)';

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

// Opens the page in English on `doc` and waits for its first drawing.
async function open(doc, opts = {}) {
  const page = await h.newPage(browser.context);
  const feed = await h.feedState(page, doc, opts);
  await page.goto(server.base + '/?lang=en');
  await page.waitForFunction(() => typeof state !== 'undefined' && state !== null);
  const T = await page.evaluate(() => I18N.en);
  return { page, feed, T };
}

// Everything a test wants to know about the card of `ip`.
function readCard(page, ip) {
  return page.evaluate((ip) => {
    const c = [...document.querySelectorAll('#list .spk')].find((e) => e.dataset.ip === ip);
    if (!c) return null;
    const q = (s) => c.querySelector(s);
    const text = (s) => (q(s) ? q(s).textContent : null);
    const bar = q('.prog .bar');
    const fill = bar && bar.querySelector('.fill');
    let step = null;
    if (q('.steptext')) {
      const t = q('.steptext').cloneNode(true);
      t.querySelectorAll('.elapsed').forEach((e) => e.remove());
      step = t.textContent;
    }
    return {
      border: getComputedStyle(c).borderTopColor,
      badge: text('.badge'),
      badgeColor: q('.badge') ? getComputedStyle(q('.badge')).color : null,
      badgeSize: q('.badge') ? parseFloat(getComputedStyle(q('.badge')).fontSize) : null,
      guideLink: text('.mid [data-act="guide"]'),
      info: text('.info'),
      accent: text('.info .accent'),
      accentColor: q('.info .accent') ? getComputedStyle(q('.info .accent')).color : null,
      unsup: text('.unsup'),
      unsupColor: q('.unsup') ? getComputedStyle(q('.unsup')).color : null,
      buttons: [...c.querySelectorAll('.acts button')].map(
        (b) => `${b.dataset.act}:${b.textContent}:${b.classList.contains('outline') ? 'outline' : 'filled'}`),
      ciCode: text('.cibox .cicode'),
      ciSt: text('.cibox .cist'),
      ciMsg: text('.cibox .cimsg'),
      hasCiBox: !!q('.cibox'),
      hasProgress: !!q('.prog'),
      barHeight: bar ? bar.getBoundingClientRect().height : null,
      indeterminate: bar ? bar.classList.contains('indet') : null,
      fillRatio: fill ? fill.getBoundingClientRect().width / bar.getBoundingClientRect().width : null,
      fillColor: fill ? getComputedStyle(fill).backgroundColor : null,
      fillAnimation: fill ? getComputedStyle(fill).animationName + ' ' + getComputedStyle(fill).animationDuration : null,
      step,
      speed: text('.steptext small:not(.elapsed)'),
      elapsed: text('.elapsed'),
      err: text('.errline'),
      errRaw: text('.errraw'),
    };
  }, ip);
}

test('buttons follow the state, the support request and the model support', async () => {
  const S = h.speaker;
  const cases = [
    { ip: '10.0.0.1', s: { appVer: '' }, want: ['install:btn_install:filled', 'ci:btn_ci:outline'] },
    { ip: '10.0.0.2', s: { appVer: '3.1.2', upgrades: 2 }, want: ['install:btn_update:filled', 'ci:btn_ci:outline'] },
    { ip: '10.0.0.3', s: { appVer: '3.2.0', upgrades: 0 }, want: ['install:btn_reinstall:filled', 'ci:btn_ci:outline'] },
    { ip: '10.0.0.4', s: { state: 'fail', err: 'net' }, want: ['install:btn_retry:filled', 'ci:btn_ci:outline', 'log:btn_log:outline'] },
    { ip: '10.0.0.5', s: { state: 'done' }, want: ['log:btn_log:outline'] },
    { ip: '10.0.0.6', s: { state: 'busy' }, want: [] },
    { ip: '10.0.0.7', s: { state: 'auth' }, want: [] },
    { ip: '10.0.0.8', s: { state: 'closed', model: '' }, want: [] },
    { ip: '10.0.0.9', s: { state: 'offline' }, want: [] },
    { ip: '10.0.0.10', s: { state: 'error_probe' }, want: [] },
    // Nothing is installed on a model that is not supported: no upgrade hints either.
    { ip: '10.0.0.11', s: { model: 'X1', supported: false }, want: [], unsup: 'X1', info: () => 'X1' },
    { ip: '10.0.0.24', s: { model: 'X1', supported: false, appVer: '1.0.0', upgrades: 2 }, want: [], unsup: 'X1',
      info: (T) => 'X1 · ' + h.f(T.cur_ver, '1.0.0') },
    { ip: '10.0.0.25', s: { model: 'X1', supported: false, appVer: '3.2.0', upgrades: 0 }, want: [], unsup: 'X1',
      info: (T) => 'X1 · ' + h.f(T.cur_ver, '3.2.0') },
    { ip: '10.0.0.12', s: { model: '', supported: false }, want: ['install:btn_install:filled', 'ci:btn_ci:outline'] },
    { ip: '10.0.0.13', s: { model: 'X1', supported: false, state: 'fail', err: 'model', errArg: 'X1' },
      want: ['install:btn_retry:filled', 'ci:btn_ci:outline', 'log:btn_log:outline'] },
    { ip: '10.0.0.14', s: { ciSt: 'wait', ciCode: 'K7Q2' }, want: [] },
    { ip: '10.0.0.15', s: { ciSt: 'new' }, want: [] },
    { ip: '10.0.0.16', s: { state: 'busy', ciSt: 'go' }, want: [] },
    { ip: '10.0.0.17', s: { state: 'fail', ciSt: 'run', err: 'net' }, want: ['log:btn_log:outline'] },
    { ip: '10.0.0.18', s: { ciSt: 'error', ciErr: 'HTTP 503' }, want: ['install:btn_install:filled', 'ci:btn_ci:outline'] },
    { ip: '10.0.0.19', s: { state: 'done', ciSt: 'done' }, want: ['log:btn_log:outline'] },
    { ip: '10.0.0.20', s: { state: 'found', ciSt: 'gone' }, want: ['install:btn_install:filled', 'ci:btn_ci:outline'] },
    // Only a "supported" that is false makes a model unsupported.
    { ip: '10.0.0.21', s: { model: 'X1', supported: null }, want: ['install:btn_install:filled', 'ci:btn_ci:outline'] },
    { ip: '10.0.0.22', s: { model: 'X1', supported: undefined }, want: ['install:btn_install:filled', 'ci:btn_ci:outline'] },
    { ip: '10.0.0.23', s: { model: 'X1', supported: 0 }, want: ['install:btn_install:filled', 'ci:btn_ci:outline'] },
  ];
  const { page, T } = await open(h.stateDoc({ speakers: cases.map((c) => S({ ...c.s, ip: c.ip })) }));
  for (const c of cases) {
    const card = await readCard(page, c.ip);
    assert.ok(card, `card ${c.ip}`);
    const want = c.want.map((w) => { const [a, k, k2] = w.split(':'); return `${a}:${T[k]}:${k2}`; });
    assert.deepEqual(card.buttons, want, `buttons of ${c.ip} ${JSON.stringify(c.s)}`);
    assert.equal(card.unsup, c.unsup ? h.f(T.unsupported, c.unsup) : null, `unsupported line of ${c.ip}`);
    // An unsupported model is not "ready": no green badge beside its red line.
    if (c.unsup) assert.deepEqual([card.unsupColor, card.badge], [RED, null], `unsupported ${c.ip}`);
    else assert.ok(card.badge, `badge of ${c.ip}`);
    if (c.info) assert.equal(card.info, c.info(T), `info line of ${c.ip}`);
  }
  for (const lang of ['vi', 'fr', 'zh']) {
    await page.goto(server.base + '/?lang=' + lang);
    await page.waitForSelector('.spk[data-ip="10.0.0.24"] .unsup');
    const L = await page.evaluate((l) => I18N[l], lang);
    const info = await page.locator('.spk[data-ip="10.0.0.24"] .info').textContent();
    assert.equal(info, 'X1 · ' + h.f(L.cur_ver, '1.0.0'), lang);
    for (const hint of [L.up_n, L.uptodate, L.no_app]) assert.ok(!info.includes(hint), `${lang}: ${hint}`);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('badge, border and info line', async () => {
  const S = h.speaker;
  const cases = [
    { s: { state: 'found', model: 'M9', appVer: '' }, badge: 'st_found', color: GREEN, border: LINE, info: (T) => 'M9 · ' + T.no_app },
    { s: { state: 'found', model: 'M9', appVer: '3.1.2', upgrades: 2 }, badge: 'st_found', color: GREEN, border: LINE,
      info: (T) => 'M9 · ' + h.f(T.cur_ver, '3.1.2') + ' · ' + T.up_n, accent: 'up_n' },
    { s: { state: 'found', model: 'M9', appVer: '3.2.0', upgrades: 0 }, badge: 'st_found', color: GREEN, border: LINE,
      info: (T) => 'M9 · ' + h.f(T.cur_ver, '3.2.0') + ' · ' + T.uptodate },
    { s: { state: 'done', model: 'M9', appVer: '3.2.0' }, badge: 'st_done', color: GREEN, border: GREEN,
      info: (T) => 'M9 · ' + h.f(T.cur_ver, '3.2.0') },
    { s: { state: 'busy', model: 'M9', appVer: '3.1.2', upgrades: 1 }, badge: 'st_busy', color: GOLD, border: GOLD,
      info: (T) => 'M9 · ' + h.f(T.cur_ver, '3.1.2') },
    { s: { state: 'fail', model: 'M9', appVer: '' }, badge: 'st_fail', color: RED, border: RED, info: (T) => 'M9 · ' + T.no_app },
    { s: { state: 'closed', model: '' }, badge: 'st_closed', color: RED, border: LINE, info: null },
    { s: { state: 'auth', model: '' }, badge: 'st_auth', color: AMBER, border: LINE, info: null },
    { s: { state: 'error_probe', model: '' }, badge: 'st_error_probe', color: AMBER, border: LINE, info: null },
    { s: { state: 'offline', model: '', appVer: '3.0.0' }, badge: 'st_offline', color: AMBER, border: LINE,
      info: (T) => h.f(T.cur_ver, '3.0.0') },
    { s: { state: 'weird', model: '' }, badge: null, raw: 'weird', border: LINE, info: null },
    { s: { state: '', model: '' }, badge: null, raw: '', border: LINE, info: null },
    // A state is only ever the card's own "st-" class: these pick up no rule of the page.
    { s: { state: 'none', model: '' }, badge: null, raw: 'none', border: LINE, info: null },
    { s: { state: 'x busy', model: '' }, badge: null, raw: 'x busy', border: LINE, info: null },
    { s: { state: 'fail"', model: '' }, badge: null, raw: 'fail"', border: LINE, info: null },
  ];
  // What the user must do first is told in full-size print; a closed speaker links to the guide.
  const CALLOUT = ['auth', 'closed'];
  const ips = cases.map((_, i) => `10.0.1.${i + 1}`);
  const { page, T } = await open(h.stateDoc({ speakers: cases.map((c, i) => S({ ...c.s, ip: ips[i] })) }));
  for (const [i, c] of cases.entries()) {
    const card = await readCard(page, ips[i]);
    const what = JSON.stringify(c.s);
    assert.equal(card.badge, '● ' + (c.badge ? T[c.badge] : c.raw), `badge of ${what}`);
    if (c.color) assert.equal(card.badgeColor, c.color, `badge colour of ${what}`);
    assert.equal(card.border, c.border, `border of ${what}`);
    assert.equal(card.info, c.info ? c.info(T) : null, `info of ${what}`);
    assert.equal(card.accent, c.accent ? T[c.accent] : null, `accent of ${what}`);
    if (c.accent) assert.equal(card.accentColor, GOLD);
    const callout = CALLOUT.includes(c.s.state);
    assert.ok(callout ? card.badgeSize >= 15 : card.badgeSize < 15, `badge size ${card.badgeSize} of ${what}`);
    assert.equal(card.guideLink, c.s.state === 'closed' ? T.guide_btn : null, `guide link of ${what}`);
  }
  await h.shot(page, 'cards-states-en');
  await page.locator('.spk[data-ip="10.0.1.7"] [data-act="guide"]').click();
  await page.waitForFunction(() => !document.getElementById('guideOv').hidden);
  assert.equal(await page.locator('#gcap .gn').textContent(), '1/6');
  await page.close();
});

test('progress bar, step text, speed and elapsed time', async () => {
  const S = h.speaker;
  const now = Math.floor(Date.now() / 1000);
  const cases = [
    { s: { state: 'busy', step: 'push', pct: 42, speed: '3.8', start: now - 95 },
      bar: ['fill', 0.42, GOLD], step: (T) => T.step_push + ' 42%', speed: ' (3.8 MB/s)', elapsed: [95, 97] },
    { s: { state: 'busy', step: 'connect', stepArg: '2', pct: -1, start: now - 5 },
      bar: ['indet'], step: (T) => h.f(T.step_connect, '2'), elapsed: [5, 7] },
    { s: { state: 'busy', step: 'files', pct: 60 }, bar: ['fill', 0.6, GOLD], step: (T) => T.step_files },
    { s: { state: 'busy', step: 'download', stepArg: 'Brivantello Karaoke', pct: 0, speed: '' },
      bar: ['fill', 0, GOLD], step: (T) => h.f(T.step_download, 'Brivantello Karaoke') + ' 0%' },
    { s: { state: 'busy', step: 'download', stepArg: 'Voice', pct: 100, speed: '12.5' },
      bar: ['fill', 1, GOLD], step: (T) => h.f(T.step_download, 'Voice') + ' 100%', speed: ' (12.5 MB/s)' },
    { s: { state: 'busy', step: 'retry', stepArg: '3', pct: -1 }, bar: ['indet'], step: (T) => h.f(T.step_retry, '3') },
    { s: { state: 'busy', step: 'apk', stepArg: 'Karaoke 3.2.0', pct: -1 }, bar: ['indet'], step: (T) => h.f(T.step_apk, 'Karaoke 3.2.0') },
    { s: { state: 'busy', step: 'setup', sub: 'mic', pct: -1 }, bar: ['indet'], step: (T) => T.step_setup + ' · ' + T.sub_mic },
    { s: { state: 'busy', step: 'setup', sub: 'other:Đang chép phông chữ', pct: -1 }, bar: ['indet'],
      step: (T) => T.step_setup + ' · Đang chép phông chữ' },
    { s: { state: 'busy', step: 'setup', sub: 'no_such_sub', pct: -1 }, bar: ['indet'], step: (T) => T.step_setup + ' · ' },
    { s: { state: 'busy', step: 'info', sub: 'mic', pct: -1 }, bar: ['indet'], step: (T) => T.step_info },
    { s: { state: 'busy', step: 'no_such_step', stepArg: 'x', pct: -1 }, bar: ['indet'], step: () => '' },
    { s: { state: 'busy', step: 'pack', pct: -1, start: now + 60 }, bar: ['indet'], step: (T) => T.step_pack },
    { s: { state: 'done', step: 'done', start: 1000, end: 1123 }, bar: ['fill', 1, GREEN], step: (T) => T.step_done, elapsed: [123, 123] },
    { s: { state: 'done', step: 'done', start: 0, end: 1123 }, bar: ['fill', 1, GREEN], step: (T) => T.step_done },
    { s: { state: 'done', step: 'done', start: 1123, end: 1123 }, bar: ['fill', 1, GREEN], step: (T) => T.step_done },
    { s: { state: 'fail', step: 'push', pct: 40, err: 'net', errArg: 'read tcp 192.168.1.25:30010: connection reset by peer', start: 2000, end: 2042 },
      bar: ['fill', 1, RED], step: () => '', elapsed: [42, 42],
      err: (T) => T.err_net, errRaw: 'read tcp 192.168.1.25:30010: connection reset by peer' },
    { s: { state: 'fail', err: 'pack', errArg: '' }, bar: ['fill', 1, RED], step: null, err: (T) => T.err_pack },
    { s: { state: 'fail', err: 'pack', errArg: 'pack.json: HTTP 503' }, bar: ['fill', 1, RED], step: null,
      err: (T) => T.err_pack, errRaw: 'pack.json: HTTP 503' },
    { s: { state: 'fail', err: 'model', errArg: 'X1' }, bar: ['fill', 1, RED], step: null, err: (T) => h.f(T.err_model, 'X1') },
    { s: { state: 'fail', err: 'script', errArg: 'mic: no space' }, bar: ['fill', 1, RED], step: null,
      err: (T) => h.f(T.err_script, 'mic: no space') },
    { s: { state: 'fail', err: 'no_such_err', errArg: 'z' }, bar: ['fill', 1, RED], step: null, err: () => 'no_such_err' },
    { s: { state: 'found', step: 'push', pct: 50 }, bar: null },
    { s: { state: 'closed', step: 'push', pct: 50 }, bar: null },
  ];
  const ips = cases.map((_, i) => `10.0.2.${i + 1}`);
  const { page, T } = await open(h.stateDoc({ speakers: cases.map((c, i) => S({ ...c.s, ip: ips[i] })) }));
  for (const [i, c] of cases.entries()) {
    const card = await readCard(page, ips[i]);
    const what = JSON.stringify(c.s);
    assert.equal(card.hasProgress, c.bar !== null, `progress block of ${what}`);
    if (!c.bar) continue;
    assert.equal(card.barHeight, 10, `bar height of ${what}`);
    if (c.bar[0] === 'indet') {
      assert.equal(card.indeterminate, true, `indeterminate bar of ${what}`);
      assert.equal(card.fillAnimation, 'sweep 1.3s', `sweep of ${what}`);
      assert.ok(card.fillRatio > 0.33 && card.fillRatio < 0.4, `piece width of ${what}: ${card.fillRatio}`);
      assert.equal(card.fillColor, GOLD);
    } else {
      assert.equal(card.indeterminate, false, `determinate bar of ${what}`);
      assert.ok(Math.abs(card.fillRatio - c.bar[1]) < 0.01, `fill of ${what}: ${card.fillRatio}`);
      assert.equal(card.fillColor, c.bar[2], `fill colour of ${what}`);
    }
    // An empty step line with no elapsed time is left out altogether.
    if (c.step) assert.equal(card.step ?? '', c.step(T) + (c.speed ?? ''), `step text of ${what}`);
    else assert.equal(card.step, null, `no step text for ${what}`);
    assert.equal(card.speed, c.speed ?? null, `speed of ${what}`);
    if (c.elapsed) {
      const m = card.elapsed && [c.elapsed[0], c.elapsed[1]].map(Number);
      const got = [...Array(m[1] - m[0] + 1).keys()].map((k) => h.f(T.elapsed, m[0] + k));
      assert.ok(got.includes(card.elapsed), `elapsed of ${what}: ${card.elapsed}`);
    } else {
      assert.equal(card.elapsed, null, `no elapsed time for ${what}`);
    }
    assert.equal(card.err, c.err ? c.err(T) : null, `error line of ${what}`);
    assert.equal(card.errRaw, c.errRaw ?? null, `raw error of ${what}`);
  }
  await page.close();
});

test('percentages, speeds and seconds are written as the page’s language writes numbers', async () => {
  const now = Math.floor(Date.now() / 1000);
  const doc = h.stateDoc({ speakers: [h.speaker({
    ip: '10.0.2.90', state: 'busy', step: 'push', pct: 64, speed: '4.7', start: now - 1234, appVer: '3.1.2',
  })] });
  // S: a no-break space, narrow or not, as French writes one before % and a unit and between
  // thousands.
  const S = '[\u00a0\u202f]';
  const cases = [
    { lang: 'fr', pct: `64${S}%`, speed: `4,7${S}Mo/s`, secs: `1${S}234` },
    { lang: 'vi', pct: '64%', speed: '4,7 MB/s', secs: '1\\.234' },
    { lang: 'en', pct: '64%', speed: '4\\.7 MB/s', secs: '1,234' },
    { lang: 'ja', pct: '64%', speed: '4\\.7 MB/s', secs: '1,234' },
    { lang: 'ko', pct: '64%', speed: '4\\.7 MB/s', secs: '1,234' },
    { lang: 'zh', pct: '64%', speed: '4\\.7 MB/s', secs: '1,234' },
  ];
  const page = await h.newPage(browser.context);
  const feed = await h.feedState(page, doc);
  for (const c of cases) {
    await page.goto(`${server.base}/?lang=${c.lang}`);
    await page.waitForSelector('#list .spk .steptext');
    const T = await page.evaluate((l) => I18N[l], c.lang);
    const card = await readCard(page, '10.0.2.90');
    assert.match(card.speed, new RegExp(`^ \\(${c.speed}\\)$`, 'u'), c.lang);
    assert.match(card.step, new RegExp(`^${T.step_push} ${c.pct} \\(${c.speed}\\)$`, 'u'), c.lang);
    // The install has run for 1234 seconds, or one more by the time the card is read.
    const secs = new RegExp(`^${h.f(T.elapsed, `(${c.secs.replace(/4$/, '[4-6]')})`)}$`, 'u');
    assert.match(card.elapsed, secs, c.lang);
    if (c.lang === 'fr' || c.lang === 'vi') await h.shot(page, `card-busy-numbers-${c.lang}`);
  }
  // A speed that is not a plain number is shown as it came.
  await page.goto(`${server.base}/?lang=fr`);
  await feed.show(h.stateDoc({ speakers: [h.speaker({ ip: '10.0.2.91', state: 'busy', step: 'push', pct: 5, speed: '1e3' })] }));
  assert.equal((await readCard(page, '10.0.2.91')).speed, ' (1e3\u00a0Mo/s)');
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The state document does not say whether an install ends with a restart; the page remembers
// the choice of the installs it asked for, also across a reload.
test('the done text says the speaker is restarting only when the install restarts it', async (t) => {
  const S = h.speaker;
  const own = await h.launch(); // local storage of its own
  t.after(() => own.close());
  const page = await h.newPage(own.context);
  const ips = ['10.0.11.1', '10.0.11.2', '10.0.11.3', '10.0.11.4', '10.0.11.5'];
  const before = Math.floor(Date.now() / 1000);
  const feed = await h.feedState(page, h.stateDoc({ speakers: [
    S({ ip: ips[0] }), S({ ip: ips[1] }),
    S({ ip: ips[2], state: 'fail', err: 'model', start: before, end: before }),
    S({ ip: ips[3], state: 'done', step: 'done', start: 1000, end: 1100 }),
    S({ ip: ips[4] }),
  ] }));
  await page.goto(server.base + '/?lang=en');
  await page.waitForSelector('#list .spk');
  const T = await page.evaluate(() => I18N.en);
  const click = async (ip, reboot) => {
    await page.setChecked('#rebootCb', reboot);
    const n = feed.actions.length;
    await page.locator(`.spk[data-ip="${ip}"] [data-act="install"]`).click();
    await h.waitFor(() => feed.actions.slice(n).some((a) => a.path === '/api/install'), { what: `install ${ip}` });
    assert.equal(feed.actions.slice(n).find((a) => a.path === '/api/install').search, `?ip=${ip}&reboot=${reboot ? 1 : 0}`);
  };
  // 0 without a restart, 1 with one, 2 a retry without one right after a failure of a second, 4
  // without one but shown done at once. 3's install (it shows an older "done") is asked for without a
  // restart and refused; later the support staff run one, which restarts.
  await click(ips[0], false);
  await click(ips[1], true);
  await click(ips[2], false);
  await page.evaluate((ip) => install(ip), ips[3]); // its card has no button while "done"
  await click(ips[4], false);
  const t0 = Math.floor(Date.now() / 1000);
  const busy = (ip, start) => S({ ip, state: 'busy', step: 'connect', start, end: 0 });
  const done = (ip, start) => S({ ip, state: 'done', step: 'done', start, end: start + 40 });
  // The service marks a retried speaker "busy" before its install publishes the new times.
  await feed.show(h.stateDoc({ speakers: [busy(ips[0], t0), busy(ips[1], t0),
    S({ ip: ips[2], state: 'busy', step: 'done', start: before, end: before }), done(ips[3], 1000), done(ips[4], t0)] }));
  await feed.show(h.stateDoc({ speakers: [busy(ips[0], t0), busy(ips[1], t0), busy(ips[2], t0 + 1),
    done(ips[3], 1000), done(ips[4], t0)] }));
  const end = [done(ips[0], t0), done(ips[1], t0), done(ips[2], t0 + 1), done(ips[3], t0 + 120), done(ips[4], t0)];
  await feed.show(h.stateDoc({ speakers: end }));
  const want = [T.step_done_noreboot, T.step_done, T.step_done_noreboot, T.step_done, T.step_done_noreboot];
  const steps = () => Promise.all(ips.map(async (ip) => (await readCard(page, ip)).step));
  assert.deepEqual(await steps(), want);
  assert.doesNotMatch(T.step_done_noreboot, /restarting/i);
  await h.shot(page, 'cards-done-norestart-en');

  // After a reload, and in another language.
  await page.goto(server.base + '/?lang=fr');
  await feed.show(h.stateDoc({ speakers: end }));
  const F = await page.evaluate(() => I18N.fr);
  assert.deepEqual(await steps(), [F.step_done_noreboot, F.step_done, F.step_done_noreboot, F.step_done, F.step_done_noreboot]);
  await h.shot(page, 'cards-done-norestart-fr');
  // The next install of speaker 0 is the support staff's: it restarts.
  await feed.show(h.stateDoc({ speakers: [done(ips[0], t0 + 300), ...end.slice(1)] }));
  assert.equal((await readCard(page, ips[0])).step, F.step_done);
  assert.deepEqual(page.errors, []);
});

test('the approval callout quotes the TV’s Chinese checkbox and button in every language', async () => {
  const always = '一律允许使用这台计算机进行调试';
  const page = await h.newPage(browser.context);
  await h.feedState(page, h.stateDoc({ speakers: [
    h.speaker({ ip: '10.0.12.1', state: 'auth', model: '' }),
    h.speaker({ ip: '10.0.12.2', state: 'fail', err: 'auth' }),
  ] }));
  for (const lang of ['vi', 'en', 'ja', 'ko', 'fr', 'zh']) {
    await page.goto(`${server.base}/?lang=${lang}`);
    await page.waitForSelector('.spk[data-ip="10.0.12.2"] .errline');
    const T = await page.evaluate((l) => I18N[l], lang);
    const callout = await readCard(page, '10.0.12.1');
    const failed = await readCard(page, '10.0.12.2');
    assert.equal(callout.badge, '● ' + T.st_auth, lang);
    assert.ok(callout.badgeSize >= 15, `${lang}: the callout is in full-size print`);
    assert.equal(failed.err, T.err_auth, lang);
    for (const text of [callout.badge, failed.err]) {
      const box = text.indexOf(always);
      assert.ok(box > 0 && text.indexOf('确定', box) > box, `${lang}: tick the box, then 确定: ${text}`);
    }
    if (['vi', 'zh', 'fr'].includes(lang)) await h.shot(page, `card-auth-${lang}`);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('refreshes while speakers are busy change the cards in place: focus and animations stay', async (t) => {
  const S = h.speaker;
  // The page's own refresh timer runs on a fake clock, one second per refresh; the animations
  // run on the browser's real time.
  const own = await h.launch();
  t.after(() => own.close());
  const page = await h.newPage(own.context);
  await page.clock.install({ time: new Date('2026-12-15T10:00:00Z') });
  const now = Date.parse('2026-12-15T10:00:00Z') / 1000;
  const doc = (i) => h.stateDoc({
    scanning: true,
    speakers: [
      S({ ip: '10.0.8.1', state: 'busy', step: i < 5 ? 'connect' : 'info', pct: -1, start: now - 10 }),
      S({ ip: '10.0.8.2', state: 'busy', step: 'push', pct: 10 * i, speed: String(i), start: now - 20 }),
      S({ ip: '10.0.8.3', appVer: '3.1.2', upgrades: 1 }),
    ],
  });
  const feed = await h.feedState(page, doc(0));
  await page.goto(server.base + '/?lang=en');
  await page.waitForSelector('#list .spk .bar.indet');
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  const T = await page.evaluate(() => I18N.en);
  await page.locator('.spk[data-ip="10.0.8.3"] [data-act="install"]').focus();
  // The live objects of the drawing so far: the focused button, the sweeping piece of the
  // indeterminate bar and the scan spinner, each with its running animation.
  await page.evaluate(() => {
    const fill = document.querySelector('.spk[data-ip="10.0.8.1"] .bar.indet .fill');
    const spin = document.querySelector('#scanTitle .spin');
    window.kept = {
      button: document.activeElement, fill, spin,
      sweep: fill.getAnimations()[0], spinning: spin.getAnimations()[0],
    };
  });
  let last = 0;
  let first = null; // the elapsed seconds shown after the first refresh
  for (let i = 1; i <= 10; i++) {
    feed.set({ ...doc(i), testMark: i });
    await page.clock.runFor(1000);
    await h.waitFor(() => page.evaluate((i) => state.testMark === i, i), { what: `refresh ${i}` });
    const v = await page.evaluate(() => {
      const card = (ip) => document.querySelector(`.spk[data-ip="${ip}"]`);
      const fill = card('10.0.8.1').querySelector('.bar .fill');
      const fresh = document.createElement('div');
      fresh.innerHTML = state.speakers.map((s) => window.card(s)).join('');
      return {
        focusKept: document.activeElement === kept.button && kept.button.isConnected,
        fillKept: fill === kept.fill,
        sweepKept: fill.getAnimations()[0] === kept.sweep && kept.sweep.playState === 'running',
        sweepTime: kept.sweep.currentTime,
        spinKept: document.querySelector('#scanTitle .spin') === kept.spin && kept.spin.getAnimations()[0] === kept.spinning,
        step: card('10.0.8.1').querySelector('.steptext').textContent,
        width: card('10.0.8.2').querySelector('.fill').style.width,
        live: document.getElementById('list').innerHTML,
        fresh: fresh.innerHTML,
      };
    });
    const at = `refresh ${i}`;
    assert.ok(v.focusKept, `focus kept after ${at}`);
    assert.ok(v.fillKept && v.sweepKept, `indeterminate bar not restarted after ${at}`);
    assert.ok(v.sweepTime >= last, `sweep went on after ${at}: ${v.sweepTime} < ${last}`);
    assert.ok(v.spinKept, `spinner kept after ${at}`);
    // What changed is shown: the step, the elapsed time, the other speaker's progress.
    const step = i < 5 ? T.step_connect : T.step_info;
    first ??= Number(v.step.slice(step.length).replace(/\D/g, ''));
    assert.equal(v.step, step + h.f(T.elapsed, first + i - 1), at);
    assert.equal(v.width, `${10 * i}%`, at);
    // And the screen shows exactly what drawing the document from scratch gives.
    assert.equal(v.live, v.fresh, at);
    last = v.sweepTime;
  }
  // The focused button still works from the keyboard.
  const n = feed.actions.length;
  await page.keyboard.press('Enter');
  await h.waitFor(() => feed.actions.slice(n).some((a) => a.path === '/api/install'), { what: 'install' });
  assert.equal(feed.actions.slice(n).find((a) => a.path === '/api/install').search, '?ip=10.0.8.3&reboot=1');
  assert.deepEqual(page.errors, []);
});

test('support box', async () => {
  const S = h.speaker;
  const cases = [
    { s: { ciSt: 'wait', ciCode: 'K7Q2', ciMsg: 'Xin chào' },
      want: (T) => [h.f(T.ci_code, 'K7Q2'), T.ci_wait, h.f(T.ci_msg, 'Xin chào')] },
    { s: { ciSt: 'new' }, want: (T) => [null, T.ci_new, null] },
    { s: { state: 'busy', ciSt: 'run', ciCode: '482 913' }, want: (T) => [h.f(T.ci_code, '482 913'), T.ci_run, null] },
    { s: { ciSt: 'error', ciErr: 'HTTP 503' }, want: (T) => [null, h.f(T.ci_error, 'HTTP 503'), null] },
    { s: { state: 'fail', ciSt: 'cancel', err: 'cancel' }, want: (T) => [null, T.ci_cancel, null] },
    { s: { state: 'busy', ciSt: 'go', ciCode: '482 913', ciMsg: 'Đang bắt đầu' },
      want: (T) => [h.f(T.ci_code, '482 913'), T.ci_go, h.f(T.ci_msg, 'Đang bắt đầu')] },
    { s: { state: 'done', ciSt: 'done', ciCode: '482 913' }, want: (T) => [h.f(T.ci_code, '482 913'), T.ci_done, null] },
    { s: { state: 'fail', ciSt: 'fail', ciCode: '482 913', err: 'model' },
      want: (T) => [h.f(T.ci_code, '482 913'), T.ci_fail, null] },
    { s: { ciSt: 'gone', ciCode: '482 913' }, want: (T) => [h.f(T.ci_code, '482 913'), T.ci_gone, null] },
    { s: { ciSt: 'no_such_status', ciCode: 'Z1' }, want: (T) => [h.f(T.ci_code, 'Z1'), '', null] },
    { s: { ciSt: '', ciCode: 'Z2', ciMsg: 'ignored' }, want: null },
  ];
  const ips = cases.map((_, i) => `10.0.3.${i + 1}`);
  const { page, T } = await open(h.stateDoc({ speakers: cases.map((c, i) => S({ ...c.s, ip: ips[i] })) }));
  for (const [i, c] of cases.entries()) {
    const card = await readCard(page, ips[i]);
    const what = JSON.stringify(c.s);
    assert.equal(card.hasCiBox, c.want !== null, `support box of ${what}`);
    if (c.want) assert.deepEqual([card.ciCode, card.ciSt, card.ciMsg], c.want(T), what);
  }
  await page.close();
});

test('texts from the state document are shown as text and run nothing', async () => {
  const evil = '<img src=x onerror="window.__pwned=(window.__pwned||0)+1">';
  const S = h.speaker;
  const doc = h.stateDoc({
    ver: evil,
    nets: [{ ip: evil, name: 'x' }],
    pack: { err: '', ver: '1', apps: [{ name: 'Brivantello ' + evil, vn: evil }], pc: { ver: '9.' + evil } },
    speakers: [
      S({ ip: '10.0.4.1', model: evil, appVer: evil, upgrades: 1 }),
      S({ ip: '10.0.4.2', state: 'fail', model: evil, err: 'net', errArg: evil }),
      S({ ip: '10.0.4.3', state: 'fail', err: evil, errArg: evil }),
      S({ ip: '10.0.4.4', state: 'busy', step: 'setup', sub: 'other:' + evil, speed: evil, start: 1 }),
      S({ ip: '10.0.4.5', state: 'busy', step: 'apk', stepArg: evil, pct: 5 }),
      S({ ip: '10.0.4.6', state: evil, ciSt: 'error', ciErr: evil, ciCode: evil, ciMsg: evil }),
      S({ ip: '10.0.4.7', model: evil, supported: false }),
      S({ ip: evil + '"x', state: 'fail', err: 'script', errArg: evil }),
    ],
  });
  const page = await h.newPage(browser.context);
  const fetched = [];
  page.on('request', (r) => fetched.push(new URL(r.url()).pathname));
  await h.feedState(page, doc, { logText: evil + '\nline 2' });
  await page.goto(server.base + '/?lang=en');
  await page.waitForSelector('#list .spk');
  const T = await page.evaluate(() => I18N.en);
  const seen = await page.evaluate(() => ({
    imgs: document.querySelectorAll('body img:not([src="icon.svg"])').length,
    pwned: window.__pwned,
    list: document.getElementById('list').textContent,
    foot: document.querySelector('footer').textContent,
    net: document.getElementById('netLine').textContent,
    banner: document.getElementById('newverText').textContent,
    cards: document.querySelectorAll('#list .spk').length,
  }));
  assert.equal(seen.imgs, 0);
  assert.equal(seen.pwned, undefined);
  assert.equal(seen.cards, 8);
  assert.ok(seen.list.includes(h.f(T.unsupported, evil)), 'model shown as text');
  assert.ok(seen.list.includes(evil + '"x'), 'ip shown as text');
  assert.ok(seen.list.includes('● ' + evil), 'raw state shown as text');
  assert.ok(seen.list.includes(h.f(T.ci_error, evil)), 'support error shown as text');
  assert.ok(seen.list.includes(evil + ' MB/s'), 'speed shown as text');
  assert.ok(seen.foot.includes('v' + evil), 'version shown as text');
  assert.ok(seen.foot.includes(h.f(T.pack_line, evil + ' ' + evil)), 'pack line shown as text');
  assert.equal(seen.net, h.f(T.net_me, evil));
  assert.equal(seen.banner, h.f(T.newver, '9.' + evil));
  const raw = await readCard(page, '10.0.4.2');
  assert.equal(raw.errRaw, evil);

  // The log viewer shows the log as text too, and the button keeps the odd IP intact.
  await page.locator('.spk', { hasText: evil + '"x' }).locator('button[data-act="log"]').click();
  await page.waitForFunction(() => document.getElementById('logText').textContent.includes('line 2'));
  assert.equal(await page.locator('#logText').textContent(), evil + '\nline 2');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#logText *').length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.ok(!fetched.includes('/x'), 'no image was requested');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('network line, pack line, scan title and the empty list', async () => {
  const { page, feed, T } = await open(h.stateDoc({ nets: null, pack: { err: '' }, scanning: true }));
  const read = () => page.evaluate(() => ({
    net: document.getElementById('netLine').textContent,
    pack: document.getElementById('packLine').textContent,
    ver: document.getElementById('verText').textContent,
    title: document.getElementById('scanTitle').textContent,
    spinner: !!document.querySelector('#scanTitle .spin'),
    noneH: document.querySelector('#list .none h3')?.textContent ?? null,
    tips: [...document.querySelectorAll('#list .none li')].map((l) => l.textContent),
    cards: document.querySelectorAll('#list .spk').length,
    // Problems that stop every install, shown in full-size print at the top of the page.
    alerts: [...document.querySelectorAll('#alerts .alert')].map((a) => a.textContent),
    alertSizes: [...document.querySelectorAll('#alerts .alert')].every((a) => parseFloat(getComputedStyle(a).fontSize) >= 15),
  }));
  // Each step feeds a document and waits until the page shows what it must.
  const steps = [
    { doc: { nets: null, pack: { err: '' }, scanning: true },
      want: (T) => ({ net: T.net_none, pack: T.pack_wait, title: T.scanning, spinner: true, noneH: T.none_h, tips: T.none_tips, cards: 0,
        alerts: [T.net_none] }) },
    { doc: { nets: [], pack: { err: 'Get "https://x/pack.json": dial tcp: no route' }, scanning: false },
      want: (T) => ({ net: T.net_none, pack: T.pack_err, title: T.scanning, spinner: false, noneH: T.none_h, tips: T.none_tips, cards: 0,
        alerts: [T.net_none, T.pack_err] }) },
    { doc: { nets: [{ ip: '192.168.1.10', name: 'wlan0' }, { ip: '10.1.2.3', name: 'eth0' }], scanning: false,
      pack: { err: '', ver: '2026.12.1', pc: { ver: '1.1.3', win: '', mac: '' }, apps: [
        { name: 'Brivantello Karaoke', pkg: 'a', size: 1, vn: '3.2.0' },
        { name: 'Brivantello Brivantello Voice', pkg: 'b', size: 1, vn: '1.8' },
        { name: 'Velorin Brivantello Launcher', pkg: 'c', size: 1, vn: '2.0' },
        { name: 'BrivantelloX', pkg: 'd', size: 1, vn: '0.1' }] },
      speakers: [h.speaker({ ip: '10.0.5.1' }), h.speaker({ ip: '10.0.5.2' }), h.speaker({ ip: '10.0.5.3' })] },
      want: (T) => ({ net: h.f(T.net_me, '192.168.1.10, 10.1.2.3'),
        pack: h.f(T.pack_line, 'Karaoke 3.2.0, Brivantello Voice 1.8, Velorin Launcher 2.0, BrivantelloX 0.1'),
        title: h.f(T.found_n, 3), spinner: false, noneH: null, tips: [], cards: 3, alerts: [] }) },
    { doc: { nets: null, scanning: true, pack: { err: 'later failure is not shown', ver: '2026.12.1', apps: [], pc: { ver: '' } },
      speakers: [h.speaker({ ip: '10.0.5.1' })] },
      want: (T) => ({ net: T.net_none, pack: h.f(T.pack_line, ''), title: T.scanning, spinner: true, noneH: null, tips: [], cards: 1,
        alerts: [T.net_none] }) },
  ];
  for (const [i, s] of steps.entries()) {
    await feed.show(h.stateDoc(s.doc));
    assert.deepEqual(await read(), { ver: 'v1.1.3', alertSizes: true, ...s.want(T) }, `step ${i}`);
    if (i === 1) await h.shot(page, 'page-alerts-en');
  }
  assert.equal(T.none_tips.length, 4);
  await page.close();
});

test('cmpVer compares the first three numeric parts', async () => {
  const { page } = await open(h.stateDoc());
  const cases = [
    ['1.2', '1.1.3', 1], ['1.1.3', '1.2', -1], ['1.1.3', '1.1.3', 0], ['1.1.3.9', '1.1.3', 0],
    ['1.1.x', '1.1.0', 0], ['1.1.10', '1.1.9', 1], ['2', '1.99.99', 1], ['', '0.0.0', 0],
    ['1.1.3', '1.1.4-beta', 1], ['1.10', '1.9.9', 1], ['0.0.1', '', 1],
  ];
  for (const [a, b, sign] of cases) {
    const got = await page.evaluate(([a, b]) => cmpVer(a, b), [a, b]);
    assert.equal(Math.sign(got), sign, `cmpVer(${a}, ${b}) = ${got}`);
  }
  await page.close();
});

test('new-version banner appears for a newer program and then stays', async () => {
  const pack = (pc) => ({ err: '', ver: '2026.12.1', apps: [], pc: { ver: pc, win: '', mac: '' } });
  const { page, feed, T } = await open(h.stateDoc({ pack: pack('1.1.3') }));
  const banner = () => page.evaluate(() => (document.getElementById('newver').hidden ? null
    : document.getElementById('newverText').textContent));
  for (const pc of ['1.1.3', '1.1.3.9', '1.1.x', '1.0.99', '']) {
    await feed.show(h.stateDoc({ pack: pack(pc) }));
    assert.equal(await banner(), null, `no banner for ${pc}`);
  }
  await feed.show(h.stateDoc({ pack: { err: '', ver: '2026.12.1', apps: [] } }));
  assert.equal(await banner(), null, 'no banner without pc');
  await feed.show(h.stateDoc({ pack: pack('1.2') }));
  assert.equal(await banner(), h.f(T.newver, '1.2'));
  await feed.show(h.stateDoc({ pack: { err: 'offline now' } }));
  assert.equal(await banner(), h.f(T.newver, '1.2'), 'banner stays');
  await feed.show(h.stateDoc({ pack: pack('1.1.0') }));
  assert.equal(await banner(), h.f(T.newver, '1.2'), 'banner stays with an older pc version');

  await page.click('#newverBtn');
  await page.click('#helpBtn');
  await h.waitFor(() => feed.actions.filter((a) => a.path === '/api/open').length === 2, { what: 'two open requests' });
  for (const a of feed.actions.filter((x) => x.path === '/api/open')) {
    assert.equal(a.method, 'POST');
    assert.equal(a.search, '?u=' + encodeURIComponent('https://tolvex.sorvane.com/en/tolvex/'));
  }
  await page.close();
});

test('product page: no language part for Vietnamese, the code for the others', async () => {
  const page = await h.newPage(browser.context);
  const feed = await h.feedState(page, h.stateDoc());
  for (const [lang, want] of [['vi', 'https://tolvex.sorvane.com/tolvex/'], ['fr', 'https://tolvex.sorvane.com/fr/tolvex/'],
    ['zh', 'https://tolvex.sorvane.com/zh/tolvex/']]) {
    await page.goto(server.base + '/?lang=' + lang);
    const before = feed.actions.length;
    await page.click('#helpBtn');
    await h.waitFor(() => feed.actions.slice(before).some((a) => a.path === '/api/open'), { what: 'open request' });
    const a = feed.actions.slice(before).find((x) => x.path === '/api/open');
    assert.equal(new URL(a.url).searchParams.get('u'), want);
    assert.equal(a.method, 'POST');
  }
  await page.close();
});

test('actions post the right requests and refresh at once', async (t) => {
  const S = h.speaker;
  const doc = h.stateDoc({ speakers: [S({ ip: '10.0.6.1' }), S({ ip: '10.0.6.2&reboot=0', state: 'fail', err: 'net' }),
    S({ ip: '10.0.6.3', state: 'done' })] });
  // The fake clock belongs to the whole browser context, so this test has a browser of its own.
  const own = await h.launch();
  t.after(() => own.close());
  const page = await h.newPage(own.context);
  // A paused clock keeps the timed refresh away, so any refresh seen comes from the action.
  await page.clock.install();
  const feed = await h.feedState(page, doc, { logText: '10:00:01 a\n10:00:02 b\n' });
  await page.goto(server.base + '/?lang=en');
  await page.waitForSelector('#list .spk');
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  const act = async (fn, path) => {
    const states = feed.states;
    const n = feed.actions.length;
    await fn();
    await h.waitFor(() => feed.actions.slice(n).some((a) => a.path === path), { what: path });
    return { a: feed.actions.slice(n).find((a) => a.path === path), states };
  };
  const card = (ip) => page.locator(`.spk[data-ip="${ip}"]`);

  let r = await act(() => card('10.0.6.1').locator('[data-act="install"]').click(), '/api/install');
  assert.equal(r.a.method, 'POST');
  assert.equal(r.a.search, '?ip=10.0.6.1&reboot=1');
  await h.waitFor(() => feed.states > r.states, { what: 'refresh after install' });

  await page.uncheck('#rebootCb');
  r = await act(() => card('10.0.6.2&reboot=0').locator('[data-act="install"]').click(), '/api/install');
  assert.equal(r.a.search, '?ip=10.0.6.2%26reboot%3D0&reboot=0');

  r = await act(() => card('10.0.6.1').locator('[data-act="ci"]').click(), '/api/ci');
  assert.equal(r.a.method, 'POST');
  assert.equal(r.a.search, '?ip=10.0.6.1');
  await h.waitFor(() => feed.states > r.states, { what: 'refresh after ci' });

  r = await act(() => card('10.0.6.3').locator('[data-act="log"]').click(), '/api/log');
  assert.equal(r.a.method, 'GET');
  assert.equal(r.a.search, '?ip=10.0.6.3');
  await page.waitForFunction(() => !document.getElementById('logOv').hidden
    && document.getElementById('logText').textContent.length > 0);
  assert.equal(await page.locator('#logText').textContent(), '10:00:01 a\n10:00:02 b\n');
  assert.equal(await page.locator('#logText').evaluate((e) => getComputedStyle(e).whiteSpace), 'pre-wrap');
  await page.click('#logClose');
  assert.equal(await page.locator('#logOv').isHidden(), true);

  r = await act(() => page.click('#logsBtn'), '/api/open');
  assert.equal(r.a.method, 'POST');
  assert.equal(r.a.search, '?u=logs');

  const scans = () => feed.actions.filter((a) => a.path === '/api/scan').length;
  const s0 = scans();
  await page.click('#rescanBtn');
  await h.waitFor(() => scans() === s0 + 1, { what: 'rescan' });
  assert.ok(Math.abs((await page.evaluate(() => lastScan)) - (await page.evaluate(() => Date.now()))) < 1000);

  // Adding by IP: the trimmed text, by button or Enter; an empty field sends nothing.
  await page.fill('#addIp', '  192.168.1.77 ');
  r = await act(() => page.click('#addBtn'), '/api/add');
  assert.equal(r.a.method, 'POST');
  assert.equal(r.a.search, '?ip=192.168.1.77');
  assert.equal(await page.inputValue('#addIp'), '');
  await page.fill('#addIp', '10.0.0.5 #');
  r = await act(() => page.press('#addIp', 'Enter'), '/api/add');
  assert.equal(r.a.search, '?ip=10.0.0.5%20%23');
  const adds = feed.actions.filter((a) => a.path === '/api/add').length;
  await page.fill('#addIp', '   ');
  await page.press('#addIp', 'Enter');
  await page.click('#addBtn');
  await page.click('#rescanBtn'); // a later request proves the earlier ones had their chance
  await h.waitFor(() => scans() === s0 + 2, { what: 'second rescan' });
  assert.equal(feed.actions.filter((a) => a.path === '/api/add').length, adds);
  const attrs = await page.locator('#addIp').evaluate((e) => [e.inputMode, e.autocomplete, e.placeholder]);
  assert.deepEqual(attrs, ['decimal', 'off', (await page.evaluate(() => I18N.en.add_ph))]);
  // The restart box is ticked whenever the page loads, also after a reload.
  await page.uncheck('#rebootCb');
  await page.reload();
  await page.waitForSelector('#list .spk');
  assert.equal(await page.isChecked('#rebootCb'), true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Drives the refresh timer with a fake clock and returns the times of the scan requests that the
// automatic rule made, after `ticks` refreshes.
async function autoScans(doc, ticks) {
  // The fake clock belongs to the whole browser context: a browser of its own.
  const own = await h.launch();
  const page = await h.newPage(own.context);
  await page.clock.install({ time: new Date('2026-12-15T10:00:00Z') });
  const feed = await h.feedState(page, doc);
  await page.goto(server.base + '/?lang=en');
  await page.waitForFunction(() => state !== null);
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  const times = [];
  let last = await page.evaluate(() => lastScan);
  if (last) times.push(last);
  for (let i = 0; i < ticks; i++) {
    await page.evaluate(() => { state.seenByTest = true; });
    await page.clock.runFor(1000);
    await h.waitFor(() => page.evaluate(() => state && !state.seenByTest), { what: 'refresh' });
    const now = await page.evaluate(() => lastScan);
    if (now !== last) times.push(now);
    last = now;
  }
  const posts = feed.actions.filter((a) => a.path === '/api/scan');
  assert.ok(posts.every((a) => a.method === 'POST'));
  await own.close();
  return { times, posts: posts.length };
}

test('automatic scan: every 8 s, every 20 s while installing, never while a sweep runs', async () => {
  const gaps = (t) => t.slice(1).map((x, i) => x - t[i]);

  const idle = await autoScans(h.stateDoc(), 20);
  // The start-up request does not count as a scan of the rule, so the first refresh scans too.
  assert.equal(idle.times.length, 3, `idle scan times ${idle.times}`);
  for (const g of gaps(idle.times)) assert.ok(g > 8000 && g <= 9000, `idle gap ${g}`);
  assert.equal(idle.posts, 1 + idle.times.length);

  const busy = await autoScans(h.stateDoc({ speakers: [h.speaker({ state: 'busy' }), h.speaker({ ip: '10.0.7.2' })] }), 44);
  assert.equal(busy.times.length, 3, `busy scan times ${busy.times}`);
  for (const g of gaps(busy.times)) assert.ok(g > 20000 && g <= 21000, `busy gap ${g}`);

  const sweeping = await autoScans(h.stateDoc({ scanning: true }), 12);
  assert.deepEqual(sweeping.times, []);
  assert.equal(sweeping.posts, 1, 'only the start-up request');
});

test('a broken or missing answer keeps the last drawing', async () => {
  const page = await h.newPage(browser.context);
  let mode = 'good';
  let states = 0;
  await page.route((url) => url.pathname.startsWith('/api/'), (route) => {
    if (new URL(route.request().url()).pathname !== '/api/state') return route.fulfill({ body: 'ok' });
    states++;
    if (mode === 'good') return route.fulfill({ contentType: 'application/json', body: JSON.stringify(h.stateDoc({ speakers: [h.speaker()] })) });
    if (mode === 'json') return route.fulfill({ contentType: 'application/json', body: '{"speakers": [' });
    if (mode === 'status') return route.fulfill({ status: 403, body: 'forbidden\n' });
    return route.abort();
  });
  await page.goto(server.base + '/?lang=en');
  await page.waitForSelector('#list .spk');
  for (mode of ['json', 'status', 'abort']) {
    const n = states;
    await h.waitFor(() => states >= n + 2, { what: `two ${mode} refreshes` });
    assert.equal(await page.locator('#list .spk').count(), 1, `still drawn after ${mode}`);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});
