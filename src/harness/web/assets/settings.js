// The settings dialog: the model and agent settings, testing the connection, the
// tabs, and the header's model badge.
import { api } from './api.js';
import { $ } from './dom.js';
import { loadMcp } from './mcp.js';
import { mount as mountTheme } from './theme.js';

// The header's model badge: model, provider, and whether replies stream.
export function showSettings(s) {
  if (!s) return;
  var text = (s.model ? String(s.model) : 'default model') + ' \u00B7 ' + String(s.provider == null ? '' : s.provider);
  if (s.stream === false) text += ' \u00B7 no stream';
  $('model').textContent = text;
}

function status(text, cls) {
  var s = $('cfgStatus');
  s.textContent = text || '';
  s.className = 'status' + (cls ? ' ' + cls : '');
}

function fillSettings(v) {
  if (!v) return;
  $('provider').value = v.provider === 'openai' ? 'openai' : 'anthropic';
  $('base_url').value = v.base_url == null ? '' : String(v.base_url);
  $('model_in').value = v.model == null ? '' : String(v.model);
  $('api_key').value = '';
  $('keyHint').textContent = v.has_key
    ? 'A key is saved (\u2026' + String(v.key_hint == null ? '' : v.key_hint) + '). Leave blank to keep it.'
    : 'No key saved. The environment variable is used if set.';
  $('ctx_budget').value = v.ctx_budget == null ? '' : Number(v.ctx_budget);
  $('max_steps').value = v.max_steps == null ? '' : Number(v.max_steps);
  $('max_tokens').value = v.max_tokens == null ? '' : Number(v.max_tokens);
  $('auto_approve').checked = !!v.auto_approve;
  $('stream').checked = v.stream !== false;
}

function num(id) {
  var v = $(id).value.trim();
  var n = v === '' ? 0 : Number(v);
  return isFinite(n) ? n : 0;
}

function settingsForm() {
  var form = {
    provider: $('provider').value,
    base_url: $('base_url').value,
    model: $('model_in').value,
    ctx_budget: num('ctx_budget'),
    max_steps: num('max_steps'),
    max_tokens: num('max_tokens'),
    auto_approve: $('auto_approve').checked,
    stream: $('stream').checked
  };
  // An empty key field keeps the saved key: the key is sent only when typed.
  if ($('api_key').value) form.api_key = $('api_key').value;
  return form;
}

export function saveSettings() {
  status('Saving\u2026');
  api('/api/config', settingsForm()).then(function (r) {
    fillSettings(r.settings);
    showSettings(r.settings);
    if (r.saved) status('Saved and applied.', 'ok');
    else status('Applied, but could not write the file: ' + String(r.save_error), 'bad');
  }, function (e) { status(e.message, 'bad'); });
}

export function testSettings() {
  status('Testing\u2026');
  api('/api/test', settingsForm()).then(function (r) {
    if (r.ok) status('Connected. Model replied: ' + (r.reply ? String(r.reply) : '(empty)'), 'ok');
    else status(String(r.error == null ? '' : r.error), 'bad');
  }, function (e) { status(e.message, 'bad'); });
}

export function selectTab(name) {
  var tabs = document.querySelectorAll('#dlg .tab');
  for (var i = 0; i < tabs.length; i++) {
    var on = tabs[i].getAttribute('data-tab') === name;
    tabs[i].classList.toggle('on', on);
    tabs[i].setAttribute('aria-selected', on ? 'true' : 'false');
    $('tab-' + tabs[i].getAttribute('data-tab')).hidden = !on;
  }
  $('test').hidden = name !== 'model';
  $('save').hidden = name === 'mcp' || name === 'appearance';
}

export function openSettings() {
  status('');
  api('/api/config').then(fillSettings, function (e) { status(e.message, 'bad'); });
  loadMcp();
  mountTheme();
  if (!$('dlg').open) $('dlg').showModal();
}
