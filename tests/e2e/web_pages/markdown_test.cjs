// The Markdown renderer: what each construct becomes, that nothing in a reply can
// become live markup, and that hostile inputs render in linear time.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { assets, npmRequire } = require('./support.cjs');

const { md, esc } = require(path.join(assets, 'markdown.js'));
const { JSDOM } = npmRequire('jsdom');

const A = (href, text) => `<a href="${href}" target="_blank" rel="noopener noreferrer nofollow">${text}</a>`;
const CODE = (lang, body) => `<div class="code"><div class="ch"><span class="lang">${lang}</span>` +
  `<button class="copy" type="button">Copy</button></div><pre><code>${body}</code></pre></div>`;

const blocks = [
  ['heading levels', '# a\n###### b', '<h1>a</h1><h6>b</h6>'],
  ['heading closing hashes dropped', '## title ##  ', '<h2>title</h2>'],
  ['hashes without space stay text', '#tag', '<p>#tag</p>'],
  ['seven hashes are no heading', '####### x', '<p>####### x</p>'],
  ['paragraph line breaks', 'a\nb\n\nc', '<p>a<br>b</p><p>c</p>'],
  ['CR LF and lone CR', 'a\r\nb\rc', '<p>a<br>b<br>c</p>'],
  ['rules', '---\n* * *\n___', '<hr><hr><hr>'],
  ['two dashes are text', '--', '<p>--</p>'],
  ['block quote with lazy line', '> a\nb', '<blockquote><p>a<br>b</p></blockquote>'],
  ['nested quote', '> > a', '<blockquote><blockquote><p>a</p></blockquote></blockquote>'],
  ['fence with language', '```js\nx < 1\n```', CODE('js', 'x &lt; 1')],
  ['tilde fence', '~~~\na\n~~~', CODE('text', 'a')],
  ['long language word', '```' + 'a'.repeat(21) + '\nx\n```', CODE('text', 'x')],
  ['odd language character', '```c$\nx\n```', CODE('text', 'x')],
  ['four backticks not closed by three', '````\na\n```\nb\n````', CODE('text', 'a\n```\nb')],
  ['unclosed fence runs to the end', '```\na\n\nb', CODE('text', 'a\n\nb')],
  ['fence indentation removed from body', '  ```\n    a\n b\n  ```', CODE('text', '  a\nb')],
  ['fence line holding a backtick is text', '``` a`b', '<p>``` a`b</p>'],
  ['table with alignment', '| a | b | c | d |\n|:-|-:|:-:|-|\n|1|2|3|4|',
    '<div class="tbl"><table><thead><tr><th style="text-align:left">a</th><th style="text-align:right">b</th>' +
    '<th style="text-align:center">c</th><th>d</th></tr></thead><tbody><tr><td style="text-align:left">1</td>' +
    '<td style="text-align:right">2</td><td style="text-align:center">3</td><td>4</td></tr></tbody></table></div>'],
  ['short row padded, long row cut, escaped pipe', 'a|b\n-|-\nx|\n1|2|3\np \\| q|r',
    '<div class="tbl"><table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>x</td><td></td></tr>' +
    '<tr><td>1</td><td>2</td></tr><tr><td>p | q</td><td>r</td></tr></tbody></table></div>'],
  ['header and separator cell counts differ', 'a|b\n-|-|-', '<p>a|b<br>-|-|-</p>'],
  ['bullet markers mix in one list', '- a\n* b\n+ c', '<ul><li>a</li><li>b</li><li>c</li></ul>'],
  ['bullet list same marker kind ends at numbered item', '- a\n1. b', '<ul><li>a</li></ul><ol><li>b</li></ol>'],
  ['numbered with parenthesis', '1) a\n2) b', '<ol><li>a</li><li>b</li></ol>'],
  ['start number', '3. a\n4. b', '<ol start="3"><li>a</li><li>b</li></ol>'],
  ['nested list', '- a\n  - b\n- c', '<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>'],
  ['blank line between items', '- a\n\n- b', '<ul><li>a</li><li>b</li></ul>'],
  ['blank line then indented paragraph', '- a\n\n  more', '<ul><li>a<p>more</p></li></ul>'],
  ['continuation line', '- a\nb', '<ul><li>a<br>b</li></ul>'],
  ['task items', '- [ ] todo\n- [x] done',
    '<ul><li class="task"><input type="checkbox" disabled> todo</li>' +
    '<li class="task"><input type="checkbox" disabled checked> done</li></ul>'],
  ['code block inside an item', '- a\n  ```\n  x\n  ```', '<ul><li>a' + CODE('text', 'x') + '</li></ul>'],
];

test('blocks', async (t) => {
  for (const [name, source, want] of blocks) {
    await t.test(name, () => assert.equal(md(source), want));
  }
});

const inline = [
  ['bold italic strike', '***a*** **b** __c__ ~~d~~ *e* _f_',
    '<strong><em>a</em></strong> <strong>b</strong> <strong>c</strong> <del>d</del> <em>e</em> <em>f</em>'],
  ['snake case untouched', 'snake_case_words and __init__x', 'snake_case_words and __init__x'],
  ['emphasis needs solid edges', 'x * a * and ** b **', 'x * a * and ** b **'],
  ['bold across lines', '**a\nb**', '<strong>a<br>b</strong>'],
  ['italic not across lines', '*a\nb*', '*a<br>b*'],
  ['code span keeps markup characters', '`**x** <b>`', '<code>**x** &lt;b&gt;</code>'],
  ['code span of two backticks holding one', '`` a`b ``', '<code>a`b</code>'],
  ['unmatched backticks stay', '``a`', '``a`'],
  ['backslash escapes', '\\*a\\* \\_b\\_ \\[c\\]', '*a* _b_ [c]'],
  ['link with title', '[t](https://x.org/a_(b) "T")', A('https://x.org/a_(b)', 't')],
  ['link text emphasis', '[**b**](http://x)', A('http://x', '<strong>b</strong>')],
  ['link text code span', '[`c`](http://x)', A('http://x', '<code>c</code>')],
  ['site-relative and fragment links', '[r](/p) [f](#s)', A('/p', 'r') + ' ' + A('#s', 'f')],
  ['mailto', '[m](MAILTO:a@b.c)', A('MAILTO:a@b.c', 'm')],
  ['space inside parentheses', '[t]( http://x )', A('http://x', 't')],
  ['image becomes link', '![pic](https://x/p.png)', A('https://x/p.png', '\u{1F5BC} pic')],
  ['image without alt shows address', '![](/p.png)', A('/p.png', '\u{1F5BC} /p.png')],
  ['unsafe image leaves alt text', '![alt](javascript:x)', 'alt'],
  ['angle address', '<https://a.b/c?d=1&e=2>', A('https://a.b/c?d=1&amp;e=2', 'https://a.b/c?d=1&amp;e=2')],
  ['angle non-web address stays', '<ftp://a>', '&lt;ftp://a&gt;'],
  ['bare address and full stop', 'see https://a.b/c.', 'see ' + A('https://a.b/c', 'https://a.b/c') + '.'],
  ['bare address in parentheses', '(http://a.b)', '(' + A('http://a.b', 'http://a.b') + ')'],
  ['bare address inside a word', 'xhttp://a.b', 'xhttp://a.b'],
  ['bare address stops at a code span', 'http://a.b`c`', A('http://a.b', 'http://a.b') + '<code>c</code>'],
  ['NUL characters removed', 'a\u0000b', 'ab'],
  ['placeholder look-alike text', '\u00000\u0000', '0'],
];

test('inline', async (t) => {
  for (const [name, source, want] of inline) {
    await t.test(name, () => assert.equal(md(source), '<p>' + want + '</p>'));
  }
});

test('esc replaces the five markup characters', () => {
  assert.equal(esc(`<a href="x" title='y'>&</a>`), '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;');
  assert.equal(esc(12), '12');
  assert.equal(esc(null), 'null');
});

// Each source is rendered and parsed by a real HTML parser; what comes out must hold
// no script or style element, no event attribute and no link that leaves the page
// for anything but http, https or mailto.
const hostile = [
  ['script tag', '<script>alert(1)</script>'],
  ['script in code block', '```\n<script>alert(1)</script>\n```'],
  ['script in table cell', 'a|b\n-|-\n<script>x</script>|<img src=x onerror=alert(1)>'],
  ['script in link text', '[<script>alert(1)</script>](http://x)'],
  ['style tag', '<style>body{display:none}</style>'],
  ['event attribute', '<img src=x onerror=alert(1)> <div onclick="x">'],
  ['javascript link', '[x](javascript:alert(1))'],
  ['javascript link mixed case', '[x](JaVaScRiPt:alert(1))'],
  ['javascript image', '![x](javascript:alert(1))'],
  ['data link', '[x](data:text/html;base64,PHNjcmlwdD4=)'],
  ['vbscript link', '[x](vbscript:msgbox)'],
  ['protocol-relative link', '[x](//evil.example/)'],
  ['backslash-relative link', '[x](/\\evil.example/)'],
  ['angle javascript', '<javascript:alert(1)>'],
  ['quote breaking the href', '[x](http://a"onmouseover="alert(1))'],
  ['single quote breaking', "[x](http://a'onmouseover='alert(1))"],
  ['quote in bare address', 'http://a"onmouseover="alert(1)'],
  ['quote in angle address', '<http://a"onmouseover="alert(1)>'],
  ['entity-encoded scheme', '[x](&#106;avascript:alert(1))'],
  ['entity-encoded tag', '&lt;script&gt;alert(1)&lt;/script&gt;'],
  ['heading with markup', '# <iframe src=x>'],
  ['code language breaking out', '```"><script>x</script>\ny\n```'],
  ['code span with markup', '`<svg onload=alert(1)>`'],
  ['nested placeholder forgery', '[`\u00000\u0000`](http://x) \u00001\u0000'],
  ['task text markup', '- [x] <b onclick=x>y</b>'],
  ['quote markup', '> <img src=x onerror=y>'],
];

function parse(html) {
  return new JSDOM('<!doctype html><body>' + html + '</body>').window.document;
}

test('hostile sources stay inert', async (t) => {
  for (const [name, source] of hostile) {
    await t.test(name, () => {
      const doc = parse(md(source));
      assert.equal(doc.querySelectorAll('script, style, iframe, img, svg, object, embed').length, 0);
      for (const el of doc.body.querySelectorAll('*')) {
        for (const attr of el.attributes) {
          assert.ok(!/^on/i.test(attr.name), `event attribute ${attr.name} on <${el.localName}>`);
        }
        if (el.localName === 'a') {
          const href = el.getAttribute('href');
          assert.match(href, /^(https?:\/\/|mailto:|\/(?![\/\\])|#)/i, `unsafe href ${href}`);
          assert.equal(el.getAttribute('rel'), 'noopener noreferrer nofollow');
        }
        if (el.localName === 'input') assert.equal(el.getAttribute('type'), 'checkbox');
      }
    });
  }
});

test('a script tag is shown as visible text', () => {
  const doc = parse(md('x <script>alert(1)</script>'));
  assert.equal(doc.body.textContent, 'x <script>alert(1)</script>');
});

// Long runs of the characters the scanners look for. The bound only catches
// catastrophic backtracking; speed is measured by the benchmark.
const N = 100000;
const adversarial = [
  ['asterisks', '*'.repeat(N)],
  ['asterisk words', '*a '.repeat(N / 3)],
  ['double asterisk openers', '**a '.repeat(N / 4)],
  ['underscores', '_'.repeat(N)],
  ['underscore words', '_a '.repeat(N / 3)],
  ['tildes', '~~a '.repeat(N / 4)],
  ['open brackets', '['.repeat(N)],
  ['link openers', '[a](x '.repeat(N / 6)],
  ['image openers', '![a](http://'.repeat(N / 12)],
  ['parentheses after a link', '[a](' + '('.repeat(N)],
  ['backticks', '`'.repeat(N)],
  ['backtick runs of growing length', Array.from({ length: 440 }, (_, i) => '`'.repeat(i + 1) + 'x').join('')],
  ['angle openers', '<http://a '.repeat(N / 10)],
  ['bare address starts', 'http://'.repeat(N / 7)],
  ['backslashes', '\\*'.repeat(N / 2)],
  ['nested lists by indentation', Array.from({ length: 300 }, (_, i) => ' '.repeat(2 * i) + '- x').join('\n')],
  ['nested lists on one line', '* - '.repeat(N / 4)],
  ['nested quotes', '> '.repeat(N / 2)],
  ['pipes', '|'.repeat(N / 2) + '\n' + '-|'.repeat(N / 4)],
  ['fence and spaces', '```' + ' '.repeat(N) + '`'],
  ['heading of hashes', '# ' + 'a '.repeat(N / 2) + '#'],
  ['spaces between words', 'a' + ' '.repeat(N) + 'b'],
];

test('adversarial inputs of 100 KB render without backtracking', async (t) => {
  for (const [name, source] of adversarial) {
    await t.test(name, () => {
      const started = process.hrtime.bigint();
      const html = md(source);
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      assert.ok(typeof html === 'string' && html.length > 0);
      assert.equal(parse(html).querySelectorAll('script').length, 0);
      assert.ok(ms < 5000, `${name} took ${ms.toFixed(0)} ms`);
    });
  }
});

test('deep nesting is cut to paragraphs without losing text', () => {
  const html = md('> '.repeat(100) + 'end');
  const doc = parse(html);
  assert.ok(doc.querySelectorAll('blockquote').length < 100);
  assert.match(doc.body.textContent, /end$/);
});
