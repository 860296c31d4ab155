// Markdown for the chat replies, and the one HTML escaper the page uses for every
// other text. All source text is escaped before any markup is added, so nothing the
// model writes can become live HTML. Every scanner here runs in time linear in its
// input: replies are rendered again while they stream, and a hostile reply must not
// be able to stall the page.

var ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
export function esc(value) {
  return String(value).replace(/[&<>"']/g, function (c) { return ESC[c]; });
}

// Deeper nesting than this is shown as plain paragraphs: each level copies the
// rest of its block, so unbounded nesting would be quadratic and could exhaust
// the stack.
var MAX_DEPTH = 24;

function isSpace(c) { return c === ' ' || c === '\t' || c === '\n' || c === '\r' || c === '\f' || c === '\v'; }
function isBlank(line) { return line.trim() === ''; }
function indentOf(line) {
  var i = 0;
  while (i < line.length && (line[i] === ' ' || line[i] === '\t')) i++;
  return i;
}
function upTo3Spaces(line) {
  var i = 0;
  while (i < 3 && line[i] === ' ') i++;
  return i;
}

// ---- block rules -------------------------------------------------------

function fenceOpen(line) {
  var i = indentOf(line), ch = line[i];
  if (ch !== '`' && ch !== '~') return null;
  var j = i;
  while (line[j] === ch) j++;
  if (j - i < 3) return null;
  var rest = line.slice(j);
  if (rest.indexOf('`') !== -1) return null;
  var words = rest.trim().split(/[ \t]+/);
  return { indent: i, ch: ch, len: j - i, lang: words[0] || '' };
}

function fenceCloses(line, open) {
  var t = line.trim();
  if (t.length < open.len) return false;
  for (var i = 0; i < t.length; i++) if (t[i] !== open.ch) return false;
  return true;
}

function heading(line) {
  var i = upTo3Spaces(line), j = i;
  while (line[j] === '#' && j - i < 7) j++;
  var level = j - i;
  if (level < 1 || level > 6 || !isSpace(line[j] || '')) return null;
  var text = line.slice(j).trim();
  // A closing run of "#" goes only when white space stands before it.
  var k = text.length;
  while (k > 0 && text[k - 1] === '#') k--;
  if (k < text.length && (k === 0 || isSpace(text[k - 1]))) text = text.slice(0, k).trim();
  return { level: level, text: text };
}

function isRule(line) {
  var i = upTo3Spaces(line), ch = line[i], count = 0;
  if (ch !== '-' && ch !== '*' && ch !== '_') return false;
  for (; i < line.length; i++) {
    if (line[i] === ch) count++;
    else if (!isSpace(line[i])) return false;
  }
  return count >= 3;
}

function isQuote(line) { return line[upTo3Spaces(line)] === '>'; }
function stripQuote(line) {
  var i = upTo3Spaces(line) + 1;
  if (line[i] === ' ') i++;
  return line.slice(i);
}

function listItem(line) {
  var i = indentOf(line), j = i, ordered = false, num = '';
  var c = line[i];
  if (c === '-' || c === '*' || c === '+') {
    j = i + 1;
  } else {
    while (j < line.length && j - i < 10 && line[j] >= '0' && line[j] <= '9') j++;
    if (j === i || j - i > 9 || (line[j] !== '.' && line[j] !== ')')) return null;
    ordered = true;
    num = line.slice(i, j);
    j++;
  }
  if (!isSpace(line[j] || '')) return null;
  var k = j;
  while (k < line.length && isSpace(line[k])) k++;
  return { indent: i, ordered: ordered, num: num, text: line.slice(k) };
}

function splitRow(row) {
  var s = row.trim();
  if (s[0] === '|') s = s.slice(1);
  if (s.length && s[s.length - 1] === '|' && s[s.length - 2] !== '\\') s = s.slice(0, -1);
  var cells = [], cur = '';
  for (var i = 0; i < s.length; i++) {
    if (s[i] === '|' && s[i - 1] !== '\\') {
      cells.push(cur);
      cur = '';
    } else {
      cur += s[i];
    }
  }
  cells.push(cur);
  return cells.map(function (c) { return c.trim().split('\\|').join('|'); });
}

function separatorAligns(line) {
  if (line.indexOf('-') === -1) return null;
  var cells = splitRow(line), aligns = [];
  for (var i = 0; i < cells.length; i++) {
    var c = cells[i];
    if (!/^:?-+:?$/.test(c)) return null;
    var l = c[0] === ':', r = c[c.length - 1] === ':' && c.length > 1;
    aligns.push(l && r ? 'center' : r ? 'right' : l ? 'left' : '');
  }
  return aligns;
}

function tableAt(lines, i) {
  if (i + 1 >= lines.length || lines[i].indexOf('|') === -1) return null;
  var aligns = separatorAligns(lines[i + 1]);
  if (!aligns) return null;
  var head = splitRow(lines[i]);
  return head.length === aligns.length ? { head: head, aligns: aligns } : null;
}

function startsBlock(lines, i) {
  var line = lines[i];
  return !!(fenceOpen(line) || heading(line) || isRule(line) || isQuote(line) ||
            listItem(line) || tableAt(lines, i));
}

// ---- block renderers ---------------------------------------------------

function codeBlock(lang, body) {
  var label = /^[A-Za-z0-9_+#.\-]{1,20}$/.test(lang) ? lang : 'text';
  return '<div class="code"><div class="ch"><span class="lang">' + esc(label) +
    '</span><button class="copy" type="button">Copy</button></div><pre><code>' +
    esc(body) + '</code></pre></div>';
}

function renderFence(lines, i, open) {
  var body = [];
  i++;
  for (; i < lines.length; i++) {
    if (fenceCloses(lines[i], open)) { i++; break; }
    var strip = Math.min(open.indent, indentOf(lines[i]));
    body.push(lines[i].slice(strip));
  }
  return { html: codeBlock(open.lang, body.join('\n')), next: i };
}

function renderQuote(lines, i, depth) {
  var inner = [stripQuote(lines[i])];
  for (i++; i < lines.length && !isBlank(lines[i]); i++) {
    if (isQuote(lines[i])) inner.push(stripQuote(lines[i]));
    else if (!startsBlock(lines, i)) inner.push(lines[i]);
    else break;
  }
  return { html: '<blockquote>' + blocks(inner, depth + 1) + '</blockquote>', next: i };
}

function cell(tag, text, align) {
  var style = align ? ' style="text-align:' + align + '"' : '';
  return '<' + tag + style + '>' + inline(text) + '</' + tag + '>';
}

function tableRow(tag, cells, aligns) {
  var out = '<tr>';
  for (var c = 0; c < aligns.length; c++) out += cell(tag, cells[c] || '', aligns[c]);
  return out + '</tr>';
}

function renderTable(lines, i, table) {
  var html = '<div class="tbl"><table><thead>' + tableRow('th', table.head, table.aligns) +
    '</thead><tbody>';
  for (i += 2; i < lines.length; i++) {
    var line = lines[i];
    if (isBlank(line) || line.indexOf('|') === -1 || fenceOpen(line)) break;
    html += tableRow('td', splitRow(line), table.aligns);
  }
  return { html: html + '</tbody></table></div>', next: i };
}

function nextNonBlank(lines, i) {
  while (i < lines.length && isBlank(lines[i])) i++;
  return i;
}

function collectItem(lines, i, indent, first) {
  var body = [first];
  while (i < lines.length) {
    var line = lines[i];
    if (isBlank(line)) {
      var k = nextNonBlank(lines, i);
      if (k < lines.length && indentOf(lines[k]) >= indent + 2) {
        for (; i < k; i++) body.push('');
        continue;
      }
      break;
    }
    if (indentOf(line) >= indent + 2) {
      body.push(line.slice(indent + 2));
    } else if (listItem(line) || fenceOpen(line) || heading(line) || isRule(line) || isQuote(line)) {
      break;
    } else if (body[body.length - 1] !== '') {
      body.push(line.trim());
    } else {
      break;
    }
    i++;
  }
  return { body: body, next: i };
}

function renderItem(body, depth) {
  var text = body[0];
  var task = /^\[([ xX])\][ \t]/.exec(text), box = '';
  if (task) {
    box = '<input type="checkbox" disabled' + (task[1] === ' ' ? '' : ' checked') + '> ';
    text = text.slice(task[0].length).replace(/^[ \t]+/, '');
  }
  var html = blocks([text].concat(body.slice(1)), depth + 1);
  if (html.slice(0, 3) === '<p>') {
    var end = html.indexOf('</p>');
    html = html.slice(3, end) + html.slice(end + 4);
  }
  return (task ? '<li class="task">' : '<li>') + box + html + '</li>';
}

function renderList(lines, i, depth) {
  var first = listItem(lines[i]);
  var indent = first.indent, ordered = first.ordered;
  var start = ordered ? parseInt(first.num, 10) : 1;
  var sibling = function (k) {
    var it = k < lines.length ? listItem(lines[k]) : null;
    return it && it.ordered === ordered && (it.indent === indent || it.indent === indent + 1) ? it : null;
  };
  var items = '';
  while (i < lines.length) {
    var it = sibling(i);
    if (!it) {
      var k = isBlank(lines[i]) ? nextNonBlank(lines, i) : i;
      if (k !== i && sibling(k)) { i = k; continue; }
      break;
    }
    var got = collectItem(lines, i + 1, indent, it.text);
    items += renderItem(got.body, depth);
    i = got.next;
  }
  var tag = ordered ? 'ol' : 'ul';
  var open = ordered && start !== 1 ? '<ol start="' + start + '">' : '<' + tag + '>';
  return { html: open + items + '</' + tag + '>', next: i };
}

function renderParagraph(lines, i, flat) {
  var text = [lines[i]];
  for (i++; i < lines.length && !isBlank(lines[i]) && (flat || !startsBlock(lines, i)); i++) text.push(lines[i]);
  return { html: '<p>' + inline(text.join('\n')).split('\n').join('<br>') + '</p>', next: i };
}

function renderBlock(lines, i, depth) {
  var line = lines[i], found;
  if ((found = fenceOpen(line))) return renderFence(lines, i, found);
  if ((found = heading(line))) {
    return { html: '<h' + found.level + '>' + inline(found.text) + '</h' + found.level + '>', next: i + 1 };
  }
  if (isRule(line)) return { html: '<hr>', next: i + 1 };
  if (depth >= MAX_DEPTH) return renderParagraph(lines, i, true);
  if (isQuote(line)) return renderQuote(lines, i, depth);
  if ((found = tableAt(lines, i))) return renderTable(lines, i, found);
  if (listItem(line)) return renderList(lines, i, depth);
  return renderParagraph(lines, i, false);
}

function blocks(lines, depth) {
  var out = '';
  for (var i = 0; i < lines.length;) {
    if (isBlank(lines[i])) { i++; continue; }
    var got = renderBlock(lines, i, depth);
    out += got.html;
    i = got.next;
  }
  return out;
}

// ---- inline ------------------------------------------------------------

// Pieces that later steps must not touch are set aside and stand in the text as
// NUL, their index, NUL (NUL itself is removed from the source first).
function Stash() { this.pieces = []; }
Stash.prototype.put = function (html) {
  this.pieces.push(html);
  return '\u0000' + (this.pieces.length - 1) + '\u0000';
};
Stash.prototype.restore = function (text) {
  var pieces = this.pieces;
  for (var round = 0; round < 6 && text.indexOf('\u0000') !== -1; round++) {
    text = text.replace(/\u0000(\d+)\u0000/g, function (m, n) { return pieces[+n]; });
  }
  return text;
};

function codeSpans(text, stash) {
  var runs = [], byLen = {};
  for (var i = 0; i < text.length;) {
    if (text[i] !== '`') { i++; continue; }
    var j = i;
    while (text[j] === '`') j++;
    var len = j - i;
    (byLen[len] = byLen[len] || []).push(runs.length);
    runs.push({ at: i, len: len });
    i = j;
  }
  if (!runs.length) return text;
  var cursor = {}, out = '', from = 0;
  for (var r = 0; r < runs.length; r++) {
    var run = runs[r];
    if (run.at < from) continue;
    var list = byLen[run.len], c = cursor[run.len] || 0;
    while (c < list.length && list[c] <= r) c++;
    cursor[run.len] = c;
    if (c >= list.length) continue;
    var close = runs[list[c]];
    var body = text.slice(run.at + run.len, close.at);
    if (body.length >= 2 && body[0] === ' ' && body[body.length - 1] === ' ') body = body.slice(1, -1);
    out += text.slice(from, run.at) + stash.put('<code>' + esc(body) + '</code>');
    from = close.at + close.len;
  }
  return out + text.slice(from);
}

function backslashes(text, stash) {
  return text.replace(/\\([\\`*_{}\[\]()#+\-.!|~>])/g, function (m, c) { return stash.put(esc(c)); });
}

function safeAddress(addr) {
  var a = addr.toLowerCase();
  if (a.slice(0, 7) === 'http://' || a.slice(0, 8) === 'https://' || a.slice(0, 7) === 'mailto:') return true;
  if (a[0] === '#') return true;
  // "//host" and "/\host" leave the site although they look relative.
  return a[0] === '/' && a[1] !== '/' && a[1] !== '\\';
}

function anchor(addr, html) {
  return '<a href="' + addr + '" target="_blank" rel="noopener noreferrer nofollow">' + html + '</a>';
}

// Reads "(address "title")" starting at the "(" at p; gives the address and the
// index after ")" or null.
function linkTarget(text, p) {
  var q = p + 1, n = text.length;
  while (q < n && isSpace(text[q])) q++;
  var start = q;
  while (q < n) {
    var c = text[q];
    if (isSpace(c) || c === ')' || c === '\u0000') break;
    if (c === '(') {
      var k = q + 1;
      while (k < n && !isSpace(text[k]) && text[k] !== '(' && text[k] !== ')') k++;
      if (text[k] !== ')') return null;
      q = k + 1;
      continue;
    }
    q++;
  }
  if (q === start || text[q] === '\u0000') return null;
  var addr = text.slice(start, q);
  var afterSpace = q;
  while (q < n && isSpace(text[q])) q++;
  if (q > afterSpace && text.substr(q, 6) === '&quot;') {
    var endTitle = text.indexOf('&quot;', q + 6);
    if (endTitle !== -1) {
      var r = endTitle + 6;
      while (r < n && isSpace(text[r])) r++;
      if (text[r] === ')') return { addr: addr, end: r + 1 };
    }
  }
  return text[q] === ')' ? { addr: addr, end: q + 1 } : null;
}

function bracketLinks(text, stash) {
  var n = text.length, nextClose = new Array(n + 1), memo = {};
  nextClose[n] = -1;
  for (var k = n - 1; k >= 0; k--) nextClose[k] = text[k] === ']' ? k : nextClose[k + 1];
  var out = '', from = 0;
  for (var i = 0; i < n; i++) {
    if (text[i] !== '[') continue;
    var j = nextClose[i + 1];
    if (j < 0) break;
    if (text[j + 1] !== '(') continue;
    if (!(j in memo)) memo[j] = linkTarget(text, j + 1);
    var target = memo[j];
    if (!target) continue;
    var image = i > from && text[i - 1] === '!';
    var label = text.slice(i + 1, j), start = image ? i - 1 : i, html;
    if (image) {
      html = safeAddress(target.addr) ? anchor(target.addr, '\uD83D\uDDBC ' + (label || target.addr)) : label;
    } else if (safeAddress(target.addr)) {
      html = anchor(target.addr, emph(label));
    } else {
      continue;
    }
    out += text.slice(from, start) + stash.put(html);
    from = i = target.end;
    i--;
  }
  return out + text.slice(from);
}

function isWebScheme(text, i) {
  var s = text.substr(i, 8).toLowerCase();
  return s.slice(0, 7) === 'http://' ? 7 : s === 'https://' ? 8 : 0;
}

function angleLinks(text, stash) {
  var out = '', from = 0, i = 0;
  while ((i = text.indexOf('&lt;', i)) !== -1) {
    var s = i + 4, scheme = isWebScheme(text, s);
    if (!scheme) { i = s; continue; }
    var k = s + scheme;
    while (k < text.length && !isSpace(text[k]) && text[k] !== '\u0000' &&
           text.substr(k, 4) !== '&lt;' && text.substr(k, 4) !== '&gt;') k++;
    if (text.substr(k, 4) !== '&gt;' || k === s + scheme) { i = k; continue; }
    var addr = text.slice(s, k);
    out += text.slice(from, i) + stash.put(anchor(addr, addr));
    from = i = k + 4;
  }
  return out + text.slice(from);
}

function bareLinks(text, stash) {
  var out = '', from = 0, i = 0, lower = text.toLowerCase();
  while ((i = lower.indexOf('http', i)) !== -1) {
    var scheme = isWebScheme(text, i), before = text[i - 1];
    var ok = scheme && (i === 0 || isSpace(before) || before === '(' ||
                        (i >= 4 && text.slice(i - 4, i) === '&gt;'));
    if (!ok) { i += 4; continue; }
    var k = i + scheme;
    while (k < text.length && !isSpace(text[k]) && text[k] !== '\u0000' && text.substr(k, 4) !== '&lt;') k++;
    var end = k;
    while (end > i + scheme && '.,;:!?)]'.indexOf(text[end - 1]) !== -1) end--;
    if (end === i + scheme) { i = k; continue; }
    var addr = text.slice(i, end);
    out += text.slice(from, i) + stash.put(anchor(addr, addr));
    from = i = end;
  }
  return out + text.slice(from);
}

// ---- emphasis ----------------------------------------------------------

var WORD = /[\p{L}\p{N}_]/u;
function isWord(c) { return c !== undefined && WORD.test(c); }
function solid(c) { return c !== undefined && !isSpace(c); }

// Paired delimiters whose closing form does not depend on the opening one: the
// closers are listed once and matched in order, so a text full of openers without
// closers stays linear.
function pairs(text, delim, open, close, outsideWord) {
  var d = delim.length, closers = [];
  for (var j = text.indexOf(delim); j !== -1; j = text.indexOf(delim, j + 1)) {
    if (solid(text[j - 1]) && !(outsideWord && isWord(text[j + d]))) closers.push(j);
  }
  if (!closers.length) return text;
  var out = '', from = 0, c = 0;
  for (var i = text.indexOf(delim); i !== -1; i = text.indexOf(delim, i + 1)) {
    if (i < from || !solid(text[i + d]) || (outsideWord && isWord(text[i - 1]))) continue;
    while (c < closers.length && closers[c] < i + d + 1) c++;
    if (c >= closers.length) break;
    var j = closers[c];
    out += text.slice(from, i) + open + text.slice(i + d, j) + close;
    from = j + d;
    i = from - 1;
  }
  return out + text.slice(from);
}

// Single delimiters: the content holds neither the delimiter nor a line feed, so
// the only possible closer is the next delimiter.
function singles(text, ch, outsideWord) {
  var out = '', from = 0, i = text.indexOf(ch);
  while (i !== -1) {
    var j = text.indexOf(ch, i + 1);
    if (j === -1) break;
    var body = text.slice(i + 1, j);
    var ok = i >= from && body.length && solid(body[0]) && solid(body[body.length - 1]) &&
             body.indexOf('\n') === -1 &&
             !(outsideWord && (isWord(text[i - 1]) || isWord(text[j + 1])));
    if (ok) {
      out += text.slice(from, i) + '<em>' + body + '</em>';
      from = j + 1;
      i = text.indexOf(ch, from);
    } else {
      i = j;
    }
  }
  return out + text.slice(from);
}

function emph(text) {
  text = pairs(text, '***', '<strong><em>', '</em></strong>', false);
  text = pairs(text, '**', '<strong>', '</strong>', false);
  text = pairs(text, '__', '<strong>', '</strong>', true);
  text = pairs(text, '~~', '<del>', '</del>', false);
  text = singles(text, '*', false);
  return singles(text, '_', true);
}

function inline(source) {
  var stash = new Stash();
  var text = String(source).split('\u0000').join('');
  text = codeSpans(text, stash);
  text = backslashes(text, stash);
  text = esc(text);
  text = bracketLinks(text, stash);
  text = angleLinks(text, stash);
  text = bareLinks(text, stash);
  return stash.restore(emph(text));
}

export function md(source) {
  var text = String(source == null ? '' : source).replace(/\r\n?/g, '\n');
  return blocks(text.split('\n'), 0);
}
