// The chat stream: sending a message (or stopping the running turn), the events of
// a turn as they arrive, and the composer with its send and stop button.
import { api, postStream } from './api.js';
import { $, counted } from './dom.js';
import { updateStat } from './logs.js';
import { add, appendText, dropWelcome, endBubble, errLine, scroll } from './messages.js';
import { permCard } from './permission.js';
import { renderSessions } from './sessions.js';
import { state } from './state.js';
import { finishTool, toolCard } from './tools.js';

function onEvent(ev) {
  switch (ev.t) {
    case 'text':
      appendText(typeof ev.d === 'string' ? ev.d : String(ev.d == null ? '' : ev.d));
      break;
    case 'tool':
      endBubble();
      toolCard(ev.id, ev.name, ev.input);
      if (ev.id !== undefined && ev.id !== null && state.tools[ev.id]) {
        state.run[ev.id] = { card: state.tools[ev.id], start: Date.now() };
      }
      break;
    case 'result':
      finishTool(ev.id, !!ev.ok, ev.out);
      break;
    case 'note':
      endBubble();
      add('note', String(ev.d == null ? '' : ev.d));
      scroll();
      break;
    case 'permission':
      endBubble();
      permCard(ev.id, ev.action, ev.resource, ev.reason);
      break;
    case 'error':
      endBubble();
      errLine(ev.d == null ? '' : ev.d);
      break;
    case 'done':
      $('meta').textContent = '\u2248 ' + counted(ev.tokens, Number(ev.tokens).toLocaleString(), 'token', 'tokens') + ' of context in use';
      break;
    default:
      break;
  }
}

export function setBusy(on) {
  state.busy = on;
  updateStat();
  var b = $('send');
  b.classList.toggle('danger', on);
  b.setAttribute('aria-label', on ? 'Stop' : 'Send');
  b.innerHTML = on
    ? '<svg viewBox="0 0 16 16" aria-hidden="true"><rect x="4" y="4" width="8" height="8" rx="2" fill="currentColor"/></svg>'
    : '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M8 13V3M3.5 7.5 8 3l4.5 4.5" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/></svg>';
}

export function growComposer() {
  var t = $('in');
  t.style.height = 'auto';
  t.style.height = Math.min(t.scrollHeight, 200) + 'px';
}

function chat(text) {
  return postStream('/api/chat', { text: text }, function (json) {
    var ev;
    try { ev = JSON.parse(json); } catch (e) { throw new Error('The chat stream sent a block that is not JSON.'); }
    if (ev && typeof ev === 'object') onEvent(ev);
  });
}

export function send() {
  if (state.busy) {
    api('/api/stop', {}).catch(function () { /* the turn ends anyway or is already over */ });
    return;
  }
  var text = $('in').value.trim();
  if (!text) return;
  $('in').value = '';
  growComposer();
  dropWelcome();
  add('msg user', text);
  scroll(true);
  setBusy(true);
  chat(text).catch(function (e) { errLine(e && e.message ? e.message : String(e)); }).then(function () {
    setBusy(false);
    endBubble();
    return api('/api/state').then(function (s) { renderSessions(s.sessions); }, function () { /* keep the list */ });
  });
}
