// The theme script in a DOM without a browser: stored values, refused storage, the
// header button's cycle, the pickers and the switch of the system colour scheme.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { assets, npmRequire } = require('./support.cjs');
const { JSDOM } = npmRequire('jsdom');

const page = fs.readFileSync(path.join(assets, 'index.html'), 'utf8')
  .replace(/<script[^>]*><\/script>/g, '');
const themeUrl = pathToFileURL(path.join(assets, 'theme.js')).href;
let pages = 0;

// A page with the theme module loaded; `stored` pre-fills local storage, `refuse`
// makes every storage access throw, `dark` is the system preference. The module runs
// here with the page's window and document as its globals, a fresh instance per page;
// `theme` is its exports.
async function load({ stored = {}, refuse = false, dark = false } = {}) {
  const dom = new JSDOM(page, { url: 'http://127.0.0.1/', runScripts: 'outside-only' });
  const w = dom.window;
  const listeners = [];
  const query = {
    get matches() { return dark; },
    addEventListener: (type, fn) => listeners.push(fn),
  };
  w.matchMedia = () => query;
  if (refuse) {
    Object.defineProperty(w, 'localStorage', { get() { throw new w.DOMException('denied', 'SecurityError'); } });
  } else {
    for (const [k, v] of Object.entries(stored)) w.localStorage.setItem(k, v);
  }
  globalThis.window = w;
  globalThis.document = w.document;
  const theme = await import(themeUrl + '?page=' + ++pages);
  if (w.document.readyState === 'loading') {
    await new Promise((resolve) => w.document.addEventListener('DOMContentLoaded', resolve));
  }
  const root = w.document.documentElement;
  return {
    w, root, theme,
    attrs: () => [root.getAttribute('data-pref'), root.getAttribute('data-theme'), root.getAttribute('data-accent')],
    pressed: (sel) => [...w.document.querySelectorAll(sel + ' button[aria-pressed="true"]')].map((b) => b.getAttribute('data-v')),
    setDark(on) { dark = on; listeners.forEach((fn) => fn()); },
    close() {
      w.close();
      delete globalThis.window;
      delete globalThis.document;
    },
  };
}

const starts = [
  ['nothing stored, light system', {}, false, ['system', 'light', 'blue']],
  ['nothing stored, dark system', {}, true, ['system', 'dark', 'blue']],
  ['stored values', { 'kelm-theme': 'midnight', 'kelm-accent': 'rose' }, false, ['midnight', 'midnight', 'rose']],
  ['unknown stored values', { 'kelm-theme': 'solarized', 'kelm-accent': 'teal' }, true, ['system', 'dark', 'blue']],
];

test('theme at load', async (t) => {
  for (const [name, stored, dark, want] of starts) {
    await t.test(name, async () => {
      const p = await load({ stored, dark });
      assert.deepEqual(p.attrs(), want);
      assert.deepEqual(p.pressed('.thm-list'), [want[0]]);
      assert.deepEqual(p.pressed('.acc-list'), [want[2]]);
      // Nothing is written back until the user picks.
      assert.equal(p.w.localStorage.getItem('kelm-theme'), stored['kelm-theme'] ?? null);
      p.close();
    });
  }
});

test('refused storage still themes the page and the pickers work', async () => {
  const p = await load({ refuse: true, dark: true });
  assert.deepEqual(p.attrs(), ['system', 'dark', 'blue']);
  p.theme.setTheme('paper');
  p.theme.setAccent('green');
  assert.deepEqual(p.attrs(), ['paper', 'paper', 'green']);
  p.close();
});

test('a pick is stored and marked', async () => {
  const p = await load();
  p.w.document.querySelector('.acc-list button[data-v="violet"]').click();
  p.w.document.querySelector('.thm-list button[data-v="dark"]').click();
  assert.equal(p.w.localStorage.getItem('kelm-accent'), 'violet');
  assert.equal(p.w.localStorage.getItem('kelm-theme'), 'dark');
  assert.deepEqual(p.pressed('.theme-seg'), ['dark']);
  assert.equal(p.w.document.getElementById('themeName').textContent, 'Dark');
  assert.equal(p.w.document.getElementById('themeBtn').title, 'Theme: Dark (click to change)');
  p.close();
});

test('the header button cycles through all five themes and back', async () => {
  const p = await load({ stored: { 'kelm-theme': 'dark' } });
  const seen = [];
  for (let i = 0; i < 5; i++) {
    p.w.document.getElementById('themeBtn').click();
    seen.push(p.root.getAttribute('data-pref'));
  }
  assert.deepEqual(seen, ['midnight', 'paper', 'system', 'light', 'dark']);
  p.close();
});

test('mount twice adds no buttons and wires the header button once', async () => {
  const p = await load();
  p.theme.mount();
  p.theme.mount();
  assert.equal(p.w.document.querySelectorAll('.thm-list button').length, 5);
  assert.equal(p.w.document.querySelectorAll('.acc-list button').length, 5);
  p.w.document.getElementById('themeBtn').click();
  assert.equal(p.root.getAttribute('data-pref'), 'light');
  p.close();
});

test('with system chosen, the system switching to dark switches the page live', async () => {
  const p = await load();
  assert.equal(p.root.getAttribute('data-theme'), 'light');
  p.setDark(true);
  assert.equal(p.root.getAttribute('data-theme'), 'dark');
  p.theme.setTheme('paper');
  p.setDark(false);
  assert.equal(p.root.getAttribute('data-theme'), 'paper');
  p.close();
});

test('accent buttons carry their swatch colour and label', async () => {
  const p = await load();
  const rose = p.w.document.querySelector('.acc-list button[data-v="rose"]');
  assert.equal(rose.style.getPropertyValue('--c'), '#e0457b');
  assert.equal(rose.getAttribute('aria-label'), 'Rose accent');
  assert.equal(rose.title, 'Rose');
  p.close();
});
