// The message area: plain lines, the welcome, scrolling, and the reply bubble that
// grows while a reply streams.
import { $ } from './dom.js';
import { md } from './markdown.js';

// Follows the end of the conversation unless the reader scrolled away from it.
export function scroll(force) {
  var log = $('log');
  if (force || log.scrollHeight - log.scrollTop - log.clientHeight < 140) log.scrollTop = log.scrollHeight;
}

export function add(cls, text) {
  var el = document.createElement('div');
  el.className = cls;
  if (text !== undefined) el.textContent = text;
  $('msgs').appendChild(el);
  return el;
}

export function errLine(text) { add('err', String(text)); scroll(); }

export function dropWelcome() {
  var e = $('msgs').querySelector('.empty');
  if (e) e.remove();
}

export function welcome() {
  var box = add('empty');
  var h = document.createElement('h2');
  h.textContent = 'What should the agent do?';
  var p = document.createElement('p');
  p.textContent = 'It can read, edit, search and run commands in the workspace. Risky actions ask for your approval.';
  box.appendChild(h);
  box.appendChild(p);
}

// The reply bubble being streamed. Its Markdown is rendered at most once per
// animation frame, and a long reply that takes long to render waits as long again
// before the next render: rendering the whole reply after every piece would cost
// time growing with the square of the reply's length and starve the page. The
// last render, when the reply ends, shows the whole text.
var bubble = null;

// Replaces only the top-level blocks that changed since the last render, so the
// browser lays out the end of a growing reply instead of all of it every time.
function patchHtml(b, html) {
  var t = document.createElement('template');
  t.innerHTML = html;
  var fresh = Array.prototype.slice.call(t.content.childNodes);
  var next = fresh.map(function (n) { return n.nodeType === 1 ? n.outerHTML : n.textContent; });
  var prev = b.blocks || [], same = 0;
  while (same < prev.length && same < next.length && prev[same] === next[same]) same++;
  while (b.el.childNodes.length > same) b.el.removeChild(b.el.lastChild);
  for (var i = same; i < fresh.length; i++) b.el.appendChild(fresh[i]);
  b.blocks = next;
}

function renderBubble(b) {
  b.frame = 0;
  var started = performance.now();
  patchHtml(b, md(b.text));
  scroll();
  var now = performance.now();
  b.nextAt = now + (now - started);
}
function scheduleRender(b) {
  if (b.frame || b.timer) return;
  var wait = b.nextAt - performance.now();
  var frame = function () { b.frame = requestAnimationFrame(function () { renderBubble(b); }); };
  if (wait > 0) {
    b.timer = setTimeout(function () { b.timer = 0; frame(); }, wait);
  } else {
    frame();
  }
}
export function appendText(d) {
  if (!bubble) bubble = { el: add('msg asst'), text: '', frame: 0, timer: 0, nextAt: 0, blocks: null };
  bubble.text += d;
  scheduleRender(bubble);
}
export function endBubble() {
  if (!bubble) return;
  if (bubble.frame) cancelAnimationFrame(bubble.frame);
  if (bubble.timer) clearTimeout(bubble.timer);
  renderBubble(bubble);
  bubble = null;
}

// Forgets the streamed bubble without a last render: the area is being replaced.
export function dropBubble() { bubble = null; }

export function mdBubble(text) {
  var el = add('msg asst');
  el.innerHTML = md(text);
}
