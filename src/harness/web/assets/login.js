// The sign-in screen: shown by the chat application when the tab holds no token.
import { readJson } from './api.js';
import { $ } from './dom.js';
import { localGet, localSet, sessionSet } from './storage.js';

var countdown = null;

function err(text) {
  var box = $('lgErr');
  box.textContent = text || '';
  box.hidden = !text;
}

function busy(on) {
  $('lgGo').disabled = on;
  $('lgUser').disabled = on;
  $('lgPass').disabled = on;
  $('lgSpin').hidden = !on;
  $('lgGoText').textContent = on ? 'Signing in\u2026' : 'Sign in';
}

function lock(seconds) {
  if (countdown) clearInterval(countdown);
  var end = Date.now() + seconds * 1000;
  var tick = function () {
    var left = Math.ceil((end - Date.now()) / 1000);
    if (left > 0) {
      $('lgGo').disabled = true;
      $('lgGoText').textContent = 'Try again in ' + left + 's';
      return;
    }
    clearInterval(countdown);
    countdown = null;
    $('lgGo').disabled = false;
    $('lgGoText').textContent = 'Sign in';
    err('');
  };
  tick();
  countdown = setInterval(tick, 500);
}

function submit(ev) {
  ev.preventDefault();
  if (countdown) return;
  var user = $('lgUser').value.trim();
  var pass = $('lgPass').value;
  if (!user || !pass) {
    err('Enter your username and password.');
    (user ? $('lgPass') : $('lgUser')).focus();
    return;
  }
  err('');
  busy(true);
  fetch('/api/login', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ username: user, password: pass })
  }).then(function (res) {
    return readJson(res).then(function (body) {
      if (!res.ok) {
        busy(false);
        $('lgPass').value = '';
        err(typeof body.error === 'string' && body.error ? body.error : 'Sign-in failed (HTTP ' + res.status + ')');
        var wait = Number(body.retry_after);
        if (res.status === 429 && isFinite(wait) && wait > 0) lock(wait);
        else $('lgPass').focus();
        return;
      }
      sessionSet('kelm-token', String(body.token || ''));
      sessionSet('kelm-auth', 'login');
      sessionSet('kelm-user', typeof body.user === 'string' && body.user ? body.user : user);
      localSet('kelm-last-user', user);
      $('lgPass').value = '';
      location.reload();
    });
  }, function () {
    busy(false);
    err('Cannot reach the server. Check your connection and try again.');
  });
}

function toggleShow() {
  var pass = $('lgPass'), btn = $('lgShow');
  var visible = pass.type === 'password';
  pass.type = visible ? 'text' : 'password';
  btn.textContent = visible ? 'Hide' : 'Show';
  btn.setAttribute('aria-pressed', visible ? 'true' : 'false');
  pass.focus();
}

function caps(ev) {
  if (ev.getModifierState) $('lgCaps').hidden = !ev.getModifierState('CapsLock');
}

function init() {
  if (!$('loginForm')) return;
  $('loginForm').addEventListener('submit', submit);
  $('lgShow').addEventListener('click', toggleShow);
  $('lgPass').addEventListener('keydown', caps);
  $('lgPass').addEventListener('keyup', caps);
  $('lgPass').addEventListener('blur', function () { $('lgCaps').hidden = true; });
}

function enabled() {
  return fetch('/api/auth').then(function (res) {
    return res.ok ? readJson(res) : {};
  }).then(function (body) { return body.login === true; }, function () { return false; });
}

export function show() {
  document.body.classList.add('locked');
  $('login').hidden = false;
  return enabled().then(function (on) {
    $('loginForm').hidden = !on;
    $('lgOff').hidden = on;
    if (!on) return;
    var last = localGet('kelm-last-user');
    if (last) $('lgUser').value = last;
    ($('lgUser').value ? $('lgPass') : $('lgUser')).focus();
  });
}

init();
