// The MCP server editor of the settings dialog: the configured servers with their
// state and tools, adding a server from the form, and the raw file.
import { api } from './api.js';
import { $, span } from './dom.js';

var mcp = { file: { mcpServers: {} }, status: [], unfolded: {}, type: 'stdio' };

function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }

function mcpParse(text) {
  var v;
  try { v = JSON.parse(text); } catch (e) { v = null; }
  if (!isObject(v)) return { mcpServers: {} };
  if (!isObject(v.mcpServers)) v.mcpServers = {};
  return v;
}

function lines(list) { return Array.isArray(list) ? list.map(String).join('\n') : ''; }

export function loadMcp() {
  return api('/api/mcp').then(function (r) {
    $('mcpPath').textContent = 'MCP config \u00B7 ' + String(r.path == null ? '' : r.path);
    $('mcpText').value = r.text == null ? '' : String(r.text);
    $('mcpLog').textContent = lines(r.log);
    mcp.file = mcpParse(String(r.text == null ? '' : r.text));
    mcp.status = Array.isArray(r.status) ? r.status : [];
    renderMcp();
  }, function (e) { $('mcpLog').textContent = e.message; });
}

function transportOf(entry) {
  if (entry && typeof entry.type === 'string' && entry.type) return entry.type;
  var url = entry && typeof entry.url === 'string' ? entry.url : '';
  if (/\/sse\/?$/.test(url)) return 'sse';
  return url ? 'http' : 'stdio';
}

function statusFor(name) {
  for (var i = 0; i < mcp.status.length; i++) if (mcp.status[i] && mcp.status[i].name === name) return mcp.status[i];
  return null;
}

function actionButton(text, cls, handler) {
  var b = document.createElement('button');
  b.type = 'button';
  b.className = cls;
  b.textContent = text;
  b.addEventListener('click', handler);
  return b;
}

function serverEntry(name, entry) {
  var st = statusFor(name), disabled = !!(entry && entry.disabled);
  var box = document.createElement('div');
  box.className = 'srv';
  var hd = document.createElement('div');
  hd.className = 'hd2';
  var tp = transportOf(entry);
  hd.appendChild(span('nm', name));
  hd.appendChild(span('tp', tp === 'http' ? 'streamable http' : tp));
  var stateClass = disabled ? 'disabled' : st && st.state ? String(st.state) : 'unknown';
  var text = st && st.message != null ? String(st.message) : disabled ? 'disabled' : 'not loaded';
  hd.appendChild(span('st ' + stateClass.replace(/[^a-z]/g, ''), text));
  var acts = document.createElement('div');
  acts.className = 'acts';
  acts.appendChild(actionButton(disabled ? 'Enable' : 'Disable', 'go', function () { mcpAction(name, disabled ? 'enable' : 'disable'); }));
  acts.appendChild(actionButton('Refresh tools', 'acc', function () { mcpAction(name, 'refresh'); }));
  acts.appendChild(actionButton(mcp.unfolded[name] ? 'Hide' : 'Show', '', function () { mcpAction(name, 'fold'); }));
  acts.appendChild(actionButton('Delete', 'del', function () { mcpAction(name, 'delete'); }));
  hd.appendChild(acts);
  box.appendChild(hd);
  if (mcp.unfolded[name]) {
    var tools = st && Array.isArray(st.tools) ? st.tools : [];
    var pre = document.createElement('pre');
    pre.className = 'tools';
    pre.textContent = tools.length ? tools.map(function (t) {
      return typeof t === 'string' ? t : t && t.name != null ? String(t.name) : JSON.stringify(t);
    }).join('\n') : '(no tools loaded)';
    box.appendChild(pre);
  }
  return box;
}

function renderMcp() {
  var list = $('mcpList');
  list.textContent = '';
  var names = Object.keys(mcp.file.mcpServers);
  if (!names.length) {
    list.appendChild(span('hint', 'No MCP servers yet. Add one below.'));
    return;
  }
  names.forEach(function (n) { list.appendChild(serverEntry(n, mcp.file.mcpServers[n])); });
}

// Saves take turns: a save asked for while another is still under way (a second Add while
// the first server connects) waits for it, and then sends the file as it stands by then,
// so every server added meanwhile is in it and nothing is lost.
var saving = Promise.resolve(), queued = 0;

// `progress` goes to the message line while the save waits and runs (none for the raw
// editor, which reports in its note).
function inTurn(progress, work) {
  if (progress && queued > 0) $('mcpMsg').textContent = progress + ' It waits for the save before it.';
  queued++;
  var turn = saving.then(function () {
    if (progress) $('mcpMsg').textContent = progress;
    return work();
  });
  saving = turn.then(function () { queued--; }, function () { queued--; });
  return turn;
}

function mcpApply(progress) {
  return inTurn(progress || 'Saving\u2026', function () {
    var text = JSON.stringify(mcp.file, null, 2) + '\n';
    return api('/api/mcp', { text: text }).then(function (r) {
      mcp.status = Array.isArray(r.status) ? r.status : [];
      $('mcpText').value = text;
      $('mcpLog').textContent = lines(r.log);
      $('mcpMsg').textContent = '';
      renderMcp();
      return true;
    }, function (e) {
      $('mcpMsg').textContent = e.message;
      return false;
    });
  });
}

function mcpAction(name, what) {
  var servers = mcp.file.mcpServers;
  if (what === 'fold') {
    mcp.unfolded[name] = !mcp.unfolded[name];
    renderMcp();
    return;
  }
  if (what === 'delete') {
    if (!confirm('Delete MCP server "' + name + '"?')) return;
    delete servers[name];
  } else if (what === 'enable') {
    if (isObject(servers[name])) delete servers[name].disabled;
  } else if (what === 'disable') {
    if (isObject(servers[name])) servers[name].disabled = true;
  }
  mcpApply(what === 'refresh' ? 'Reloading servers\u2026' : 'Saving\u2026');
}

export function mcpSetType(t) {
  mcp.type = t;
  var buttons = $('mcpType').querySelectorAll('button[data-t]');
  for (var i = 0; i < buttons.length; i++) {
    var on = buttons[i].getAttribute('data-t') === t;
    buttons[i].classList.toggle('on', on);
    buttons[i].setAttribute('aria-checked', on ? 'true' : 'false');
  }
  $('mcpStdio').hidden = t !== 'stdio';
  $('mcpRemote').hidden = t === 'stdio';
  $('mcpUrl').placeholder = t === 'sse' ? 'https://example.com/sse' : 'https://example.com/mcp';
}

function nonEmptyLines(text) {
  return text.split('\n').map(function (l) { return l.trim(); }).filter(function (l) { return l; });
}

// Splits "NAME<sep>value" lines; gives null when a line has no name before the separator.
function pairsFrom(text, sep, trimValue) {
  var out = {}, rows = nonEmptyLines(text);
  for (var i = 0; i < rows.length; i++) {
    var at = rows[i].indexOf(sep);
    if (at <= 0) return null;
    var value = rows[i].slice(at + 1);
    out[rows[i].slice(0, at).trim()] = trimValue ? value.trim() : value;
  }
  return out;
}

function wholePositive(id) {
  var v = $(id).value.trim();
  return /^\d+$/.test(v) && Number(v) > 0 ? Number(v) : null;
}

function buildEntry() {
  var entry = {};
  if (mcp.type === 'stdio') {
    var cmd = $('mcpCmd').value.trim();
    if (!cmd) return 'Command is required.';
    entry.command = cmd;
    var args = nonEmptyLines($('mcpArgs').value);
    if (args.length) entry.args = args;
    var env = pairsFrom($('mcpEnv').value, '=', false);
    if (!env) return 'Environment lines must look like KEY=value.';
    if (Object.keys(env).length) entry.env = env;
    var cwd = $('mcpCwd').value.trim();
    if (cwd) entry.cwd = cwd;
  } else {
    var url = $('mcpUrl').value.trim();
    if (!/^https?:\/\//i.test(url)) return 'URL must start with http:// or https://';
    entry.type = mcp.type;
    entry.url = url;
    var hdrs = pairsFrom($('mcpHdrs').value, ':', true);
    if (!hdrs) return 'Header lines must look like Name: value.';
    if (Object.keys(hdrs).length) entry.headers = hdrs;
  }
  var timeout = wholePositive('mcpTimeout'), connect = wholePositive('mcpConnect');
  if (timeout !== null) entry.timeout = timeout;
  if (connect !== null) entry.connectTimeout = connect;
  return entry;
}

var ADD_FIELDS = ['mcpName', 'mcpCmd', 'mcpArgs', 'mcpEnv', 'mcpCwd', 'mcpUrl', 'mcpHdrs', 'mcpTimeout', 'mcpConnect'];

export function mcpAdd() {
  var name = $('mcpName').value.trim();
  if (!name) { $('mcpMsg').textContent = 'Name is required.'; return; }
  if (Object.prototype.hasOwnProperty.call(mcp.file.mcpServers, name)) {
    $('mcpMsg').textContent = 'A server named "' + name + '" already exists.';
    return;
  }
  var entry = buildEntry();
  if (typeof entry === 'string') { $('mcpMsg').textContent = entry; return; }
  mcp.file.mcpServers[name] = entry;
  mcpApply('Connecting to "' + name + '"\u2026').then(function (ok) {
    if (!ok) {
      delete mcp.file.mcpServers[name];
      return;
    }
    // The fields are cleared only while they still show this server: after a second Add
    // in a row they show the next one, which its own save clears.
    if ($('mcpName').value.trim() === name) ADD_FIELDS.forEach(function (id) { $(id).value = ''; });
    var st = statusFor(name);
    if (st) {
      $('mcpMsg').textContent = st.state === 'ok'
        ? 'Added: ' + String(st.message) + '.'
        : 'Added, but it failed to load: ' + String(st.message);
    }
  });
}

export function mcpSaveRaw() {
  var text = $('mcpText').value;
  inTurn(null, function () {
    return api('/api/mcp', { text: text }).then(function (r) {
      var log = lines(r.log);
      $('mcpLog').textContent = log || 'Saved. No servers configured.';
      mcp.status = Array.isArray(r.status) ? r.status : [];
      mcp.file = mcpParse(text);
      renderMcp();
    }, function (e) { $('mcpLog').textContent = e.message; });
  });
}
