// Theme and accent of the page. Loaded in the head as a render-blocking module so the
// saved choice applies before the first paint; the pickers are filled once the document
// is parsed (which it is by the time a module runs).
import { localGet, localSet } from './storage.js';

var THEMES = [['system', 'System'], ['light', 'Light'], ['dark', 'Dark'], ['midnight', 'Midnight'], ['paper', 'Paper']];
var ACCENTS = [['blue', 'Blue', '#2f6fed'], ['violet', 'Violet', '#7c5cff'], ['green', 'Green', '#1f9d63'],
               ['orange', 'Orange', '#e0782a'], ['rose', 'Rose', '#e0457b']];

function values(list) { return list.map(function (e) { return e[0]; }); }
function label(list, v) {
  for (var i = 0; i < list.length; i++) if (list[i][0] === v) return list[i][1];
  return v;
}

// A browser that refuses storage still themes the page; the choice then lasts
// only as long as the page.
function load(key, allowed, fallback) {
  var v = localGet(key);
  return allowed.indexOf(v) !== -1 ? v : fallback;
}

var theme = load('kelm-theme', values(THEMES), 'system');
var accent = load('kelm-accent', values(ACCENTS), 'blue');
var darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

function resolved() {
  if (theme !== 'system') return theme;
  return darkQuery && darkQuery.matches ? 'dark' : 'light';
}

function markPressed(selector, current) {
  var lists = document.querySelectorAll(selector);
  for (var i = 0; i < lists.length; i++) {
    var buttons = lists[i].querySelectorAll('button[data-v]');
    for (var j = 0; j < buttons.length; j++) {
      buttons[j].setAttribute('aria-pressed', buttons[j].getAttribute('data-v') === current ? 'true' : 'false');
    }
  }
}

function apply() {
  var el = document.documentElement;
  el.setAttribute('data-pref', theme);
  el.setAttribute('data-accent', accent);
  el.setAttribute('data-theme', resolved());
  markPressed('[data-theme-list]', theme);
  markPressed('[data-accent-list]', accent);
  var btn = document.getElementById('themeBtn');
  if (btn) {
    var text = 'Theme: ' + label(THEMES, theme) + ' (click to change)';
    btn.title = text;
    btn.setAttribute('aria-label', text);
  }
  var name = document.getElementById('themeName');
  if (name) name.textContent = label(THEMES, theme);
}

export function setTheme(v) {
  if (values(THEMES).indexOf(v) === -1) return;
  theme = v;
  localSet('kelm-theme', v);
  apply();
}

export function setAccent(v) {
  if (values(ACCENTS).indexOf(v) === -1) return;
  accent = v;
  localSet('kelm-accent', v);
  apply();
}

function themeButton(entry) {
  var b = document.createElement('button');
  b.type = 'button';
  b.className = 'thm thm-' + entry[0];
  b.setAttribute('data-v', entry[0]);
  var sw = document.createElement('span');
  sw.className = 'sw';
  var name = document.createElement('span');
  name.className = 'tl';
  name.textContent = entry[1];
  b.appendChild(sw);
  b.appendChild(name);
  b.addEventListener('click', function () { setTheme(entry[0]); });
  return b;
}

function accentButton(entry) {
  var b = document.createElement('button');
  b.type = 'button';
  b.className = 'acc-sw';
  b.setAttribute('data-v', entry[0]);
  b.title = entry[1];
  b.setAttribute('aria-label', entry[1] + ' accent');
  b.style.setProperty('--c', entry[2]);
  b.addEventListener('click', function () { setAccent(entry[0]); });
  return b;
}

function fill(selector, list, make) {
  var holders = document.querySelectorAll(selector);
  for (var i = 0; i < holders.length; i++) {
    if (holders[i].children.length) continue;
    for (var j = 0; j < list.length; j++) holders[i].appendChild(make(list[j]));
  }
}

function nextTheme() {
  var all = values(THEMES);
  setTheme(all[(all.indexOf(theme) + 1) % all.length]);
}

var wired = false;
export function mount() {
  fill('[data-theme-list]', THEMES, themeButton);
  fill('[data-accent-list]', ACCENTS, accentButton);
  var btn = document.getElementById('themeBtn');
  if (btn && !wired) {
    wired = true;
    btn.addEventListener('click', nextTheme);
  }
  apply();
}

apply();
if (darkQuery) {
  if (darkQuery.addEventListener) darkQuery.addEventListener('change', apply);
  else if (darkQuery.addListener) darkQuery.addListener(apply);
}
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', mount);
else mount();
