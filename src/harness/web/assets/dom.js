// The small helpers every part of the page uses.

export function $(id) { return document.getElementById(id); }

// A <span> with a class and, when given, a text.
export function span(cls, text) {
  var s = document.createElement('span');
  s.className = cls;
  if (text !== undefined) s.textContent = text;
  return s;
}

// A count with its noun: "1 token", "2 tokens". The number is shown as given (already
// formatted, for example), and only exactly one takes the singular.
export function counted(n, shown, one, many) {
  return shown + ' ' + (Number(n) === 1 ? one : many);
}
