// The USB-debugging picture guide: six pictures drawn as SVG in code, so that one drawing serves
// every language.
//
// guideSVG(i, lang) returns the complete SVG markup of step i (0 to 5; anything that is not an
// integer from 0 to 4 draws the last step) in language lang, a key of I18N. Menu entries are
// written as the speaker's own screens show them, in Chinese (CN), with the translation of the
// current language in smaller print below, except for "zh". Every text is escaped for SVG.
//
// Loaded as a classic script after i18n.js, it defines the global guideSVG. From Node,
// require() returns { guideSVG } and reads its tables from ./i18n.js.
(function(root) {
'use strict';

var inNode = typeof module !== 'undefined' && module.exports;
// In the browser the tables are read when a picture is drawn, so load order only matters then.
var T = inNode ? require('./i18n.js') : null;

var W = 800;
var H = 420;
var C = {
  bg: '#0f0f12',
  gold: '#e6b84f',
  screen: '#1d2430',
  blue: '#2f6fd6',
  green: '#3ccf6e',
  tr: '#b9c3d3',
  white: '#ffffff',
  grey: '#8d96a6',
  dark: '#16161a',
  frame: '#050507',
  line: '#2a2a30',
  tile: '#2a3342',
  header: '#151b25',
  red: '#e5534b',
};

var LATIN_FONTS =
    '\'Segoe UI\', system-ui, -apple-system, Roboto, \'Noto Sans\', \'Helvetica Neue\', Arial';
var CJK_FONTS = {
  zh: '\'Microsoft YaHei\', \'PingFang SC\', \'Noto Sans CJK SC\', \'Source Han Sans SC\', \'WenQuanYi Micro Hei\'',
  ja: '\'Yu Gothic UI\', \'Yu Gothic\', Meiryo, \'Hiragino Sans\', \'Noto Sans CJK JP\'',
  ko: '\'Malgun Gothic\', \'Apple SD Gothic Neo\', \'Noto Sans CJK KR\'',
};

// Font stack for texts of `lang`: its own CJK fonts first, then the others as fallback.
function fonts(lang) {
  var order = [lang].concat(['zh', 'ja', 'ko'].filter(function(l) {
    return l !== lang;
  }));
  var cjk = order
                .filter(function(l) {
                  return CJK_FONTS[l];
                })
                .map(function(l) {
                  return CJK_FONTS[l];
                });
  return [LATIN_FONTS].concat(cjk).concat(['sans-serif']).join(', ');
}

function esc(s) {
  return String(s == null ? '' : s)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;');
}

function num(v) {
  return typeof v === 'number' ? String(Math.round(v * 10) / 10) : v;
}

// One element; attribute values are escaped like texts.
function el(name, attrs, content) {
  var out = '<' + name;
  Object.keys(attrs).forEach(function(k) {
    if (attrs[k] === undefined || attrs[k] === null) return;
    out += ' ' + k + '="' + esc(num(attrs[k])) + '"';
  });
  if (content === undefined) return out + '/>';
  return out + '>' + content + '</' + name + '>';
}

// Rough width of `s` at font size `size`: East Asian wide characters take a full em, the rest
// a little over half of one. Used only to size badges and buttons and to keep texts in bounds.
function textWidth(s, size, bold) {
  var w = 0;
  for (var ch of String(s)) {
    var c = ch.codePointAt(0);
    var wide = (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) ||
        (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) ||
        (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
        (c >= 0xffe0 && c <= 0xffe6);
    if (wide)
      w += size;
    else if (ch === ' ')
      w += size * 0.3;
    else
      w += size * (bold ? 0.6 : 0.55);
  }
  return w;
}

// A text element. o: size, fill, bold, anchor ('start', 'middle', 'end'), max (width the
// text may take; a longer one is squeezed to fit), cls, lang.
function text(x, y, s, o) {
  var a = {
    x: x,
    y: y,
    'font-size': o.size,
    fill: o.fill || C.white,
    'font-weight': o.bold ? 'bold' : undefined,
    'text-anchor': o.anchor && o.anchor !== 'start' ? o.anchor : undefined,
    class: o.cls,
    lang: o.lang,
    'font-family': o.lang === 'zh' ? fonts('zh') : undefined,
  };
  if (o.max && textWidth(s, o.size, o.bold) > o.max) {
    a.textLength = o.max;
    a.lengthAdjust = 'spacingAndGlyphs';
  }
  return el('text', a, esc(s));
}

// A menu label: the Chinese text in bold and, unless the language is Chinese, the translation
// at about 0.62 of the size below it. (x, y) is the vertical centre of the whole label.
function label(ctx, key, x, y, size, o) {
  var cn = T.CN[key];
  var base = {
    size: size,
    bold: true,
    fill: o.fill || C.white,
    anchor: o.anchor,
    max: o.max,
    cls: 'cn',
    lang: 'zh'
  };
  if (ctx.lang === 'zh') return text(x, y + size * 0.36, cn, base);
  var small = Math.round(size * 0.62);
  var top = y - (size + small + 4) / 2;
  return text(x, top + size * 0.85, cn, base) +
      text(x, top + size + 4 + small * 0.85, ctx.L.m[key],
           {size: small, fill: C.tr, anchor: o.anchor, max: o.max, cls: 'tr'});
}

// ---- TV and remote --------------------------------------------------------------------------

var SCREEN = {x: 30, y: 30, w: 572, h: 328};

function tv(content) {
  return el('rect', {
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
      el('rect', {x: 236, y: 386, width: 160, height: 10, rx: 5, fill: '#26262c'}) + content;
}

var KEYS = {
  up: {x: 710, y: 96, r: 14},
  down: {x: 710, y: 160, r: 14},
  left: {x: 678, y: 128, r: 14},
  right: {x: 742, y: 128, r: 14},
  ok: {x: 710, y: 128, r: 19},
  back: {x: 682, y: 204, r: 16},
  home: {x: 738, y: 204, r: 16},
};

function glyph(name, k, col) {
  var x = k.x;
  var y = k.y;
  var line = {
    fill: 'none',
    stroke: col,
    'stroke-width': 2.2,
    'stroke-linecap': 'round',
    'stroke-linejoin': 'round'
  };
  switch (name) {
    case 'up':
      return el('polygon', {points: [x, y - 6, x - 6, y + 4, x + 6, y + 4].join(' '), fill: col});
    case 'down':
      return el('polygon', {points: [x, y + 6, x - 6, y - 4, x + 6, y - 4].join(' '), fill: col});
    case 'left':
      return el('polygon', {points: [x - 6, y, x + 4, y - 6, x + 4, y + 6].join(' '), fill: col});
    case 'right':
      return el('polygon', {points: [x + 6, y, x - 4, y - 6, x - 4, y + 6].join(' '), fill: col});
    case 'ok':
      return text(x, y + 5, 'OK', {size: 13, bold: true, fill: col, anchor: 'middle'});
    case 'home':
      return el(
          'path',
          Object.assign(
              {
                d: 'M' + (x - 7) + ' ' + (y + 7) + 'V' + (y - 1) + 'L' + x + ' ' + (y - 8) + 'L' +
                    (x + 7) + ' ' + (y - 1) + 'V' + (y + 7) + 'Z'
              },
              line));
    case 'back':
      return el(
          'path',
          Object.assign(
              {
                d: 'M' + (x + 7) + ' ' + (y + 7) + 'V' + (y + 1) + 'Q' + (x + 7) + ' ' + (y - 4) +
                    ' ' + (x + 2) + ' ' + (y - 4) + 'H' + (x - 7) + 'M' + (x - 3) + ' ' + (y - 8) +
                    'L' + (x - 7) + ' ' + (y - 4) + 'L' + (x - 3) + ' ' + y
              },
              line));
  }
  return '';
}

function key(name, pressed) {
  var k = KEYS[name];
  var face = pressed ?
      el('circle', {cx: k.x, cy: k.y, r: k.r, fill: C.gold, stroke: C.white, 'stroke-width': 2.5}) :
      el('circle', {cx: k.x, cy: k.y, r: k.r, fill: '#3a3a44'});
  return face + glyph(name, k, pressed ? C.dark : '#d8d8de');
}

// The remote with `pressed` lit and, under it, the badge naming the press.
function remote(pressed, badge) {
  var out = el('rect', {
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
  ['up', 'down', 'left', 'right', 'ok', 'back', 'home'].forEach(function(n) {
    out += key(n, n === pressed);
  });
  out += el('rect', {x: 670, y: 244, width: 30, height: 16, rx: 8, fill: '#3a3a44'}) +
      el('rect', {x: 720, y: 244, width: 30, height: 16, rx: 8, fill: '#3a3a44'});
  var bw = Math.min(170, Math.max(64, textWidth(badge, 15, true) + 26));
  out += el('rect', {x: 710 - bw / 2, y: 360, width: bw, height: 30, rx: 15, fill: C.gold}) +
      text(710, 380, badge, {size: 15, bold: true, fill: C.dark, anchor: 'middle', max: bw - 16});
  return out;
}

// A dashed gold curve bowing upwards from (x1, y1) to (x2, y2), with its head at the end.
function arrow(x1, y1, x2, y2) {
  var cx = (x1 + x2) / 2;
  var cy = Math.max(8, Math.min(y1, y2) - 70);
  var dx = x2 - cx;
  var dy = y2 - cy;
  var len = Math.sqrt(dx * dx + dy * dy) || 1;
  dx /= len;
  dy /= len;
  var bx = x2 - dx * 15;
  var by = y2 - dy * 15;
  var head = [x2, y2, bx - dy * 8, by + dx * 8, bx + dy * 8, by - dx * 8].map(num).join(' ');
  return el('path', {
           d: 'M' + num(x1) + ' ' + num(y1) + 'Q' + num(cx) + ' ' + num(cy) + ' ' +
               num(bx + dx * 4) + ' ' + num(by + dy * 4),
           fill: 'none',
           stroke: C.gold,
           'stroke-width': 3,
           'stroke-dasharray': '8 6',
           'stroke-linecap': 'round'
         }) +
      el('polygon', {points: head, fill: C.gold});
}

function arrowFromKey(name, tx, ty) {
  var k = KEYS[name];
  return arrow(k.x - k.r * 0.8, k.y - k.r * 0.6, tx, ty);
}

// ---- Menu list ------------------------------------------------------------------------------

var LIST = {x: 56, w: 520, top: 44, head: 54, row: 46, rowH: 42};

function rowTop(i) {
  return LIST.top + LIST.head + 10 + i * LIST.row;
}

function toggle(x, y, on) {
  return el('rect', {x: x, y: y, width: 46, height: 24, rx: 12, fill: on ? C.green : '#5a5f6a'}) +
      el('circle', {cx: on ? x + 34 : x + 12, cy: y + 12, r: 9, fill: C.white});
}

// rows: [{ key, value, on }]; `on` true or false draws a switch.
function menu(ctx, titleKey, rows, sel) {
  var out = el('rect',
               {x: LIST.x, y: LIST.top, width: LIST.w, height: LIST.head, rx: 8, fill: C.header}) +
      label(ctx, titleKey, LIST.x + 20, LIST.top + LIST.head / 2, 22,
            {fill: C.gold, max: LIST.w - 40});
  rows.forEach(function(r, i) {
    var y = rowTop(i);
    var right = LIST.x + LIST.w - 18;
    if (i === sel) {
      out += el('rect', {
        x: LIST.x,
        y: y,
        width: LIST.w,
        height: LIST.rowH,
        rx: 8,
        fill: C.blue,
        stroke: C.gold,
        'stroke-width': 2.5
      });
    } else {
      out += el('line', {
        x1: LIST.x + 12,
        y1: y + LIST.rowH + 2,
        x2: LIST.x + LIST.w - 12,
        y2: y + LIST.rowH + 2,
        stroke: C.tile
      });
    }
    var labelMax =
        LIST.w - 60 - (r.value ? textWidth(r.value, 16) + 20 : 0) - (r.on !== undefined ? 60 : 0);
    out += label(ctx, r.key, LIST.x + 20, y + LIST.rowH / 2, 18, {max: labelMax});
    if (r.value)
      out += text(
          right, y + LIST.rowH / 2 + 6, r.value,
          {size: 16, fill: i === sel ? '#dfe6f2' : C.grey, anchor: 'end'});
    if (r.on !== undefined) out += toggle(right - 46, y + LIST.rowH / 2 - 12, r.on);
  });
  return out;
}

// Where the arrow of a menu step points: the top edge of the selected row, near its right end.
function rowTarget(i) {
  return [LIST.x + LIST.w - 40, rowTop(i) - 2];
}

// ---- The six pictures -----------------------------------------------------------------------

function gear(cx, cy, fill, hole) {
  var out = '';
  for (var a = 0; a < 360; a += 45) {
    out += el('rect', {
      x: cx - 4.5,
      y: cy - 23,
      width: 9,
      height: 12,
      rx: 2,
      fill: fill,
      transform: 'rotate(' + a + ' ' + cx + ' ' + cy + ')'
    });
  }
  return out + el('circle', {cx: cx, cy: cy, r: 16, fill: fill}) +
      el('circle', {cx: cx, cy: cy, r: 6.5, fill: hole});
}

function step0(ctx) {
  var keys = ['home', 'apps', 'sound', 'settings'];
  var tw = 122;
  var gap = 14;
  var x0 = SCREEN.x + (SCREEN.w - (keys.length * tw + (keys.length - 1) * gap)) / 2;
  var y0 = 118;
  var th = 156;
  var screen = text(52, 72, '12:00', {size: 26, bold: true});
  keys.forEach(function(k, i) {
    var x = x0 + i * (tw + gap);
    var cx = x + tw / 2;
    var sel = k === 'settings';
    screen += el('rect', {
      x: x,
      y: y0,
      width: tw,
      height: th,
      rx: 12,
      fill: sel ? C.blue : C.tile,
      stroke: sel ? C.gold : undefined,
      'stroke-width': sel ? 3 : undefined
    });
    screen += sel ? gear(cx, y0 + 52, C.white, C.blue) : el('rect', {
      x: cx - 21,
      y: y0 + 31,
      width: 42,
      height: 42,
      rx: 10,
      fill: 'none',
      stroke: '#c9d1de',
      'stroke-width': 2.5
    });
    screen += label(ctx, k, cx, y0 + 118, 18, {anchor: 'middle', max: tw - 12});
  });
  var target = x0 + 3 * (tw + gap) + tw * 0.7;
  return tv(screen) + remote('home', ctx.L.m.home) + arrowFromKey('home', target, y0 - 4);
}

function step1(ctx) {
  var rows = ['network', 'display', 'sound', 'apps', 'about'].map(function(k) {
    return {key: k};
  });
  var t = rowTarget(4);
  return tv(menu(ctx, 'settings', rows, 4)) + remote('down', '▼ … OK') +
      arrowFromKey('down', t[0], t[1]);
}

function step2(ctx) {
  var rows = [
    {key: 'model', value: 'M9'}, {key: 'android', value: '4.4.2'}, {key: 'build', value: 'KOT49H'}
  ];
  var screen = menu(ctx, 'about', rows, 2);
  var bw = Math.min(SCREEN.w - 40, textWidth(T.CN.toast, 17, false) + 48);
  var by = rowTop(3) + 12;
  var cx = SCREEN.x + SCREEN.w / 2;
  screen += el('rect', {
              x: cx - bw / 2,
              y: by,
              width: bw,
              height: 40,
              rx: 20,
              fill: '#0b0b0d',
              'fill-opacity': 0.9,
              stroke: '#3a4252'
            }) +
      text(cx, by + 26, T.CN.toast,
           {size: 17, anchor: 'middle', max: bw - 24, cls: 'cn', lang: 'zh'});
  if (ctx.lang !== 'zh') {
    screen += text(
        cx, by + 66, ctx.L.m.toast,
        {size: 14, fill: C.tr, anchor: 'middle', max: SCREEN.w - 40, cls: 'tr'});
  }
  var t = rowTarget(2);
  return tv(screen) + remote('ok', ctx.L.m.ok7) + arrowFromKey('ok', t[0], t[1]);
}

function step3(ctx) {
  var rows = ['display', 'sound', 'apps', 'dev', 'about'].map(function(k) {
    return {key: k};
  });
  var t = rowTarget(3);
  return tv(menu(ctx, 'settings', rows, 3)) + remote('back', ctx.L.m.back) +
      arrowFromKey('back', t[0], t[1]);
}

// A large gold circular arrow (⟳) centred on (cx, cy).
function cycle(cx, cy, r) {
  var a0 = -Math.PI * 0.38;
  var a1 = a0 + Math.PI * 1.7;
  var p = function(a, rr) {
    return [cx + rr * Math.cos(a), cy + rr * Math.sin(a)];
  };
  var s = p(a0, r);
  var e = p(a1, r);
  var tip = p(a1 + 0.28, r);
  var out = p(a1, r + 11);
  var inn = p(a1, r - 11);
  return el('path', {
           d: 'M' + num(s[0]) + ' ' + num(s[1]) + 'A' + r + ' ' + r + ' 0 1 1 ' + num(e[0]) + ' ' +
               num(e[1]),
           fill: 'none',
           stroke: C.gold,
           'stroke-width': 8,
           'stroke-linecap': 'round'
         }) +
      el('polygon', {
           points: [tip, out, inn]
                       .map(function(q) {
                         return num(q[0]) + ' ' + num(q[1]);
                       })
                       .join(' '),
           fill: C.gold
         });
}

function step4(ctx) {
  var screen = menu(ctx, 'dev', [{key: 'usb', on: true}], 0);
  var cx = SCREEN.x + SCREEN.w / 2;
  screen += cycle(cx, 236, 40) +
      text(cx, 322, ctx.lang === 'zh' ? '关 → 开' : 'OFF → ON',
           {size: 26, bold: true, anchor: 'middle', lang: ctx.lang === 'zh' ? 'zh' : undefined});
  var t = rowTarget(0);
  return tv(screen) + remote('ok', 'OK') + arrowFromKey('ok', t[0], t[1]);
}

function speakerIcon(x, y) {
  var line = {fill: 'none', stroke: C.gold, 'stroke-width': 2.5};
  return el('rect', {x: x, y: y, width: 60, height: 60, rx: 12, fill: '#3a2c12'}) +
      el('rect', Object.assign({x: x + 17, y: y + 8, width: 26, height: 44, rx: 6}, line)) +
      el('circle', Object.assign({cx: x + 30, cy: y + 19, r: 4}, line)) +
      el('circle', Object.assign({cx: x + 30, cy: y + 37, r: 8.5}, line));
}

function step5(ctx) {
  var L = ctx.L;
  var out = el('rect', {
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
  var card = {x: 100, y: 104, w: 600, h: 110};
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
      text(card.x + 104, card.y + 80, '● ' + L.st_found, {size: 16, fill: C.green, max: 200});
  var bw = Math.min(250, Math.max(120, textWidth(L.btn_install, 17, true) + 40));
  var bx = card.x + card.w - 20 - bw;
  var by = card.y + 35;
  out += el('rect', {x: bx, y: by, width: bw, height: 40, rx: 10, fill: C.gold}) +
      text(bx + bw / 2, by + 26, L.btn_install,
           {size: 17, bold: true, fill: C.dark, anchor: 'middle', max: bw - 20});
  out += el('rect', {x: card.x, y: 238, width: card.w, height: 10, rx: 5, fill: C.green}) +
      text(card.x, 284, '✓ ' + L.st_done, {size: 18, bold: true, fill: C.green, max: card.w});
  return out + arrow(770, 400, bx + bw - 14, by + 44);
}

var STEPS = [step0, step1, step2, step3, step4, step5];

function guideSVG(i, lang) {
  if (!inNode) T = {I18N: root.I18N, CN: root.CN};
  var L = T.I18N[lang] || T.I18N.en;
  var code = T.I18N[lang] ? lang : 'en';
  var n = Number(i);
  var step = Number.isInteger(n) && n >= 0 && n <= 4 ? n : 5;
  var ctx = {L: L, lang: code};
  return '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ' + W + ' ' + H + '" width="' + W +
      '" height="' + H + '"' +
      ' role="img" aria-label="' + esc(L.g_title + ' ' + (step + 1) + '/6') + '" lang="' +
      esc(code) + '"' +
      ' font-family="' + esc(fonts(code)) + '">' + el('rect', {width: W, height: H, fill: C.bg}) +
      STEPS[step](ctx) + '</svg>';
}

if (inNode)
  module.exports = {guideSVG : guideSVG};
else
  root.guideSVG = guideSVG;
})(this);
