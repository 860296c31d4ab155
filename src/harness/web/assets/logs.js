// The live log panel, the phase shown in the header, the device statistics line,
// and the routing of live command output into the chat's tool cards.
import { api, forgetToken, readBlocks, token } from './api.js';
import { $, counted } from './dom.js';
import { scroll } from './messages.js';
import { state } from './state.js';
import { localGet, localSet } from './storage.js';
import { appendOut } from './tools.js';

var MAX_EVENTS = 5000, MAX_ROWS = 1500;

var GROUPS = {
  turn_start: 'agent', turn_end: 'agent', step: 'agent', stop: 'agent', compact: 'agent',
  subagent_start: 'agent', subagent_end: 'agent',
  model_request: 'model', model_response: 'model', model_error: 'model', provider_retry: 'model',
  tool_start: 'tools', tool_end: 'tools',
  tool_output: 'output',
  permission_request: 'perm', permission_reply: 'perm', permission_auto: 'perm', permission_denied: 'perm', auth: 'perm'
};

export var panel = {
  open: false, auto: true, filter: 'all', last: -1, events: [], queue: [], frame: 0,
  phase: { d: 'idle', t: Date.now(), step: '', tool: '' }, sysTimer: 0
};

function groupOf(kind) {
  return Object.prototype.hasOwnProperty.call(GROUPS, kind) ? GROUPS[kind] : 'system';
}

function shown(rec) {
  if (panel.filter === 'all') return true;
  if (panel.filter === 'issues') return rec.lvl === 'warn' || rec.lvl === 'error';
  return groupOf(rec.kind) === panel.filter;
}

// ---- phase -------------------------------------------------------------

function setPhase(d) {
  panel.phase.d = d;
  panel.phase.t = Date.now();
}

function phaseOf(rec) {
  var p = panel.phase;
  switch (rec.kind) {
    case 'turn_start': p.d = 'starting'; p.t = Date.now(); p.step = ''; p.tool = ''; break;
    case 'step':
      if (!rec.depth) p.step = String(rec.step) + '/' + String(rec.max);
      break;
    case 'model_request': setPhase('waiting for model'); break;
    case 'model_response': setPhase('model replied'); break;
    case 'tool_start': p.tool = String(rec.tool == null ? '' : rec.tool); setPhase('running ' + p.tool); break;
    case 'tool_end': setPhase('tool finished'); break;
    case 'permission_request': setPhase('waiting for your approval'); break;
    case 'permission_reply': {
      setPhase(p.tool ? 'running ' + p.tool : 'running');
      // Waiting for the user's answer does not count as the tool's running time.
      var now = Date.now();
      Object.keys(state.run).forEach(function (id) { state.run[id].start = now; });
      break;
    }
    case 'compact': setPhase('compacting context'); break;
    case 'turn_end': p.d = 'idle'; p.t = Date.now(); p.step = ''; p.tool = ''; break;
    default: break;
  }
}

export function updateStat() {
  var p = panel.phase, active = state.busy || p.d !== 'idle';
  $('dot').classList.toggle('busy', active);
  if (!active) {
    $('stat').textContent = 'idle';
  } else {
    var text = (p.d === 'idle' ? 'working' : p.d) + (p.step ? ' \u00B7 step ' + p.step : '');
    $('stat').textContent = text + ' \u00B7 ' + ((Date.now() - p.t) / 1000).toFixed(1) + 's';
  }
  var run = state.run, now = Date.now();
  Object.keys(run).forEach(function (id) {
    var r = run[id];
    if (r && r.card && r.card.el) r.card.el.textContent = ((now - r.start) / 1000).toFixed(1) + 's';
  });
}

// ---- records -----------------------------------------------------------

function onLog(rec) {
  if (!rec || typeof rec !== 'object') return;
  var seq = Number(rec.seq);
  if (!isFinite(seq)) return;
  if (seq <= panel.last && panel.last - seq < 1000000 && seq !== 0) return;
  panel.last = seq;
  panel.events.push(rec);
  if (panel.events.length > MAX_EVENTS) panel.events.splice(0, panel.events.length - MAX_EVENTS);
  phaseOf(rec);
  if (rec.kind === 'tool_output' && rec.id !== undefined && rec.id !== null) {
    var text = String(rec.text == null ? '' : rec.text);
    if (state.tools[rec.id]) appendOut(rec.id, text);
    else state.pendingOut[rec.id] = (state.pendingOut[rec.id] || '') + text;
  }
  panel.queue.push(rec);
  if (!panel.frame) panel.frame = requestAnimationFrame(draw);
}

function two(n) { return (n < 10 ? '0' : '') + n; }
function clock(ts) {
  var d = new Date(typeof ts === 'number' ? ts : Date.parse(ts));
  if (isNaN(d.getTime())) return '';
  var ms = d.getMilliseconds();
  return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds()) + '.' +
    (ms < 10 ? '00' : ms < 100 ? '0' : '') + ms;
}

function cellSpan(cls, text) {
  var s = document.createElement('span');
  s.className = cls;
  s.textContent = text;
  return s;
}

function row(rec) {
  var out = rec.kind === 'tool_output';
  var r = document.createElement('div');
  r.className = 'lr l-' + String(rec.lvl || 'info').replace(/[^a-z]/g, '') + ' g-' + groupOf(rec.kind) + (out ? ' out' : '');
  r.style.paddingLeft = (10 + 16 * (Number(rec.depth) || 0)) + 'px';
  r.appendChild(cellSpan('lt', clock(rec.ts)));
  r.appendChild(cellSpan('lk', out ? '\u2502' : String(rec.kind == null ? '' : rec.kind).split('_').join(' ')));
  var msg = out ? String(rec.text == null ? '' : rec.text).replace(/\n$/, '') : String(rec.msg == null ? '' : rec.msg);
  r.appendChild(cellSpan('lm', msg));
  r.hidden = !shown(rec);
  r.rec = rec;
  return r;
}

function draw() {
  panel.frame = 0;
  var body = $('lbody'), batch = panel.queue;
  panel.queue = [];
  if (batch.length > MAX_ROWS) batch = batch.slice(batch.length - MAX_ROWS);
  var frag = document.createDocumentFragment();
  for (var i = 0; i < batch.length; i++) frag.appendChild(row(batch[i]));
  body.appendChild(frag);
  var extra = body.children.length - MAX_ROWS;
  while (extra-- > 0) body.removeChild(body.firstChild);
  if (panel.auto) body.scrollTop = body.scrollHeight;
}

function refilter() {
  var rows = $('lbody').children;
  for (var i = 0; i < rows.length; i++) rows[i].hidden = !shown(rows[i].rec);
}

// ---- event stream ------------------------------------------------------

var RETRY_FIRST = 1500, RETRY_MAX = 30000;
var retryDelay = RETRY_FIRST;

function conn(text, on) {
  $('lconn').textContent = text;
  $('lconn').classList.toggle('on', !!on);
}

function later(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }

// One connection: resolves with the delay to wait before the next one.
function connectOnce() {
  return fetch('/api/events?since=' + (panel.last + 1), { headers: { 'x-kelm-token': token || '' } })
    .then(function (res) {
      if (res.status === 401) {
        forgetToken();
        return null;
      }
      if (res.status === 429) {
        var wait = Number(res.headers.get('Retry-After'));
        return isFinite(wait) && wait > 0 ? Math.min(wait, 3600) * 1000 : nextDelay();
      }
      if (!res.ok || !res.body) return nextDelay();
      conn('\u25CF live', true);
      retryDelay = RETRY_FIRST;
      return readBlocks(res.body, function (json) {
        var rec;
        try { rec = JSON.parse(json); } catch (e) { return; }
        onLog(rec);
      }).then(function () { return RETRY_FIRST; }, nextDelay);
    }, nextDelay);
}

// A failing server is asked again after 1.5 s, then doubling up to 30 s.
function nextDelay() {
  var d = retryDelay;
  retryDelay = Math.min(retryDelay * 2, RETRY_MAX);
  return d;
}

function startEvents() {
  connectOnce().then(function (delay) {
    if (delay === null) return;
    conn('reconnecting\u2026', false);
    later(delay).then(startEvents);
  });
}

// ---- device statistics -------------------------------------------------

function val(v) {
  if (v === null || v === undefined) return null;
  var n = Number(v);
  return isFinite(n) ? n : null;
}

function meter(pct) {
  var p = Math.max(0, Math.min(100, pct));
  if (!isFinite(p)) p = 0;
  var cls = p >= 90 ? 'bar hot' : p >= 70 ? 'bar warm' : 'bar';
  return '<span class="' + cls + '"><i style="width:' + p.toFixed(0) + '%"></i></span>';
}

function gib(kb) { return (kb / 1048576).toFixed(1); }

function sysParts(s) {
  var parts = [];
  var cpu = val(s.cpu_pct), cores = val(s.cores);
  if (cpu !== null) parts.push('CPU <b>' + cpu.toFixed(0) + '%</b>' + meter(cpu));
  var load = Array.isArray(s.load) ? s.load.map(val).filter(function (x) { return x !== null; }) : [];
  if (load.length) parts.push('load <b>' + load.join(' ') + '</b>' + (cores ? ' / ' + counted(cores, cores, 'core', 'cores') : ''));
  var total = val(s.mem_total_kb);
  if (total) {
    var used = total - (val(s.mem_avail_kb) || 0);
    parts.push('RAM <b>' + gib(used) + ' / ' + gib(total) + ' GiB</b>' + meter(100 * used / total));
  }
  var swap = val(s.swap_total_kb);
  if (swap) parts.push('swap <b>' + gib(swap - (val(s.swap_free_kb) || 0)) + ' / ' + gib(swap) + ' GiB</b>');
  var rss = val(s.rss_kb);
  if (rss) parts.push('harness <b>' + (rss / 1024).toFixed(0) + ' MiB</b>');
  var temp = val(s.temp_c);
  if (temp !== null) parts.push('temp <b>' + temp.toFixed(0) + '\u00B0C</b>' + meter(100 * (temp - 30) / 55));
  var up = val(s.uptime_s);
  if (up !== null) {
    var days = Math.floor(up / 86400), hours = Math.floor((up - days * 86400) / 3600);
    parts.push('up <b>' + (days ? days + 'd ' : '') + hours + 'h</b>');
  }
  return parts;
}

function pollSys() {
  api('/api/sys').then(function (s) {
    var parts = sysParts(s || {});
    $('lsys').innerHTML = parts.length
      ? parts.map(function (p) { return '<span>' + p + '</span>'; }).join('')
      : 'no device stats available';
  }, function () { /* keep the last line */ });
}

// ---- panel controls ----------------------------------------------------

function showLogs(open) {
  panel.open = open;
  $('logs').hidden = !open;
  document.body.classList.toggle('logs-open', open);
  $('side').classList.remove('open');
  $('toggleLogs').setAttribute('aria-pressed', open ? 'true' : 'false');
  if (panel.sysTimer) clearInterval(panel.sysTimer);
  panel.sysTimer = 0;
  if (open) {
    pollSys();
    panel.sysTimer = setInterval(pollSys, 2000);
    $('lbody').scrollTop = $('lbody').scrollHeight;
  }
  localSet('kelm-logs', open ? '1' : '0');
  scroll();
}

function setFollow(on) {
  panel.auto = on;
  $('lauto').checked = on;
  if (on) $('lbody').scrollTop = $('lbody').scrollHeight;
}

function download() {
  var text = panel.events.map(function (r) { return JSON.stringify(r) + '\n'; }).join('');
  var url = URL.createObjectURL(new Blob([text], { type: 'application/x-ndjson' }));
  var a = document.createElement('a');
  a.href = url;
  a.download = 'kelmharness-log-' + new Date().toISOString().replace(/[:.]/g, '-') + '.jsonl';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
}

function wire() {
  $('toggleLogs').addEventListener('click', function () { showLogs(!panel.open); });
  $('lfilter').addEventListener('change', function () { panel.filter = $('lfilter').value; refilter(); });
  $('lauto').addEventListener('change', function () { setFollow($('lauto').checked); });
  $('lbody').addEventListener('scroll', function () {
    var b = $('lbody');
    var atEnd = b.scrollHeight - b.scrollTop - b.clientHeight < 24;
    if (atEnd !== panel.auto) { panel.auto = atEnd; $('lauto').checked = atEnd; }
  });
  $('lclear').addEventListener('click', function () {
    $('lbody').textContent = '';
    panel.events = [];
    panel.queue = [];
  });
  $('ldl').addEventListener('click', download);
  $('lbig').addEventListener('click', function () {
    var big = $('logs').classList.toggle('big');
    $('lbig').textContent = big ? 'Shrink' : 'Expand';
  });
}

// Wires the panel and starts the header clock; with a token, also the log stream and
// the panel as the user left it.
export function start() {
  wire();
  setInterval(updateStat, 250);
  if (token) {
    startEvents();
    if (localGet('kelm-logs') === '1') showLogs(true);
  }
}
