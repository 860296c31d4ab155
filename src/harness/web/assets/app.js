// The chat application: the access token, the JSON routes, the chat stream with its
// tool and permission cards, the session list, and the settings dialog with the MCP
// server editor. Publishes KH, which the log panel script extends.
(function () {
  'use strict';

  var MD = window.KelmMarkdown;
  var esc = MD.esc;
  var $ = function (id) { return document.getElementById(id); };

  function sessionGet(key) { try { return window.sessionStorage.getItem(key); } catch (e) { return null; } }
  function sessionSet(key, v) { try { window.sessionStorage.setItem(key, v); } catch (e) { /* refused */ } }
  function sessionDrop(key) { try { window.sessionStorage.removeItem(key); } catch (e) { /* refused */ } }
  function sessionClear() { try { window.sessionStorage.clear(); } catch (e) { /* refused */ } }
  function localGet(key) { try { return window.localStorage.getItem(key); } catch (e) { return null; } }
  function localSet(key, v) { try { window.localStorage.setItem(key, v); } catch (e) { /* refused */ } }

  // A token in the address is taken into the tab and removed from the address bar,
  // so it does not stay in the history or in a shared screenshot.
  function takeTokenFromAddress() {
    var url;
    try { url = new URL(location.href); } catch (e) { return; }
    var t = url.searchParams.get('token');
    if (!t) return;
    sessionSet('kelm-token', t);
    url.searchParams.delete('token');
    try { history.replaceState(null, '', url.pathname + url.search); } catch (e) { /* no history */ }
  }

  takeTokenFromAddress();

  var state = { busy: false, tools: {}, pendingOut: {}, run: {} };
  var KH = window.KH = { $: $, state: state, token: sessionGet('kelm-token'), updateStat: null };

  function headers() {
    return { 'x-kelm-token': KH.token || '', 'content-type': 'application/json' };
  }

  function readJson(res) {
    return res.text().then(function (t) {
      try { var v = JSON.parse(t); return v && typeof v === 'object' ? v : {}; } catch (e) { return {}; }
    }, function () { return {}; });
  }

  function failureText(res, body) {
    return typeof body.error === 'string' && body.error ? body.error : 'HTTP ' + res.status;
  }

  function forgetToken() {
    sessionDrop('kelm-token');
    sessionDrop('kelm-auth');
    location.reload();
  }

  function api(path, body, method) {
    var opts = { method: method || (body === undefined ? 'GET' : 'POST'), headers: headers() };
    if (body !== undefined) opts.body = JSON.stringify(body);
    return fetch(path, opts).then(function (res) {
      return readJson(res).then(function (data) {
        if (res.status === 401 && KH.token) {
          forgetToken();
          throw new Error('Session expired');
        }
        if (!res.ok) throw new Error(failureText(res, data));
        return data;
      });
    });
  }

  // ---- message area ------------------------------------------------------

  function scroll(force) {
    var log = $('log');
    if (force || log.scrollHeight - log.scrollTop - log.clientHeight < 140) log.scrollTop = log.scrollHeight;
  }

  function add(cls, text) {
    var el = document.createElement('div');
    el.className = cls;
    if (text !== undefined) el.textContent = text;
    $('msgs').appendChild(el);
    return el;
  }

  function errLine(text) { add('err', String(text)); scroll(); }

  function dropWelcome() {
    var e = $('msgs').querySelector('.empty');
    if (e) e.remove();
  }

  function welcome() {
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
    patchHtml(b, MD.md(b.text));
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
  function appendText(d) {
    if (!bubble) bubble = { el: add('msg asst'), text: '', frame: 0, timer: 0, nextAt: 0, blocks: null };
    bubble.text += d;
    scheduleRender(bubble);
  }
  function endBubble() {
    if (!bubble) return;
    if (bubble.frame) cancelAnimationFrame(bubble.frame);
    if (bubble.timer) clearTimeout(bubble.timer);
    renderBubble(bubble);
    bubble = null;
  }

  function mdBubble(text) {
    var el = add('msg asst');
    el.innerHTML = MD.md(text);
  }

  // ---- tool cards --------------------------------------------------------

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

  function span(cls, text) {
    var s = document.createElement('span');
    s.className = cls;
    if (text !== undefined) s.textContent = text;
    return s;
  }

  function toolCard(id, name, input) {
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
  function appendOut(id, text) {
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

  function finishTool(id, ok, out) {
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

  // ---- permission cards --------------------------------------------------

  var REPLIES = [['yes', 'Allow once', 'primary', 'Allowed'], ['always', 'Always allow this', '', 'Always allowed'],
                 ['no', 'Deny', 'danger', 'Denied']];

  function permCard(id, action, resource) {
    var card = add('perm');
    var head = document.createElement('div');
    head.innerHTML = '<b>Allow ' + esc(action) + '?</b>';
    var res = document.createElement('div');
    res.className = 'res';
    res.textContent = String(resource === undefined ? '' : resource);
    var row = document.createElement('div');
    row.className = 'row';
    var buttons = REPLIES.map(function (r) {
      var b = document.createElement('button');
      b.type = 'button';
      b.textContent = r[1];
      if (r[2]) b.className = r[2];
      b.addEventListener('click', function () {
        buttons.forEach(function (x) { x.disabled = true; });
        card.classList.add('done');
        head.textContent = '';
        var strong = document.createElement('b');
        strong.textContent = r[3] + ': ' + String(action);
        head.appendChild(strong);
        api('/api/permission', { id: id, reply: r[0] }).catch(function (e) { alert(e.message); });
      });
      row.appendChild(b);
      return b;
    });
    card.appendChild(head);
    card.appendChild(res);
    card.appendChild(row);
    scroll();
  }

  // ---- chat stream -------------------------------------------------------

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
        permCard(ev.id, ev.action, ev.resource);
        break;
      case 'error':
        endBubble();
        errLine(ev.d == null ? '' : ev.d);
        break;
      case 'done':
        $('meta').textContent = '\u2248 ' + Number(ev.tokens).toLocaleString() + ' tokens of context in use';
        break;
      default:
        break;
    }
  }

  // Reads "data: {json}\n\n" blocks from a streamed body. The decoder runs in stream
  // mode so a character split between two reads arrives whole.
  function readBlocks(body, onBlock) {
    var reader = body.getReader();
    var decoder = new TextDecoder('utf-8');
    var buf = '';
    function pump() {
      return reader.read().then(function (r) {
        buf += r.done ? decoder.decode() : decoder.decode(r.value, { stream: true });
        // One read can hold thousands of blocks: walk them by index and keep only
        // the unfinished tail, instead of copying the rest after every block.
        var from = 0, cut;
        while ((cut = buf.indexOf('\n\n', from)) !== -1) {
          if (buf.startsWith('data: ', from)) onBlock(buf.slice(from + 6, cut));
          from = cut + 2;
        }
        buf = buf.slice(from);
        if (!r.done) return pump();
      });
    }
    return pump().finally(function () { try { reader.releaseLock(); } catch (e) { /* already released */ } });
  }
  KH.readBlocks = readBlocks;

  function setBusy(on) {
    state.busy = on;
    if (KH.updateStat) KH.updateStat();
    var b = $('send');
    b.classList.toggle('danger', on);
    b.setAttribute('aria-label', on ? 'Stop' : 'Send');
    b.innerHTML = on
      ? '<svg viewBox="0 0 16 16" aria-hidden="true"><rect x="4" y="4" width="8" height="8" rx="2" fill="currentColor"/></svg>'
      : '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M8 13V3M3.5 7.5 8 3l4.5 4.5" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/></svg>';
  }

  function growComposer() {
    var t = $('in');
    t.style.height = 'auto';
    t.style.height = Math.min(t.scrollHeight, 200) + 'px';
  }

  function chat(text) {
    return fetch('/api/chat', { method: 'POST', headers: headers(), body: JSON.stringify({ text: text }) })
      .then(function (res) {
        if (!res.ok) return readJson(res).then(function (b) { throw new Error(failureText(res, b)); });
        return readBlocks(res.body, function (json) {
          var ev;
          try { ev = JSON.parse(json); } catch (e) { throw new Error('The chat stream sent a block that is not JSON.'); }
          if (ev && typeof ev === 'object') onEvent(ev);
        });
      });
  }

  function send() {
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

  // ---- history and sessions ---------------------------------------------

  function renderHistory(messages) {
    $('msgs').textContent = '';
    bubble = null;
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

  function closeOverlay() { $('side').classList.remove('open'); }

  function renderSessions(list) {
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

  function newChat() {
    if (state.busy) return;
    api('/api/session', { 'new': true }).then(function (r) {
      renderHistory(r.messages);
      renderSessions(r.sessions);
      $('meta').textContent = '';
      closeOverlay();
    }, function (e) { alert(e.message); });
  }

  function showSettings(s) {
    if (!s) return;
    var text = (s.model ? String(s.model) : 'default model') + ' \u00B7 ' + String(s.provider == null ? '' : s.provider);
    if (s.stream === false) text += ' \u00B7 no stream';
    $('model').textContent = text;
  }

  function refresh() {
    return api('/api/state').then(function (s) {
      $('root').textContent = String(s.root == null ? '' : s.root);
      $('root').title = $('root').textContent;
      showSettings(s.settings);
      renderSessions(s.sessions);
      setBusy(!!s.busy);
      if (!s.busy) renderHistory(s.messages);
    }, function (e) {
      $('msgs').textContent = '';
      errLine(e.message);
    });
  }

  // ---- sidebar, copy buttons, sign-out ----------------------------------

  function overlaySide() {
    return document.body.classList.contains('logs-open') || window.matchMedia('(max-width: 760px)').matches;
  }

  function toggleSide() {
    if (overlaySide()) {
      $('side').classList.toggle('open');
      return;
    }
    var collapsed = document.body.classList.toggle('side-collapsed');
    $('menu').setAttribute('aria-expanded', collapsed ? 'false' : 'true');
    localSet('kh.side', collapsed ? '0' : '1');
  }

  function copyText(text) {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      return navigator.clipboard.writeText(text).catch(function () { fallbackCopy(text); });
    }
    fallbackCopy(text);
    return Promise.resolve();
  }
  function fallbackCopy(text) {
    var ta = document.createElement('textarea');
    ta.value = text;
    ta.setAttribute('readonly', '');
    ta.className = 'offscreen';
    document.body.appendChild(ta);
    ta.select();
    try { document.execCommand('copy'); } catch (e) { /* nothing more to try */ }
    ta.remove();
  }

  function onCopyClick(ev) {
    var b = ev.target.closest ? ev.target.closest('button.copy') : null;
    if (!b) return;
    var block = b.closest('.code');
    var code = block ? block.querySelector('code') : null;
    copyText(code ? code.textContent : '').then(function () {
      b.textContent = 'Copied';
      setTimeout(function () { b.textContent = 'Copy'; }, 1400);
    });
  }

  function logout() {
    var done = function () { sessionClear(); location.reload(); };
    if (sessionGet('kelm-auth') === 'login') api('/api/logout', {}).then(done, done);
    else done();
  }

  // ---- settings dialog ---------------------------------------------------

  function status(text, cls) {
    var s = $('cfgStatus');
    s.textContent = text || '';
    s.className = 'status' + (cls ? ' ' + cls : '');
  }

  function fillSettings(v) {
    if (!v) return;
    $('provider').value = v.provider === 'openai' ? 'openai' : 'anthropic';
    $('base_url').value = v.base_url == null ? '' : String(v.base_url);
    $('model_in').value = v.model == null ? '' : String(v.model);
    $('api_key').value = '';
    $('keyHint').textContent = v.has_key
      ? 'A key is saved (\u2026' + String(v.key_hint == null ? '' : v.key_hint) + '). Leave blank to keep it.'
      : 'No key saved. The environment variable is used if set.';
    $('ctx_budget').value = v.ctx_budget == null ? '' : Number(v.ctx_budget);
    $('max_steps').value = v.max_steps == null ? '' : Number(v.max_steps);
    $('max_tokens').value = v.max_tokens == null ? '' : Number(v.max_tokens);
    $('auto_approve').checked = !!v.auto_approve;
    $('stream').checked = v.stream !== false;
  }

  function num(id) {
    var v = $(id).value.trim();
    var n = v === '' ? 0 : Number(v);
    return isFinite(n) ? n : 0;
  }

  function settingsForm() {
    var form = {
      provider: $('provider').value,
      base_url: $('base_url').value,
      model: $('model_in').value,
      ctx_budget: num('ctx_budget'),
      max_steps: num('max_steps'),
      max_tokens: num('max_tokens'),
      auto_approve: $('auto_approve').checked,
      stream: $('stream').checked
    };
    // An empty key field keeps the saved key: the key is sent only when typed.
    if ($('api_key').value) form.api_key = $('api_key').value;
    return form;
  }

  function saveSettings() {
    status('Saving\u2026');
    api('/api/config', settingsForm()).then(function (r) {
      fillSettings(r.settings);
      showSettings(r.settings);
      if (r.saved) status('Saved and applied.', 'ok');
      else status('Applied, but could not write the file: ' + String(r.save_error), 'bad');
    }, function (e) { status(e.message, 'bad'); });
  }

  function testSettings() {
    status('Testing\u2026');
    api('/api/test', settingsForm()).then(function (r) {
      if (r.ok) status('Connected. Model replied: ' + (r.reply ? String(r.reply) : '(empty)'), 'ok');
      else status(String(r.error == null ? '' : r.error), 'bad');
    }, function (e) { status(e.message, 'bad'); });
  }

  function selectTab(name) {
    var tabs = document.querySelectorAll('#dlg .tab');
    for (var i = 0; i < tabs.length; i++) {
      var on = tabs[i].getAttribute('data-tab') === name;
      tabs[i].classList.toggle('on', on);
      tabs[i].setAttribute('aria-selected', on ? 'true' : 'false');
      $('tab-' + tabs[i].getAttribute('data-tab')).hidden = !on;
    }
    $('test').hidden = name !== 'model';
    $('save').hidden = name === 'mcp' || name === 'appearance';
  }

  function openSettings() {
    status('');
    api('/api/config').then(fillSettings, function (e) { status(e.message, 'bad'); });
    loadMcp();
    if (window.KelmTheme) window.KelmTheme.mount();
    if (!$('dlg').open) $('dlg').showModal();
  }

  // ---- MCP server editor -------------------------------------------------

  var mcp = { file: { mcpServers: {} }, status: [], unfolded: {}, type: 'stdio' };

  function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }

  function mcpParse(text) {
    var v;
    try { v = JSON.parse(text); } catch (e) { v = null; }
    if (!isObject(v)) return { mcpServers: {} };
    if (!isObject(v.mcpServers)) v.mcpServers = {};
    return v;
  }

  function lines(list) { return Array.isArray(list) ? list.map(String).join('\n') : ''; }

  function loadMcp() {
    return api('/api/mcp').then(function (r) {
      $('mcpPath').textContent = 'MCP config \u00B7 ' + String(r.path == null ? '' : r.path);
      $('mcpText').value = r.text == null ? '' : String(r.text);
      $('mcpLog').textContent = lines(r.log);
      mcp.file = mcpParse(String(r.text == null ? '' : r.text));
      mcp.status = Array.isArray(r.status) ? r.status : [];
      renderMcp();
    }, function (e) { $('mcpLog').textContent = e.message; });
  }

  function transportOf(entry) {
    if (entry && typeof entry.type === 'string' && entry.type) return entry.type;
    var url = entry && typeof entry.url === 'string' ? entry.url : '';
    if (/\/sse\/?$/.test(url)) return 'sse';
    return url ? 'http' : 'stdio';
  }

  function statusFor(name) {
    for (var i = 0; i < mcp.status.length; i++) if (mcp.status[i] && mcp.status[i].name === name) return mcp.status[i];
    return null;
  }

  function actionButton(text, cls, handler) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = cls;
    b.textContent = text;
    b.addEventListener('click', handler);
    return b;
  }

  function serverEntry(name, entry) {
    var st = statusFor(name), disabled = !!(entry && entry.disabled);
    var box = document.createElement('div');
    box.className = 'srv';
    var hd = document.createElement('div');
    hd.className = 'hd2';
    var tp = transportOf(entry);
    hd.appendChild(span('nm', name));
    hd.appendChild(span('tp', tp === 'http' ? 'streamable http' : tp));
    var stateClass = disabled ? 'disabled' : st && st.state ? String(st.state) : 'unknown';
    var text = st && st.message != null ? String(st.message) : disabled ? 'disabled' : 'not loaded';
    hd.appendChild(span('st ' + stateClass.replace(/[^a-z]/g, ''), text));
    var acts = document.createElement('div');
    acts.className = 'acts';
    acts.appendChild(actionButton(disabled ? 'Enable' : 'Disable', 'go', function () { mcpAction(name, disabled ? 'enable' : 'disable'); }));
    acts.appendChild(actionButton('Refresh tools', 'acc', function () { mcpAction(name, 'refresh'); }));
    acts.appendChild(actionButton(mcp.unfolded[name] ? 'Hide' : 'Show', '', function () { mcpAction(name, 'fold'); }));
    acts.appendChild(actionButton('Delete', 'del', function () { mcpAction(name, 'delete'); }));
    hd.appendChild(acts);
    box.appendChild(hd);
    if (mcp.unfolded[name]) {
      var tools = st && Array.isArray(st.tools) ? st.tools : [];
      var pre = document.createElement('pre');
      pre.className = 'tools';
      pre.textContent = tools.length ? tools.map(function (t) {
        return typeof t === 'string' ? t : t && t.name != null ? String(t.name) : JSON.stringify(t);
      }).join('\n') : '(no tools loaded)';
      box.appendChild(pre);
    }
    return box;
  }

  function renderMcp() {
    var list = $('mcpList');
    list.textContent = '';
    var names = Object.keys(mcp.file.mcpServers);
    if (!names.length) {
      list.appendChild(span('hint', 'No MCP servers yet. Add one below.'));
      return;
    }
    names.forEach(function (n) { list.appendChild(serverEntry(n, mcp.file.mcpServers[n])); });
  }

  function mcpApply(progress) {
    var text = JSON.stringify(mcp.file, null, 2) + '\n';
    $('mcpMsg').textContent = progress || 'Saving\u2026';
    return api('/api/mcp', { text: text }).then(function (r) {
      mcp.status = Array.isArray(r.status) ? r.status : [];
      $('mcpText').value = text;
      $('mcpLog').textContent = lines(r.log);
      $('mcpMsg').textContent = '';
      renderMcp();
      return true;
    }, function (e) {
      $('mcpMsg').textContent = e.message;
      return false;
    });
  }

  function mcpAction(name, what) {
    var servers = mcp.file.mcpServers;
    if (what === 'fold') {
      mcp.unfolded[name] = !mcp.unfolded[name];
      renderMcp();
      return;
    }
    if (what === 'delete') {
      if (!confirm('Delete MCP server "' + name + '"?')) return;
      delete servers[name];
    } else if (what === 'enable') {
      if (isObject(servers[name])) delete servers[name].disabled;
    } else if (what === 'disable') {
      if (isObject(servers[name])) servers[name].disabled = true;
    }
    mcpApply(what === 'refresh' ? 'Reloading servers\u2026' : 'Saving\u2026');
  }

  function mcpSetType(t) {
    mcp.type = t;
    var buttons = $('mcpType').querySelectorAll('button[data-t]');
    for (var i = 0; i < buttons.length; i++) {
      var on = buttons[i].getAttribute('data-t') === t;
      buttons[i].classList.toggle('on', on);
      buttons[i].setAttribute('aria-checked', on ? 'true' : 'false');
    }
    $('mcpStdio').hidden = t !== 'stdio';
    $('mcpRemote').hidden = t === 'stdio';
    $('mcpUrl').placeholder = t === 'sse' ? 'https://example.com/sse' : 'https://example.com/mcp';
  }

  function nonEmptyLines(text) {
    return text.split('\n').map(function (l) { return l.trim(); }).filter(function (l) { return l; });
  }

  // Splits "NAME<sep>value" lines; gives null when a line has no name before the separator.
  function pairsFrom(text, sep, trimValue) {
    var out = {}, rows = nonEmptyLines(text);
    for (var i = 0; i < rows.length; i++) {
      var at = rows[i].indexOf(sep);
      if (at <= 0) return null;
      var value = rows[i].slice(at + 1);
      out[rows[i].slice(0, at).trim()] = trimValue ? value.trim() : value;
    }
    return out;
  }

  function wholePositive(id) {
    var v = $(id).value.trim();
    return /^\d+$/.test(v) && Number(v) > 0 ? Number(v) : null;
  }

  function buildEntry() {
    var entry = {};
    if (mcp.type === 'stdio') {
      var cmd = $('mcpCmd').value.trim();
      if (!cmd) return 'Command is required.';
      entry.command = cmd;
      var args = nonEmptyLines($('mcpArgs').value);
      if (args.length) entry.args = args;
      var env = pairsFrom($('mcpEnv').value, '=', false);
      if (!env) return 'Environment lines must look like KEY=value.';
      if (Object.keys(env).length) entry.env = env;
      var cwd = $('mcpCwd').value.trim();
      if (cwd) entry.cwd = cwd;
    } else {
      var url = $('mcpUrl').value.trim();
      if (!/^https?:\/\//i.test(url)) return 'URL must start with http:// or https://';
      entry.type = mcp.type;
      entry.url = url;
      var hdrs = pairsFrom($('mcpHdrs').value, ':', true);
      if (!hdrs) return 'Header lines must look like Name: value.';
      if (Object.keys(hdrs).length) entry.headers = hdrs;
    }
    var timeout = wholePositive('mcpTimeout'), connect = wholePositive('mcpConnect');
    if (timeout !== null) entry.timeout = timeout;
    if (connect !== null) entry.connectTimeout = connect;
    return entry;
  }

  var ADD_FIELDS = ['mcpName', 'mcpCmd', 'mcpArgs', 'mcpEnv', 'mcpCwd', 'mcpUrl', 'mcpHdrs', 'mcpTimeout', 'mcpConnect'];

  function mcpAdd() {
    var name = $('mcpName').value.trim();
    if (!name) { $('mcpMsg').textContent = 'Name is required.'; return; }
    if (Object.prototype.hasOwnProperty.call(mcp.file.mcpServers, name)) {
      $('mcpMsg').textContent = 'A server named "' + name + '" already exists.';
      return;
    }
    var entry = buildEntry();
    if (typeof entry === 'string') { $('mcpMsg').textContent = entry; return; }
    mcp.file.mcpServers[name] = entry;
    mcpApply('Connecting to "' + name + '"\u2026').then(function (ok) {
      if (!ok) {
        delete mcp.file.mcpServers[name];
        return;
      }
      ADD_FIELDS.forEach(function (id) { $(id).value = ''; });
      var st = statusFor(name);
      if (st) {
        $('mcpMsg').textContent = st.state === 'ok'
          ? 'Added: ' + String(st.message) + '.'
          : 'Added, but it failed to load: ' + String(st.message);
      }
    });
  }

  function mcpSaveRaw() {
    var text = $('mcpText').value;
    api('/api/mcp', { text: text }).then(function (r) {
      var log = lines(r.log);
      $('mcpLog').textContent = log || 'Saved. No servers configured.';
      mcp.status = Array.isArray(r.status) ? r.status : [];
      mcp.file = mcpParse(text);
      renderMcp();
    }, function (e) { $('mcpLog').textContent = e.message; });
  }

  // ---- wiring ------------------------------------------------------------

  function wire() {
    $('send').addEventListener('click', send);
    $('in').addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
        ev.preventDefault();
        if (!state.busy) send();
      }
    });
    $('in').addEventListener('input', growComposer);
    $('newChat').addEventListener('click', newChat);
    $('menu').addEventListener('click', toggleSide);
    $('collapse').addEventListener('click', toggleSide);
    $('log').addEventListener('click', onCopyClick);
    $('logout').addEventListener('click', logout);
    $('openSettings').addEventListener('click', openSettings);
    $('closeSettings').addEventListener('click', function () { $('dlg').close(); });
    $('dlg').addEventListener('click', function (ev) { if (ev.target === $('dlg')) $('dlg').close(); });
    var tabs = document.querySelectorAll('#dlg .tab');
    for (var i = 0; i < tabs.length; i++) {
      tabs[i].addEventListener('click', function (ev) { selectTab(ev.currentTarget.getAttribute('data-tab')); });
    }
    $('save').addEventListener('click', saveSettings);
    $('test').addEventListener('click', testSettings);
    var types = $('mcpType').querySelectorAll('button[data-t]');
    for (var j = 0; j < types.length; j++) {
      types[j].addEventListener('click', function (ev) { mcpSetType(ev.currentTarget.getAttribute('data-t')); });
    }
    $('mcpAdd').addEventListener('click', mcpAdd);
    $('mcpSave').addEventListener('click', mcpSaveRaw);
  }

  function start() {
    wire();
    if (localGet('kh.side') === '0') {
      document.body.classList.add('side-collapsed');
      $('menu').setAttribute('aria-expanded', 'false');
    }
    $('logout').title = sessionGet('kelm-auth') === 'login' ? 'Sign out and end this session' : 'Forget the access token in this tab';
    selectTab('model');
    if (!KH.token) {
      window.KelmLogin.show();
      return;
    }
    refresh();
  }

  KH.api = api;
  KH.appendOut = appendOut;
  KH.scroll = scroll;
  KH.showSettings = showSettings;
  start();
})();
