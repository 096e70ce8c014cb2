// The USB-debugging picture guide: six pictures drawn as SVG in code, so that one drawing serves
// every language.
//
// guideSVG(i, lang) returns the complete SVG markup of step i (0 to 5; anything that is not an
// integer from 0 to 4 draws the last step) in language lang, a key of I18N (an unknown code
// draws English). Menu entries are written as the speaker's own screens show them, in Chinese
// (CN), with the translation of the current language in smaller print below, except for "zh".
// Every text and attribute value is escaped for SVG.
//
// Loaded as a classic script after i18n.js, it defines the global guideSVG and reads I18N and CN
// when a picture is drawn. From Node, require() returns { guideSVG } with the tables of
// ./i18n.js (the same objects a test gets from require('./i18n.js')).
var guideSVG = (() => {
  const tables = () => (typeof module !== 'undefined' && module.exports) ?
      require('./i18n.js') :
      {I18N: globalThis.I18N, CN: globalThis.CN};

  const W = 800;
  const H = 420;
  const C = {
    bg: '#0f0f12',
    gold: '#e6b84f',
    screen: '#1d2430',
    blue: '#2f6fd6',
    green: '#3ccf6e',
    tr: '#b9c3d3',
    trOnBlue: '#ffffff',  // translation and value on the highlight: 4.8:1 against the blue
    white: '#ffffff',
    grey: '#8d96a6',
    dark: '#16161a',
    frame: '#050507',
    line: '#2a2a30',
    tile: '#2a3342',
    header: '#151b25',
    key: '#3a3a44',
    red: '#e5534b',
  };

  // Latin fonts, then the East Asian ones with the current language's first, then the system's
  // own. None of the Latin ones holds CJK glyphs; system-ui comes after the East Asian fonts
  // because on an East Asian Windows it is that locale's font, which would draw Japanese kanji
  // in Chinese shapes or the reverse.
  const LATIN_FONTS = ['Segoe UI', '-apple-system', 'Roboto', 'Noto Sans', 'DejaVu Sans', 'Arial'];
  const CJK_FONTS = {
    zh: ['Microsoft YaHei', 'PingFang SC', 'Noto Sans CJK SC', 'WenQuanYi Micro Hei'],
    ja: ['Yu Gothic UI', 'Meiryo', 'Hiragino Sans', 'Noto Sans CJK JP'],
    ko: ['Malgun Gothic', 'Apple SD Gothic Neo', 'Noto Sans CJK KR'],
  };
  const fonts = (lang) => {
    const order =
        [lang, 'zh', 'ja', 'ko'].filter((l, i, all) => CJK_FONTS[l] && all.indexOf(l) === i);
    const names = LATIN_FONTS.concat(...order.map((l) => CJK_FONTS[l]), 'system-ui');
    return names.map((n) => (/\s/.test(n) ? `'${n}'` : n)).join(', ') + ', sans-serif';
  };

  const esc = (s) => String(s ?? '')
                         .replace(/&/g, '&amp;')
                         .replace(/</g, '&lt;')
                         .replace(/>/g, '&gt;')
                         .replace(/"/g, '&quot;');

  const num = (v) => (typeof v === 'number' ? String(Math.round(v * 10) / 10) : v);

  // One element; attributes that are undefined are left out, the others escaped like texts.
  const el = (name, attrs, content) => {
    let out = '<' + name;
    for (const [k, v] of Object.entries(attrs)) {
      if (v !== undefined) out += ` ${k}="${esc(num(v))}"`;
    }
    return content === undefined ? out + '/>' : `${out}>${content}</${name}>`;
  };

  // Rough width of `s` at font size `size`: East Asian wide characters take a full em, the rest
  // a little over half of one. Used to size badges and buttons and to keep texts in bounds.
  const isWide = (c) => (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) ||
      (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) ||
      (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) || (c >= 0xffe0 && c <= 0xffe6);
  const textWidth = (s, size, bold) => {
    let w = 0;
    for (const ch of String(s)) {
      if (isWide(ch.codePointAt(0)))
        w += size;
      else if (ch === ' ')
        w += size * 0.3;
      else
        w += size * (bold ? 0.6 : 0.55);
    }
    return w;
  };

  // A text element. o: size, fill, bold, anchor ('middle' or 'end'), max (the width the text may
  // take; a longer one is squeezed to fit), cls, zh (the text is Chinese whatever the language).
  const text = (x, y, s, o) => {
    const a = {
      x,
      y,
      'font-size': o.size,
      fill: o.fill || C.white,
      'font-weight': o.bold ? 'bold' : undefined,
      'text-anchor': o.anchor,
      class: o.cls,
      lang: o.zh ? 'zh' : undefined,
      'font-family': o.zh ? fonts('zh') : undefined,
    };
    if (o.max && textWidth(s, o.size, o.bold) > o.max) {
      a.textLength = o.max;
      a.lengthAdjust = 'spacingAndGlyphs';
    }
    return el('text', a, esc(s));
  };

  // A menu label centred vertically on y: the Chinese text in bold and, unless the language is
  // Chinese, the translation at about 0.62 of the size below it. o.onBlue: drawn on the highlight.
  const label = (ctx, key, x, y, size, o) => {
    const cn = {size, bold: true, fill: o.fill, anchor: o.anchor, max: o.max, cls: 'cn', zh: true};
    if (ctx.lang === 'zh') return text(x, y + size * 0.36, ctx.CN[key], cn);
    const small = Math.round(size * 0.62);
    const top = y - (size + small + 4) / 2;
    return text(x, top + size * 0.85, ctx.CN[key], cn) +
        text(x, top + size + 4 + small * 0.85, ctx.L.m[key],
             {size: small, fill: o.onBlue ? C.trOnBlue : C.tr, anchor: o.anchor, max: o.max, cls: 'tr'});
  };

  // ---- TV, remote and arrow --------------------------------------------------------------------

  const SCREEN = {x: 30, y: 30, w: 572, h: 328};
  const SCREEN_MID = SCREEN.x + SCREEN.w / 2;

  const tv = (screen) => el('rect', {
                           x: 16,
                           y: 16,
                           width: 600,
                           height: 356,
                           rx: 14,
                           fill: C.frame,
                           stroke: C.line,
                           'stroke-width': 2
                         }) +
      el('rect',
         {x: SCREEN.x, y: SCREEN.y, width: SCREEN.w, height: SCREEN.h, rx: 4, fill: C.screen}) +
      el('rect', {x: 296, y: 372, width: 40, height: 16, fill: '#1a1a1f'}) +
      el('rect', {x: 236, y: 386, width: 160, height: 10, rx: 5, fill: '#26262c'}) + screen;

  const KEYS = {
    up: {x: 710, y: 96, r: 14},
    down: {x: 710, y: 160, r: 14},
    left: {x: 678, y: 128, r: 14},
    right: {x: 742, y: 128, r: 14},
    ok: {x: 710, y: 128, r: 19},
    back: {x: 682, y: 204, r: 16},
    home: {x: 738, y: 204, r: 16},
  };

  // The label of a key, drawn as shapes so that it looks the same with every font.
  const glyph = (name, {x, y}, col) => {
    const stroke = {
      fill: 'none',
      stroke: col,
      'stroke-width': 2.2,
      'stroke-linecap': 'round',
      'stroke-linejoin': 'round'
    };
    const tri = (pts) => el('polygon', {points: pts.join(' '), fill: col});
    switch (name) {
      case 'up':  // ▲
        return tri([x, y - 6, x - 6, y + 4, x + 6, y + 4]);
      case 'down':  // ▼
        return tri([x, y + 6, x - 6, y - 4, x + 6, y - 4]);
      case 'left':  // ◀
        return tri([x - 6, y, x + 4, y - 6, x + 4, y + 6]);
      case 'right':  // ▶
        return tri([x + 6, y, x - 4, y - 6, x - 4, y + 6]);
      case 'ok':
        return text(x, y + 5, 'OK', {size: 13, bold: true, fill: col, anchor: 'middle'});
      case 'home':  // ⌂
        return el('path', {
          d: `M${x - 7} ${y + 7}V${y - 1}L${x} ${y - 8}L${x + 7} ${y - 1}V${y + 7}Z`,
          ...stroke,
        });
      case 'back':  // ↩
        return el('path', {
          d: `M${x + 7} ${y + 7}V${y + 1}Q${x + 7} ${y - 4} ${x + 2} ${y - 4}H${x - 7}` +
              `M${x - 3} ${y - 8}L${x - 7} ${y - 4}L${x - 3} ${y}`,
          ...stroke,
        });
    }
    return '';
  };

  // A key of the remote; the pressed one is gold with a white rim and a dark label.
  const key = (name, pressed) => {
    const k = KEYS[name];
    const face = pressed ? el('circle', {
      cx: k.x,
      cy: k.y,
      r: k.r,
      fill: C.gold,
      stroke: C.white,
      'stroke-width': 2.5,
      class: 'pressed'
    }) :
                           el('circle', {cx: k.x, cy: k.y, r: k.r, fill: C.key});
    return face + glyph(name, k, pressed ? C.dark : '#d8d8de');
  };

  // The remote with the key `pressed` lit and, under it, the gold badge naming the press.
  const remote = (pressed, badge) => {
    let out = el('rect', {
                x: 655,
                y: 18,
                width: 110,
                height: 330,
                rx: 44,
                fill: '#202026',
                stroke: '#34343c',
                'stroke-width': 2
              }) +
        el('circle', {cx: 710, cy: 50, r: 7, fill: C.red}) +
        el('circle', {cx: 710, cy: 128, r: 48, fill: '#2c2c34'});
    for (const name of Object.keys(KEYS)) out += key(name, name === pressed);
    out += el('rect', {x: 670, y: 244, width: 30, height: 16, rx: 8, fill: C.key}) +
        el('rect', {x: 720, y: 244, width: 30, height: 16, rx: 8, fill: C.key});
    const bw = Math.min(170, Math.max(64, textWidth(badge, 15, true) + 26));
    return out +
        el('rect', {x: 710 - bw / 2, y: 360, width: bw, height: 30, rx: 15, fill: C.gold}) +
        text(710, 380, badge,
             {size: 15, bold: true, fill: C.dark, anchor: 'middle', max: bw - 16, cls: 'badge'});
  };

  // A dashed gold curve bowing upwards from (x1, y1) to (x2, y2), with its head at the end.
  const arrow = (x1, y1, x2, y2) => {
    const cx = (x1 + x2) / 2;
    const cy = Math.max(8, Math.min(y1, y2) - 70);
    const len = Math.hypot(x2 - cx, y2 - cy) || 1;
    const dx = (x2 - cx) / len;
    const dy = (y2 - cy) / len;
    const bx = x2 - dx * 15;
    const by = y2 - dy * 15;
    const head = [x2, y2, bx - dy * 8, by + dx * 8, bx + dy * 8, by - dx * 8].map(num).join(' ');
    const d = [x1, y1, cx, cy, bx + dx * 4, by + dy * 4].map(num);
    return el('path', {
             d: `M${d[0]} ${d[1]}Q${d[2]} ${d[3]} ${d[4]} ${d[5]}`,
             fill: 'none',
             stroke: C.gold,
             'stroke-width': 3,
             'stroke-dasharray': '8 6',
             'stroke-linecap': 'round',
             class: 'arrow'
           }) +
        el('polygon', {points: head, fill: C.gold});
  };

  const arrowFromKey = (name, [tx, ty]) => {
    const k = KEYS[name];
    return arrow(k.x - k.r * 0.8, k.y - k.r * 0.6, tx, ty);
  };

  // ---- Menu list -------------------------------------------------------------------------------

  const LIST = {x: 56, w: 520, top: 44, head: 54, row: 46, rowH: 42};
  const rowTop = (i) => LIST.top + LIST.head + 10 + i * LIST.row;
  // Where the arrow of a menu step points: the top edge of the selected row, near its right end.
  const rowTarget = (i) => [LIST.x + LIST.w - 40, rowTop(i) - 2];

  const toggle = (x, y, on) =>
      el('rect', {x, y, width: 46, height: 24, rx: 12, fill: on ? C.green : '#5a5f6a'}) +
      el('circle', {cx: on ? x + 34 : x + 12, cy: y + 12, r: 9, fill: C.white});

  // A menu titled by the label `titleKey`; rows: [{key, value, on}], where a row with `on` true
  // or false carries a switch. Row `sel` is the selected one.
  const menu = (ctx, titleKey, rows, sel) => {
    let out =
        el('rect',
           {x: LIST.x, y: LIST.top, width: LIST.w, height: LIST.head, rx: 8, fill: C.header}) +
        label(
            ctx, titleKey, LIST.x + 20, LIST.top + LIST.head / 2, 22,
            {fill: C.gold, max: LIST.w - 40});
    rows.forEach((r, i) => {
      const y = rowTop(i);
      const mid = y + LIST.rowH / 2;
      const right = LIST.x + LIST.w - 18;
      out += i === sel ? el('rect', {
        x: LIST.x,
        y,
        width: LIST.w,
        height: LIST.rowH,
        rx: 8,
        fill: C.blue,
        stroke: C.gold,
        'stroke-width': 2.5,
        class: 'selected'
      }) :
                         el('line', {
                           x1: LIST.x + 12,
                           y1: y + LIST.rowH + 2,
                           x2: right + 6,
                           y2: y + LIST.rowH + 2,
                           stroke: C.tile
                         });
      const room =
          LIST.w - 60 - (r.value ? textWidth(r.value, 16) + 20 : 0) - (r.on !== undefined ? 60 : 0);
      out += label(ctx, r.key, LIST.x + 20, mid, 18, {max: room, onBlue: i === sel});
      if (r.value) {
        out += text(
            right, mid + 6, r.value,
            {size: 16, fill: i === sel ? C.trOnBlue : C.grey, anchor: 'end'});
      }
      if (r.on !== undefined) out += toggle(right - 46, mid - 12, r.on);
    });
    return out;
  };

  // ---- The six pictures ------------------------------------------------------------------------

  const gear = (cx, cy, fill, hole) => {
    let out = '';
    for (let a = 0; a < 360; a += 45) {
      out += el('rect', {
        x: cx - 4.5,
        y: cy - 23,
        width: 9,
        height: 12,
        rx: 2,
        fill,
        transform: `rotate(${a} ${cx} ${cy})`
      });
    }
    return out + el('circle', {cx, cy, r: 16, fill}) + el('circle', {cx, cy, r: 6.5, fill: hole});
  };

  // 0: the home screen with the settings tile selected; the home key pressed.
  const homeScreen = (ctx) => {
    const tiles = ['home', 'apps', 'sound', 'settings'];
    const tw = 122;
    const th = 156;
    const gap = 14;
    const x0 = SCREEN.x + (SCREEN.w - (tiles.length * tw + (tiles.length - 1) * gap)) / 2;
    const y0 = 118;
    let screen = text(52, 72, '12:00', {size: 26, bold: true});
    tiles.forEach((k, i) => {
      const x = x0 + i * (tw + gap);
      const cx = x + tw / 2;
      const sel = k === 'settings';
      screen += sel ?
          el('rect', {
            x,
            y: y0,
            width: tw,
            height: th,
            rx: 12,
            fill: C.blue,
            stroke: C.gold,
            'stroke-width': 3,
            class: 'selected'
          }) + gear(cx, y0 + 52, C.white, C.blue) :
          el('rect', {x, y: y0, width: tw, height: th, rx: 12, fill: C.tile}) + el('rect', {
            x: cx - 21,
            y: y0 + 31,
            width: 42,
            height: 42,
            rx: 10,
            fill: 'none',
            stroke: '#c9d1de',
            'stroke-width': 2.5
          });
      screen += label(ctx, k, cx, y0 + 118, 18, {anchor: 'middle', max: tw - 12, onBlue: sel});
    });
    const target = [x0 + 3 * (tw + gap) + tw * 0.7, y0 - 4];
    return tv(screen) + remote('home', ctx.L.m.home) + arrowFromKey('home', target);
  };

  // 1: Settings, scrolled down to About.
  const settingsAbout = (ctx) => {
    const rows = ['network', 'display', 'sound', 'apps', 'about'].map((k) => ({key: k}));
    return tv(menu(ctx, 'settings', rows, 4)) + remote('down', '▼ … OK') +
        arrowFromKey('down', rowTarget(4));
  };

  // 2: About with Build number selected, and the message shown after the seventh press.
  const buildNumber = (ctx) => {
    const rows = [
      {key: 'model', value: 'M9'}, {key: 'android', value: '4.4.2'}, {key: 'build', value: 'KOT49H'}
    ];
    let screen = menu(ctx, 'about', rows, 2);
    const bw = Math.min(SCREEN.w - 40, textWidth(ctx.CN.toast, 17, false) + 48);
    const by = rowTop(3) + 12;
    screen += el('rect', {
                x: SCREEN_MID - bw / 2,
                y: by,
                width: bw,
                height: 40,
                rx: 20,
                fill: '#0b0b0d',
                'fill-opacity': 0.9,
                stroke: '#3a4252'
              }) +
        text(SCREEN_MID, by + 26, ctx.CN.toast,
             {size: 17, anchor: 'middle', max: bw - 24, cls: 'cn', zh: true});
    if (ctx.lang !== 'zh') {
      screen += text(
          SCREEN_MID, by + 66, ctx.L.m.toast,
          {size: 14, fill: C.tr, anchor: 'middle', max: SCREEN.w - 40, cls: 'tr'});
    }
    return tv(screen) + remote('ok', ctx.L.m.ok7) + arrowFromKey('ok', rowTarget(2));
  };

  // 3: back in Settings, which now lists Developer options.
  const developerOptions = (ctx) => {
    const rows = ['display', 'sound', 'apps', 'dev', 'about'].map((k) => ({key: k}));
    return tv(menu(ctx, 'settings', rows, 3)) + remote('back', ctx.L.m.back) +
        arrowFromKey('back', rowTarget(3));
  };

  // A large gold circular arrow (⟳) centred on (cx, cy).
  const cycle = (cx, cy, r) => {
    const at = (a, rr) => [cx + rr * Math.cos(a), cy + rr * Math.sin(a)].map(num).join(' ');
    const a0 = -Math.PI * 0.38;
    const a1 = a0 + Math.PI * 1.7;
    return el('path', {
             d: `M${at(a0, r)}A${r} ${r} 0 1 1 ${at(a1, r)}`,
             fill: 'none',
             stroke: C.gold,
             'stroke-width': 8,
             'stroke-linecap': 'round'
           }) +
        el('polygon',
           {points: [at(a1 + 0.28, r), at(a1, r + 11), at(a1, r - 11)].join(' '), fill: C.gold});
  };

  // The confirmation that switching USB debugging on brings up, with its OK button (确定)
  // selected: the one to press, since Cancel leaves debugging off.
  const usbConfirm = (ctx, box) => {
    let out = el('rect', {
      x: box.x,
      y: box.y,
      width: box.w,
      height: box.h,
      rx: 10,
      fill: C.header,
      stroke: '#3a4252',
      'stroke-width': 2
    });
    const mid = box.x + box.w / 2;
    out += label(ctx, 'usb_ask', mid, box.y + 50, 19, {anchor: 'middle', max: box.w - 24});
    const bw = (box.w - 48) / 2;
    const by = box.y + box.h - 70;
    [['cancel', false], ['ok', true]].forEach(([key, sel], i) => {
      const bx = box.x + 16 + i * (bw + 16);
      out += sel ? el('rect', {
        x: bx,
        y: by,
        width: bw,
        height: 54,
        rx: 8,
        fill: C.blue,
        stroke: C.gold,
        'stroke-width': 2.5,
        class: 'selected'
      }) :
                   el('rect', {x: bx, y: by, width: bw, height: 54, rx: 8, fill: C.tile});
      out +=
          label(ctx, key, bx + bw / 2, by + 27, 18, {anchor: 'middle', max: bw - 12, onBlue: sel});
    });
    return out;
  };

  // 4: Developer options with USB debugging switched on, and the confirmation it brings up.
  const usbDebugging = (ctx) => {
    const zh = ctx.lang === 'zh';
    const left = SCREEN.x + 120;
    const screen = menu(ctx, 'dev', [{key: 'usb', on: true}], 0) + cycle(left, 222, 36) +
        text(left, 304, zh ? '关 → 开' : 'OFF → ON',
             {size: 24, bold: true, anchor: 'middle', zh, cls: 'switch'}) +
        usbConfirm(ctx, {x: 262, y: 166, w: 324, h: 180});
    return tv(screen) + remote('ok', 'OK') + arrowFromKey('ok', rowTarget(0));
  };

  const speakerIcon = (x, y) => {
    const line = {fill: 'none', stroke: C.gold, 'stroke-width': 2.5};
    return el('rect', {x, y, width: 60, height: 60, rx: 12, fill: '#3a2c12'}) +
        el('rect', {x: x + 17, y: y + 8, width: 26, height: 44, rx: 6, ...line}) +
        el('circle', {cx: x + 30, cy: y + 19, r: 4, ...line}) +
        el('circle', {cx: x + 30, cy: y + 37, r: 8.5, ...line});
  };

  // 5: back on the computer: the speaker found, its upgrade button and the finished install.
  const computer = (ctx) => {
    const L = ctx.L;
    let out = el('rect', {
                x: 70,
                y: 28,
                width: 660,
                height: 364,
                rx: 12,
                fill: '#0b0b0d',
                stroke: C.line,
                'stroke-width': 2
              }) +
        el('path', {d: 'M71 68V40Q71 29 82 29H718Q729 29 729 40V68Z', fill: '#1c1c21'}) +
        el('circle', {cx: 96, cy: 48, r: 6, fill: C.red}) +
        el('circle', {cx: 118, cy: 48, r: 6, fill: C.gold}) +
        el('circle', {cx: 140, cy: 48, r: 6, fill: C.green}) +
        text(400, 54, 'Sorvane · ' + L.title,
             {size: 15, fill: '#a3a3ad', anchor: 'middle', max: 420});
    const card = {x: 100, y: 104, w: 600, h: 110};
    const bw = Math.min(250, Math.max(120, textWidth(L.btn_install, 17, true) + 40));
    const bx = card.x + card.w - 20 - bw;
    const by = card.y + 35;
    out += el('rect', {
             x: card.x,
             y: card.y,
             width: card.w,
             height: card.h,
             rx: 12,
             fill: C.dark,
             stroke: C.line,
             'stroke-width': 1.5
           }) +
        speakerIcon(card.x + 22, card.y + 25) +
        text(card.x + 104, card.y + 48, 'M9 · 192.168.1.25', {size: 20, bold: true}) +
        text(card.x + 104, card.y + 80, '● ' + L.st_found,
             {size: 16, fill: C.green, max: bx - card.x - 124});
    out += el('rect', {x: bx, y: by, width: bw, height: 40, rx: 10, fill: C.gold}) +
        text(bx + bw / 2, by + 26, L.btn_install,
             {size: 17, bold: true, fill: C.dark, anchor: 'middle', max: bw - 20});
    out += el('rect', {x: card.x, y: 238, width: card.w, height: 10, rx: 5, fill: C.green}) +
        text(card.x, 284, '✓ ' + L.st_done, {size: 18, bold: true, fill: C.green, max: card.w});
    return out + arrow(770, 400, bx + bw - 14, by + 44);
  };

  const STEPS = [homeScreen, settingsAbout, buildNumber, developerOptions, usbDebugging, computer];

  return (i, lang) => {
    const {I18N, CN} = tables();
    const code = Object.hasOwn(I18N, lang) ? lang : 'en';
    const n = Number(i);
    const step = Number.isInteger(n) && n >= 0 && n <= 4 ? n : 5;
    const ctx = {L: I18N[code], CN, lang: code};
    return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${W} ${H}" width="${W}" ` +
        `height="${H}" role="img" aria-label="${esc(`${ctx.L.g_title} ${step + 1}/6`)}" ` +
        `lang="${code}" font-family="${esc(fonts(code))}">` +
        el('rect', {width: W, height: H, fill: C.bg}) + STEPS[step](ctx) + '</svg>';
  };
})();

if (typeof module !== 'undefined' && module.exports) module.exports = {guideSVG};
