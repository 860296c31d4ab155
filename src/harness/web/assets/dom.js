// The small helpers every part of the page uses.

export function $(id) { return document.getElementById(id); }

// A <span> with a class and, when given, a text.
export function span(cls, text) {
  var s = document.createElement('span');
  s.className = cls;
  if (text !== undefined) s.textContent = text;
  return s;
}

// Fills `el` with a text in which `quoted` spans (a command, a rule) show as code. Text
// only: nothing in it becomes markup. An odd backquote is shown as it is.
export function textWithCode(el, text) {
  var s = String(text == null ? '' : text);
  var parts = s.split('`');
  el.textContent = '';
  if (parts.length % 2 === 0) { el.textContent = s; return el; }
  parts.forEach(function (part, i) {
    if (i % 2 === 0) {
      if (part) el.appendChild(document.createTextNode(part));
      return;
    }
    var c = document.createElement('code');
    c.textContent = part;
    el.appendChild(c);
  });
  return el;
}

// A count with its noun: "1 token", "2 tokens". The number is shown as given (already
// formatted, for example), and only exactly one takes the singular.
export function counted(n, shown, one, many) {
  return shown + ' ' + (Number(n) === 1 ? one : many);
}
