// The two small element helpers every part of the page uses.

export function $(id) { return document.getElementById(id); }

// A <span> with a class and, when given, a text.
export function span(cls, text) {
  var s = document.createElement('span');
  s.className = cls;
  if (text !== undefined) s.textContent = text;
  return s;
}
