// The saved sessions: the list in the sidebar, starting a new chat, and a session's
// history drawn into the message area.
import { api } from './api.js';
import { $, span } from './dom.js';
import { add, dropBubble, mdBubble, scroll, welcome } from './messages.js';
import { closeOverlay } from './sidebar.js';
import { state } from './state.js';
import { finishTool, toolCard } from './tools.js';

export function renderHistory(messages) {
  $('msgs').textContent = '';
  dropBubble();
  state.tools = {};
  state.run = {};
  if (!Array.isArray(messages) || !messages.length) {
    welcome();
    return;
  }
  messages.forEach(function (m) {
    if (!m || typeof m !== 'object') return;
    var blocks = Array.isArray(m.content) ? m.content : null;
    if (m.role === 'user') {
      if (typeof m.content === 'string') add('msg user', m.content);
      else if (blocks) blocks.forEach(function (b) {
        if (b && b.type === 'tool_result' && state.tools[b.tool_use_id]) {
          finishTool(b.tool_use_id, !b.is_error, contentText(b.content));
        }
      });
    } else if (m.role === 'assistant') {
      if (typeof m.content === 'string') mdBubble(m.content);
      else if (blocks) blocks.forEach(function (b) {
        if (!b) return;
        if (b.type === 'text') mdBubble(String(b.text == null ? '' : b.text));
        else if (b.type === 'tool_use') toolCard(b.id, b.name, b.input);
      });
    }
  });
  scroll(true);
}

function contentText(c) {
  if (typeof c === 'string') return c;
  if (Array.isArray(c)) {
    return c.map(function (x) { return x && typeof x.text === 'string' ? x.text : ''; }).join('');
  }
  return c == null ? '' : JSON.stringify(c);
}

export function renderSessions(list) {
  var box = $('sessions');
  box.textContent = '';
  (Array.isArray(list) ? list : []).forEach(function (s) {
    var row = document.createElement('div');
    row.className = 'sess' + (s.current ? ' cur' : '');
    row.title = String(s.id);
    row.appendChild(span('pv', s.preview ? String(s.preview) : '(empty)'));
    if (!s.current) {
      var x = document.createElement('button');
      x.type = 'button';
      x.className = 'x';
      x.title = 'Delete';
      x.textContent = '\u2715';
      x.addEventListener('click', function (ev) {
        ev.stopPropagation();
        if (!confirm('Delete this session?')) return;
        api('/api/session', { 'delete': s.id }).then(function (r) { renderSessions(r.sessions); },
          function (e) { alert(e.message); });
      });
      row.appendChild(x);
      row.addEventListener('click', function () {
        if (state.busy) return;
        api('/api/session', { id: s.id }).then(function (r) {
          renderHistory(r.messages);
          renderSessions(r.sessions);
          closeOverlay();
        }, function (e) { alert(e.message); });
      });
    }
    box.appendChild(row);
  });
}

export function newChat() {
  if (state.busy) return;
  api('/api/session', { 'new': true }).then(function (r) {
    renderHistory(r.messages);
    renderSessions(r.sessions);
    $('meta').textContent = '';
    closeOverlay();
  }, function (e) { alert(e.message); });
}
