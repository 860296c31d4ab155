// The settings dialog: the model and agent settings, testing the connection, the
// tabs, the header's model badge, and the permission rule files (named on their tab,
// and a file the worker had to ignore said above the chat too).
import { api } from './api.js';
import { $, textWithCode } from './dom.js';
import { loadMcp } from './mcp.js';
import { mount as mountTheme } from './theme.js';

// What the worker uses when a field is left empty, for each provider (from the server:
// a variable of its environment or the provider's default).
var inUse = {};

// What the worker made of one rule file when it started.
function ruleFileState(f) {
  if (f.problem) return { text: String(f.problem), bad: true };
  var found = !!f.found;
  if (!f.read) {
    return { text: found ? 'There, but not read: its rules apply only when the worker starts with --trust-project.'
      : 'Read only when the worker starts with --trust-project.', bad: false };
  }
  if (!found) return { text: 'Not there yet: create it to add rules.', bad: false };
  if (f.no_rules_object) return { text: 'Adds no rules: it holds no "permission" object with rules in it.', bad: false };
  var n = Number(f.rules) || 0;
  return { text: (n === 1 ? '1 rule' : n + ' rules') + ' in force since the worker started.', bad: false };
}

// The rule files on the Permissions tab, and above the chat every one the worker ignored.
export function showRuleFiles(files) {
  if (!Array.isArray(files)) return;
  var list = $('ruleFiles');
  list.textContent = '';
  var problems = [];
  files.forEach(function (f, i) {
    if (!f || typeof f !== 'object') return;
    var row = document.createElement('div');
    row.className = 'rf';
    var where = document.createElement('div');
    var code = document.createElement('code');
    code.textContent = String(f.path == null ? '' : f.path);
    where.appendChild(document.createTextNode(i === 0 ? 'Yours, beside the settings file: ' : 'The workspace\u2019s: '));
    where.appendChild(code);
    var st = ruleFileState(f);
    var line = document.createElement('div');
    line.className = 'st' + (st.bad ? ' bad' : '');
    line.textContent = st.text;
    row.appendChild(where);
    row.appendChild(line);
    list.appendChild(row);
    if (f.problem) problems.push(String(f.problem));
  });
  var banner = $('rulesErr');
  banner.textContent = '';
  problems.forEach(function (p) {
    banner.appendChild(textWithCode(document.createElement('p'), p + ' Fix it and start the worker again.'));
  });
  banner.hidden = problems.length === 0;
}

// The header's model badge: the model the worker uses, provider, and whether replies stream.
export function showSettings(s) {
  if (!s) return;
  showRuleFiles(s.rule_files);
  var used = s.in_use && s.in_use[s.provider] ? s.in_use[s.provider] : null;
  var model = s.model ? String(s.model) : used && used.model ? String(used.model) : 'default model';
  var text = model + ' \u00B7 ' + String(s.provider == null ? '' : s.provider);
  if (s.stream === false) text += ' \u00B7 no stream';
  $('model').textContent = text;
}

// Each tab keeps its own status line: a message belongs to the tab its action was started
// from and shows only while that tab is open.
var statuses = {};
var currentTab = 'model';

function status(text, cls, tab) {
  statuses[tab || currentTab] = { text: text || '', cls: cls || '' };
  showStatus();
}

function showStatus() {
  var st = statuses[currentTab] || { text: '', cls: '' };
  var s = $('cfgStatus');
  s.textContent = st.text;
  s.className = 'status' + (st.cls ? ' ' + st.cls : '');
}

// "In use: …" under an empty Base URL or Model field: the value requests go out with and
// where it comes from. A filled field needs no note: its own value is used.
function describe(value, from, what) {
  if (!value) return '';
  if (from === 'default') return 'In use: ' + value + ' (the provider default).';
  if (from && from !== 'settings') {
    return 'In use: ' + value + ', from ' + from + ' in the worker\u2019s environment. ' +
      'A ' + what + ' entered here replaces it.';
  }
  return '';
}

export function showInUse() {
  var used = inUse[$('provider').value] || {};
  var urlEmpty = !$('base_url').value.trim();
  var modelEmpty = !$('model_in').value.trim();
  $('urlInUse').textContent = urlEmpty ? describe(used.base_url, used.base_url_from, 'URL') : '';
  $('modelInUse').textContent = modelEmpty ? describe(used.model, used.model_from, 'model') : '';
  $('base_url').placeholder = used.base_url ? String(used.base_url) : 'leave empty for the provider default';
  $('model_in').placeholder = used.model ? String(used.model) : 'leave empty for the provider default';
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
  inUse = v.in_use && typeof v.in_use === 'object' ? v.in_use : {};
  showInUse();
  showRuleFiles(v.rule_files);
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
  var tab = currentTab;
  status('Saving\u2026', '', tab);
  api('/api/config', settingsForm()).then(function (r) {
    fillSettings(r.settings);
    showSettings(r.settings);
    if (r.saved) status('Saved and applied.', 'ok', tab);
    else status('Applied, but could not write the file: ' + String(r.save_error), 'bad', tab);
  }, function (e) { status(e.message, 'bad', tab); });
}

export function testSettings() {
  var tab = currentTab;
  status('Testing\u2026', '', tab);
  api('/api/test', settingsForm()).then(function (r) {
    if (r.ok) status('Connected. Model replied: ' + (r.reply ? String(r.reply) : '(empty)'), 'ok', tab);
    else status(String(r.error == null ? '' : r.error), 'bad', tab);
  }, function (e) { status(e.message, 'bad', tab); });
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
  $('save').hidden = name === 'mcp' || name === 'appearance' || name === 'rules';
  currentTab = name;
  showStatus();
}

export function openSettings() {
  statuses = {};
  showStatus();
  api('/api/config').then(fillSettings, function (e) { status(e.message, 'bad', 'model'); });
  loadMcp();
  mountTheme();
  if (!$('dlg').open) $('dlg').showModal();
}
