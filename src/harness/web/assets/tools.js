// The tool cards of the chat: one per call, with its input, its live output while it
// runs, and its result.
import { $, span } from './dom.js';
import { scroll } from './messages.js';
import { state } from './state.js';

function argText(input) {
  if (input === undefined || input === null) return '';
  if (typeof input === 'object') {
    var keys = ['path', 'command', 'pattern', 'description'];
    for (var i = 0; i < keys.length; i++) {
      var v = input[keys[i]];
      if (v !== undefined && v !== null && v !== '') return typeof v === 'string' ? v : JSON.stringify(v);
    }
  }
  return JSON.stringify(input);
}

export function toolCard(id, name, input) {
  var card = document.createElement('details');
  card.className = 'tool';
  var sum = document.createElement('summary');
  var st = span('st run', '\u25CF');
  var el = span('el', '');
  sum.appendChild(st);
  sum.appendChild(span('nm', String(name || '')));
  sum.appendChild(span('arg', argText(input)));
  sum.appendChild(el);
  var inp = document.createElement('pre');
  inp.className = 'in';
  inp.textContent = input === undefined ? '' : JSON.stringify(input, null, 2);
  var out = document.createElement('pre');
  out.className = 'out';
  out.hidden = true;
  card.appendChild(sum);
  card.appendChild(inp);
  card.appendChild(out);
  $('msgs').appendChild(card);
  var rec = { card: card, st: st, el: el, out: out, text: '', opened: false, done: false };
  if (id !== undefined && id !== null && id !== '') {
    state.tools[id] = rec;
    if (state.pendingOut[id] !== undefined) {
      var waiting = state.pendingOut[id];
      delete state.pendingOut[id];
      appendOut(id, waiting);
    }
  }
  scroll();
  return rec;
}

var OUT_LIMIT = 100000;
// Live output comes over the log stream, the final result over the chat stream; a
// record that arrives after the result (or is replayed later) is already in it.
export function appendOut(id, text) {
  var rec = state.tools[id];
  if (!rec || rec.done) return;
  rec.out.hidden = false;
  if (!rec.opened) {
    rec.opened = true;
    rec.card.open = true;
  }
  rec.text += String(text);
  if (rec.text.length > OUT_LIMIT) rec.text = '\u2026' + rec.text.slice(rec.text.length - OUT_LIMIT);
  rec.out.textContent = rec.text;
  rec.out.scrollTop = rec.out.scrollHeight;
  scroll();
}

export function finishTool(id, ok, out) {
  var rec = state.tools[id];
  if (!rec) return;
  rec.done = true;
  delete state.pendingOut[id];
  rec.st.textContent = ok ? '\u2713' : '\u2715';
  rec.st.className = 'st ' + (ok ? 'ok' : 'bad');
  var text = out === undefined || out === null ? '' : String(out);
  rec.text = text;
  rec.out.textContent = text;
  rec.out.hidden = !text;
  if (ok && rec.opened) rec.card.open = false;
  delete state.run[id];
  rec.el.textContent = '';
}
