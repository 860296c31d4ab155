// The pages in a real browser against the real `velmora-worker --serve`, with the
// fake model provider and a fake MCP server: sign-in, chat, sessions, the log panel,
// the settings dialog and the MCP editor, and a screenshot of every theme.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const H = require('./harness.cjs');

const ARTIFACTS = process.env.VELMORA_ARTIFACTS || path.join(H.tempFolder('velmora-shots-'), 'shots');
const T = H.WAIT_MS;
const CREDENTIALS = { user: 'ada', password: 'correct horse battery' };

let browser = null;     // { context } or { reason }
let provider = null;
let server = null;      // a worker with sign-in configured

before(async () => {
  browser = await H.launchChromium();
  if (browser.reason) {
    console.log('# SKIP browser tests: ' + browser.reason);
    return;
  }
  provider = await H.startProvider();
  server = await H.startWorker({ provider, credentials: CREDENTIALS, worker: H.workerPath() });
});

after(async () => {
  if (browser && browser.context) await browser.context.close().catch(() => {});
  H.stopAll();
});

// Runs `body` with a fresh page (storage of the origin cleared first) and checks
// afterwards that the page saw no CSP violation and no console error.
function pageTest(name, body, { statuses = [] } = {}) {
  test(name, async (t) => {
    if (browser.reason) return t.skip(browser.reason);
    await provider.reset();
    const page = await browser.context.newPage();
    const seen = await H.watchPage(page);
    statuses.forEach((s) => seen.allowedStatuses.add(s));
    try {
      await body(page, t);
      assert.deepEqual(await seen.check(), []);
    } finally {
      await page.close().catch(() => {});
    }
  });
}

// A new tab starts with empty session storage; local storage is shared by the origin.
async function clearStorage(page, url) {
  await page.goto(url);
  await page.evaluate(() => { localStorage.clear(); sessionStorage.clear(); });
}

async function openApp(page, target = server) {
  await clearStorage(page, target.url);
  await page.goto(target.tokenUrl);
  await page.locator('#model').filter({ hasText: 'anthropic' }).waitFor({ timeout: T });
}

const text = (page, sel) => page.locator(sel).textContent();
const api = (target, route, body) => fetch(target.url + route.slice(1), {
  method: body === undefined ? 'GET' : 'POST',
  headers: { 'x-kelm-token': target.token, 'content-type': 'application/json' },
  body: body === undefined ? undefined : JSON.stringify(body),
}).then((r) => r.json());

async function send(page, message) {
  await page.locator('#in').fill(message);
  await page.locator('#in').press('Enter');
}

async function idle(page) {
  await page.locator('#send[aria-label="Send"]').waitFor({ timeout: T });
}

// ---- sign-in -------------------------------------------------------------

pageTest('sign-in form: empty fields, wrong password, Caps Lock, success and sign-out', async (page) => {
  await clearStorage(page, server.url);
  await page.goto(server.url);
  await page.locator('#loginForm').waitFor({ state: 'visible', timeout: T });
  assert.equal(await page.locator('body').getAttribute('class'), 'locked');
  assert.ok(await page.locator('#lgOff').isHidden());

  await page.locator('#lgUser').fill('   ');
  await page.locator('#lgGo').click();
  assert.equal(await text(page, '#lgErr'), 'Enter your username and password.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'lgUser');

  // The hint follows the key state reported with each key press, and leaves on blur.
  await page.locator('#lgPass').focus();
  await page.locator('#lgPass').dispatchEvent('keydown', { key: 'a', modifierCapsLock: true });
  assert.ok(await page.locator('#lgCaps').isVisible());
  await page.locator('#lgPass').dispatchEvent('keydown', { key: 'a', modifierCapsLock: false });
  assert.ok(await page.locator('#lgCaps').isHidden());
  await page.locator('#lgPass').dispatchEvent('keyup', { key: 'a', modifierCapsLock: true });
  await page.locator('#lgUser').focus();
  assert.ok(await page.locator('#lgCaps').isHidden());

  await page.locator('#lgUser').fill(CREDENTIALS.user);
  await page.locator('#lgPass').fill('wrong password');
  await page.locator('#lgShow').click();
  assert.equal(await page.locator('#lgPass').getAttribute('type'), 'text');
  assert.equal(await text(page, '#lgShow'), 'Hide');
  await page.locator('#lgShow').click();
  assert.equal(await page.locator('#lgPass').getAttribute('type'), 'password');
  await page.locator('#lgGo').click();
  await page.locator('#lgErr').filter({ hasText: 'Invalid username or password' }).waitFor({ timeout: T });
  assert.equal(await page.locator('#lgPass').inputValue(), '');
  assert.equal(await page.locator('#lgUser').inputValue(), CREDENTIALS.user);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'lgPass');

  // A password with surrounding spaces is sent as typed, so it does not match.
  await page.locator('#lgPass').fill(' ' + CREDENTIALS.password + ' ');
  await page.locator('#lgGo').click();
  await page.locator('#lgErr').filter({ hasText: 'Invalid username or password' }).waitFor({ timeout: T });

  await page.locator('#lgUser').fill('  ' + CREDENTIALS.user + '  ');
  await page.locator('#lgPass').fill(CREDENTIALS.password);
  await Promise.all([page.waitForNavigation({ timeout: T }), page.locator('#lgGo').click()]);
  await page.locator('#model').filter({ hasText: 'anthropic' }).waitFor({ timeout: T });
  const stored = await page.evaluate(() => [sessionStorage.getItem('kelm-auth'), sessionStorage.getItem('kelm-user'),
    localStorage.getItem('kelm-last-user'), sessionStorage.getItem('kelm-token')]);
  assert.deepEqual(stored.slice(0, 3), ['login', CREDENTIALS.user, CREDENTIALS.user]);
  assert.equal(await page.locator('#logout').getAttribute('title'), 'Sign out and end this session');

  // A new tab has no token but finds the last user name filled in.
  const other = await browser.context.newPage();
  await other.goto(server.url);
  await other.locator('#loginForm').waitFor({ state: 'visible', timeout: T });
  assert.equal(await other.locator('#lgUser').inputValue(), CREDENTIALS.user);
  assert.equal(await other.evaluate(() => document.activeElement.id), 'lgPass');
  await other.close();

  // Signing out ends the sign-in token on the server too.
  await Promise.all([page.waitForNavigation({ timeout: T }), page.locator('#logout').click()]);
  await page.locator('#loginForm').waitFor({ state: 'visible', timeout: T });
  const res = await fetch(server.url + 'api/state', { headers: { 'x-kelm-token': stored[3] } });
  assert.equal(res.status, 401);
}, { statuses: [401] });

pageTest('sign-in lock-out counts down and frees the button', async (page) => {
  const locked = await H.startWorker({ provider, credentials: CREDENTIALS, mcp: false, worker: H.workerPath() });
  for (let i = 0; i < 5; i++) {
    const r = await fetch(locked.url + 'api/login', { method: 'POST', body: JSON.stringify({ username: 'x', password: 'y' }) });
    assert.equal(r.status, 401);
  }
  await page.clock.install();
  await clearStorage(page, locked.url);
  await page.goto(locked.url);
  await page.locator('#loginForm').waitFor({ state: 'visible', timeout: T });
  await page.locator('#lgUser').fill(CREDENTIALS.user);
  await page.locator('#lgPass').fill(CREDENTIALS.password);
  await page.locator('#lgGo').click();
  await page.locator('#lgGoText').filter({ hasText: /^Try again in \d+s$/ }).waitFor({ timeout: T });
  const seconds = Number((await text(page, '#lgGoText')).match(/\d+/)[0]);
  assert.ok(seconds >= 1 && seconds <= 61, String(seconds));
  assert.match(await text(page, '#lgErr'), new RegExp(`^Too many failed attempts\\. Try again in ${seconds} seconds\\.$`));
  assert.ok(await page.locator('#lgGo').isDisabled());
  assert.ok(await page.locator('#lgUser').isEnabled());
  assert.ok(await page.locator('#lgPass').isEnabled());
  await page.clock.fastForward(2000);
  const later = Number((await text(page, '#lgGoText')).match(/\d+/)[0]);
  assert.ok(later <= seconds - 1, `${later} after ${seconds}`);
  await page.clock.fastForward(seconds * 1000);
  await page.locator('#lgGoText').filter({ hasText: /^Sign in$/ }).waitFor({ timeout: T });
  assert.ok(await page.locator('#lgGo').isEnabled());
  assert.ok(await page.locator('#lgErr').isHidden());
}, { statuses: [429] });

pageTest('without sign-in the page shows "Access required" and never posts a sign-in', async (page) => {
  const open = await H.startWorker({ provider, mcp: false, worker: H.workerPath() });
  const posts = [];
  page.on('request', (r) => { if (r.url().includes('/api/login')) posts.push(r.url()); });
  await clearStorage(page, open.url);
  await page.goto(open.url);
  await page.locator('#lgOff').waitFor({ state: 'visible', timeout: T });
  assert.ok(await page.locator('#loginForm').isHidden());
  assert.match(await text(page, '#lgOff'), /Access required/);
  // The program it names is the one that prints the token address.
  assert.equal(await page.locator('#lgOff code').first().textContent(), 'velmora-worker --serve');
  assert.deepEqual(posts, []);
  assert.equal(await page.locator('#login .theme-seg button').count(), 5);
});

pageTest('a token in the address is kept for the tab and removed from the address bar', async (page) => {
  await clearStorage(page, server.url);
  await page.goto(server.url + '?a=1&token=' + server.token + '&b=2#part');
  await page.locator('#model').filter({ hasText: 'anthropic' }).waitFor({ timeout: T });
  assert.equal(page.url(), server.url + '?a=1&b=2');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('kelm-token')), server.token);
  assert.equal(await page.locator('#logout').getAttribute('title'), 'Forget the access token in this tab');
  assert.equal(await text(page, '#root'), fs.realpathSync(server.ws));
});

// ---- chat ----------------------------------------------------------------

const REPLY_MD = '# Plan\n\nI will **check** the `workspace`.\n\n```sh\nls -la\n```\n\n| a | b |\n|---|--:|\n| 1 | 2 |\n\n<script>window.__xss = 1</script>';

pageTest('chat: a streamed reply rendered as Markdown, copy, and the context line', async (page) => {
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  await provider.queue({ content: [{ type: 'text', text: REPLY_MD, split: 4 }] });
  await openApp(page);
  await page.locator('#msgs .empty').waitFor({ timeout: T });
  await send(page, 'hello there');
  await idle(page);
  const reply = page.locator('#msgs .msg.asst').last();
  assert.equal(await reply.locator('h1').textContent(), 'Plan');
  assert.equal(await reply.locator('strong').textContent(), 'check');
  assert.equal(await reply.locator('.code .lang').textContent(), 'sh');
  assert.equal(await reply.locator('table td').nth(1).getAttribute('style'), 'text-align:right');
  assert.match(await reply.textContent(), /<script>window.__xss = 1<\/script>/);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.locator('#msgs .msg.user').last().textContent(), 'hello there');
  await page.locator('#meta').filter({ hasText: /^≈ [\d,.\s]+ tokens of context in use$/ }).waitFor({ timeout: T });
  assert.equal(await page.locator('#msgs .empty').count(), 0);

  await reply.locator('button.copy').click();
  await reply.locator('button.copy').filter({ hasText: 'Copied' }).waitFor({ timeout: T });
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'ls -la');
  await reply.locator('button.copy').filter({ hasText: 'Copy' }).waitFor({ timeout: T });
  await page.locator('#sessions .sess.cur').filter({ hasText: 'hello there' }).waitFor({ timeout: T });
});

const shellCall = (id, command) => ({ content: [{ type: 'tool_use', id, name: 'shell', input: { command } }] });
const textReply = (t) => ({ content: [{ type: 'text', text: t }] });

pageTest('chat: tool cards with live output and permission cards answered yes, always and no', async (page) => {
  // The command prints, then waits on a file the test creates once the first line
  // has shown in the card: the card must show output while the call still runs.
  const gate = path.join(server.ws, 'gate');
  const command = `printf 'first line\\n'; for i in $(seq 1 300); do [ -e gate ] && break; sleep 0.1; done; printf 'second line\\n'`;
  await provider.queue(shellCall('call_yes', command), textReply('ran it'));
  await openApp(page);
  await send(page, 'run the command');
  const perm = page.locator('#msgs .perm').last();
  await perm.waitFor({ timeout: T });
  assert.equal(await perm.locator('b').textContent(), 'Allow shell?');
  assert.match(await perm.locator('.res').textContent(), /first line/);
  await perm.getByRole('button', { name: 'Allow once' }).click();
  assert.equal(await perm.locator('b').textContent(), 'Allowed: shell');
  assert.match(await perm.getAttribute('class'), /done/);
  const card = page.locator('#msgs details.tool').last();
  await card.locator('pre.out').filter({ hasText: 'first line' }).waitFor({ timeout: T });
  assert.equal(await card.locator('.st').textContent(), '●');
  assert.equal(await card.evaluate((d) => d.open), true);
  await page.locator('#stat').filter({ hasText: /running shell/ }).waitFor({ timeout: T });
  await card.locator('.el').filter({ hasText: /^\d+\.\ds$/ }).waitFor({ timeout: T });
  fs.writeFileSync(gate, '');
  await idle(page);
  fs.rmSync(gate);
  assert.equal(await card.locator('.st').textContent(), '✓');
  assert.match(await card.locator('pre.out').textContent(), /first line\s+second line/);
  assert.equal(await card.evaluate((d) => d.open), false);
  assert.equal(await card.locator('.nm').textContent(), 'shell');
  assert.equal(await card.locator('.arg').textContent(), command);
  assert.equal(await card.locator('.el').textContent(), '');
  assert.equal(await page.locator('#msgs .msg.asst').last().textContent(), 'ran it');

  // "Always" answers this question and every identical one after it.
  await provider.queue(shellCall('call_always1', 'echo always'), shellCall('call_always2', 'echo always'), textReply('twice'));
  const before = await page.locator('#msgs .perm').count();
  await send(page, 'twice please');
  await page.locator('#msgs .perm').nth(before).waitFor({ timeout: T });
  await page.locator('#msgs .perm').nth(before).getByRole('button', { name: 'Always allow this' }).click();
  await idle(page);
  assert.equal(await page.locator('#msgs .perm').count(), before + 1);
  assert.equal(await page.locator('#msgs .perm b').last().textContent(), 'Always allowed: shell');
  assert.deepEqual(await page.locator('#msgs details.tool .st').evaluateAll((e) => e.slice(-2).map((x) => x.textContent)), ['✓', '✓']);

  await provider.queue(shellCall('call_no', 'echo denied > denied.txt'), textReply('understood'));
  await send(page, 'now this');
  await page.locator('#msgs .perm').nth(before + 1).waitFor({ timeout: T });
  await page.locator('#msgs .perm').nth(before + 1).getByRole('button', { name: 'Deny' }).click();
  await idle(page);
  assert.equal(await page.locator('#msgs .perm b').last().textContent(), 'Denied: shell');
  assert.equal(await page.locator('#msgs details.tool .st').last().textContent(), '✕');
  assert.ok(!fs.existsSync(path.join(server.ws, 'denied.txt')));
});

// Holds back the log stream's bytes in the page until `__releaseLog()` is called, so the
// live output of a tool reaches the page only after the chat stream's result for it.
function holdLogStream() {
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  window.__releaseLog = () => release();
  const realFetch = window.fetch;
  window.fetch = function (input) {
    const answer = realFetch.apply(this, arguments);
    if (String(input).indexOf('/api/events') < 0) return answer;
    return answer.then((res) => {
      if (!res.body) return res;
      const reader = res.body.getReader();
      const held = new ReadableStream({
        async pull(controller) {
          await gate;
          const r = await reader.read();
          if (r.done) controller.close(); else controller.enqueue(r.value);
        },
        cancel(why) { return reader.cancel(why); },
      });
      return new Response(held, { status: res.status, statusText: res.statusText, headers: res.headers });
    });
  };
}

pageTest('chat: live output that arrives after the tool result is not shown again', async (page) => {
  await page.addInitScript(holdLogStream);
  await provider.queue(shellCall('call_late', "printf 'only once\\n'"), textReply('printed'));
  await openApp(page);
  await send(page, 'print a line');
  const perm = page.locator('#msgs .perm').last();
  await perm.waitFor({ timeout: T });
  await perm.getByRole('button', { name: 'Allow once' }).click();
  await idle(page);
  const card = page.locator('#msgs details.tool').last();
  assert.equal(await card.locator('.st').textContent(), '✓');
  assert.equal(await card.locator('pre.out').textContent(), 'only once\n');

  // The held log now delivers the call's live output, after its result.
  await page.evaluate(() => window.__releaseLog());
  const logs = await page.evaluateHandle(() => import('/assets/logs.js'));
  await page.waitForFunction((m) => m.panel.events.some((r) => r.kind === 'tool_output' && r.id === 'call_late'),
    logs, { timeout: T });
  await card.evaluate((d) => { d.open = true; });
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await card.screenshot({ path: path.join(ARTIFACTS, 'late-live-output-card.png'), animations: 'disabled' });
  assert.equal(await card.locator('pre.out').textContent(), 'only once\n');
  assert.equal(await card.locator('.st').textContent(), '✓');
});

pageTest('chat: stop ends a running turn and Enter does not send while busy', async (page) => {
  await provider.queue({ content: [{ type: 'text', text: 'thinking about it', split: 8 }], stall_after: 3, stall_ms: 60000 });
  await openApp(page);
  await send(page, 'a slow one');
  await page.locator('#msgs .msg.asst').filter({ hasText: 'thinking' }).waitFor({ timeout: T });
  assert.equal(await page.locator('#send').getAttribute('aria-label'), 'Stop');
  assert.match(await page.locator('#send').getAttribute('class'), /danger/);
  assert.match(await page.locator('#dot').getAttribute('class'), /busy/);
  await page.locator('#in').fill('not sent');
  await page.locator('#in').press('Enter');
  assert.equal(await page.locator('#in').inputValue(), 'not sent');
  await page.locator('#send').click();
  await idle(page);
  assert.ok(await page.locator('#msgs .err').count() >= 1);
  assert.equal(await page.locator('#msgs .msg.user').filter({ hasText: 'not sent' }).count(), 0);
  await page.locator('#stat').filter({ hasText: /^idle$/ }).waitFor({ timeout: T });
});

// ---- sessions --------------------------------------------------------------

pageTest('sessions: new, load and delete', async (page) => {
  await provider.queue(textReply('first answer'));
  await openApp(page);
  await page.locator('#newChat').click();
  await page.locator('#msgs .empty').waitFor({ timeout: T });
  await send(page, 'a session to load');
  await idle(page);
  await page.locator('#newChat').click();
  await page.locator('#msgs .empty').waitFor({ timeout: T });
  assert.equal(await text(page, '#meta'), '');
  // The empty new chat is the current row, yet no file exists for it until its first
  // message; moving on leaves nothing behind.
  const empty = page.locator('#sessions .sess.cur');
  await empty.filter({ hasText: '(empty)' }).waitFor({ timeout: T });
  const emptyId = await empty.getAttribute('title');
  const emptyFile = path.join(server.ws, '.kelmharness', 'sessions', emptyId + '.jsonl');
  assert.equal(fs.existsSync(emptyFile), false);
  const row = page.locator('#sessions .sess').filter({ hasText: 'a session to load' });
  await row.waitFor({ timeout: T });
  await row.click();
  await page.locator('#msgs .msg.user').filter({ hasText: 'a session to load' }).waitFor({ timeout: T });
  assert.equal(await page.locator(`#sessions .sess[title="${emptyId}"]`).count(), 0);
  assert.equal(fs.existsSync(emptyFile), false);
  assert.equal(await page.locator('#msgs .msg.asst').last().textContent(), 'first answer');
  await page.locator('#sessions .sess.cur').filter({ hasText: 'a session to load' }).waitFor({ timeout: T });

  const count = await page.locator('#sessions .sess').count();
  let asked = '';
  page.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
  await page.locator('#sessions .sess:not(.cur)').first().locator('.x').click({ force: true });
  assert.equal(asked, 'Delete this session?');
  assert.equal(await page.locator('#sessions .sess').count(), count);
  page.once('dialog', (d) => d.accept());
  await page.locator('#sessions .sess:not(.cur)').first().locator('.x').click({ force: true });
  await page.waitForFunction((n) => document.querySelectorAll('#sessions .sess').length === n - 1, count, { timeout: T });
});

// ---- log panel -------------------------------------------------------------

pageTest('log panel: live rows, filters, phase, meters and the download', async (page) => {
  await openApp(page);
  await page.locator('#toggleLogs').click();
  assert.ok(await page.locator('#logs').isVisible());
  assert.equal(await page.locator('#toggleLogs').getAttribute('aria-pressed'), 'true');
  assert.match(await page.locator('body').getAttribute('class'), /logs-open/);
  await page.locator('#lconn.on').filter({ hasText: '● live' }).waitFor({ timeout: T });
  await page.locator('#lbody .lr').first().waitFor({ timeout: T });

  // A new turn's records arrive while the panel is open, and the header follows the phase.
  await provider.queue({ content: [{ type: 'text', text: 'slow', split: 2 }], stall_after: 0, stall_ms: 60000 });
  const rowsBefore = await page.locator('#lbody .lr').count();
  await send(page, 'watch the log');
  await page.locator('#stat').filter({ hasText: /waiting for model( · step \d+\/\d+)? · \d+\.\ds/ }).waitFor({ timeout: T });
  await page.waitForFunction((n) => document.querySelectorAll('#lbody .lr').length > n, rowsBefore, { timeout: T });
  await page.locator('#lbody .lr.g-model .lk').filter({ hasText: 'model request' }).last().waitFor({ timeout: T });
  await page.locator('#send').click();
  await idle(page);
  await page.locator('#lbody .lr.l-warn').filter({ hasText: 'stop requested from the web UI' }).last().waitFor({ timeout: T });

  await page.locator('#lfilter').selectOption('model');
  const visibleKinds = await page.locator('#lbody .lr:not([hidden])').evaluateAll((rows) => rows.map((r) => r.className));
  assert.ok(visibleKinds.length > 0);
  assert.ok(visibleKinds.every((c) => /g-model/.test(c)), visibleKinds.join());
  await page.locator('#lfilter').selectOption('issues');
  const issues = await page.locator('#lbody .lr:not([hidden])').evaluateAll((rows) => rows.map((r) => r.className));
  assert.ok(issues.length > 0 && issues.every((c) => /l-(warn|error)/.test(c)), issues.join());
  await page.locator('#lfilter').selectOption('all');
  assert.equal(await page.locator('#lbody .lr[hidden]').count(), 0);

  // The second poll of the statistics has a processor share; the first has none.
  await page.locator('#lsys').filter({ hasText: /CPU \d+%/ }).waitFor({ timeout: T });
  assert.match(await text(page, '#lsys'), /RAM [\d.]+ \/ [\d.]+ GiB/);
  assert.ok(await page.locator('#lsys .bar i').count() >= 2);

  const [download] = await Promise.all([page.waitForEvent('download', { timeout: T }), page.locator('#ldl').click()]);
  assert.match(download.suggestedFilename(), /^kelmharness-log-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.jsonl$/);
  const lines = fs.readFileSync(await download.path(), 'utf8').split('\n');
  assert.equal(lines.pop(), '');
  const seqs = lines.map((l) => JSON.parse(l).seq);
  assert.ok(seqs.length > 0);
  assert.deepEqual(seqs, [...seqs].sort((a, b) => a - b));
  assert.equal(new Set(seqs).size, seqs.length);

  await page.locator('#lbig').click();
  assert.equal(await text(page, '#lbig'), 'Shrink');
  await page.locator('#lclear').click();
  assert.equal(await page.locator('#lbody .lr').count(), 0);
  await page.locator('#toggleLogs').click();
  assert.ok(await page.locator('#logs').isHidden());
  assert.equal(await page.evaluate(() => localStorage.getItem('kelm-logs')), '0');
});

// ---- settings ----------------------------------------------------------------

pageTest('settings: save applies the form, test sends the key only when typed', async (page) => {
  await openApp(page);
  // A stop left by an earlier test stays in force until the next chat turn, and it
  // would also end the connection test's model request.
  await provider.queue(textReply('ready'));
  await send(page, 'clear any earlier stop');
  await idle(page);

  await page.locator('#openSettings').click();
  await page.locator('#dlg[open]').waitFor({ timeout: T });
  await page.locator('#keyHint').filter({ hasText: /./ }).waitFor({ timeout: T });
  assert.equal(await page.locator('#provider').inputValue(), 'anthropic');
  assert.ok(await page.locator('#test').isVisible());

  const bodies = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/test') || r.url().endsWith('/api/config')) bodies.push([r.url(), r.method(), r.postData()]); });
  await page.locator('#base_url').fill(provider.base);
  await provider.queue(textReply('OK'));
  await page.locator('#test').click();
  await page.locator('#cfgStatus').filter({ hasNotText: 'Testing' }).waitFor({ timeout: T });
  assert.equal(await text(page, '#cfgStatus'), 'Connected. Model replied: OK');
  await page.locator('#cfgStatus.ok').filter({ hasText: 'Connected. Model replied: OK' }).waitFor({ timeout: T });
  assert.ok(!('api_key' in JSON.parse(bodies.find((b) => b[0].endsWith('/api/test'))[2])));

  await page.locator('#api_key').fill('sk-typed-key-9876');
  await provider.queue(textReply(''));
  await page.locator('#test').click();
  await page.locator('#cfgStatus.ok').filter({ hasText: 'Connected. Model replied: (empty)' }).waitFor({ timeout: T });
  const typed = JSON.parse(bodies.filter((b) => b[0].endsWith('/api/test')).pop()[2]);
  assert.equal(typed.api_key, 'sk-typed-key-9876');
  const sent = (await provider.requests()).pop();
  assert.ok(sent.headers.some(([k, v]) => k.toLowerCase() === 'x-api-key' && v === 'sk-typed-key-9876'));

  await page.locator('.tab[data-tab="agent"]').click();
  assert.ok(await page.locator('#tab-agent').isVisible());
  assert.ok(await page.locator('#test').isHidden());
  await page.locator('#max_steps').fill('7');
  await page.locator('.tab[data-tab="model"]').click();
  await page.locator('#model_in').fill('model-x');
  await page.locator('#stream').uncheck();
  await page.locator('#save').click();
  await page.locator('#cfgStatus.ok').filter({ hasText: 'Saved and applied.' }).waitFor({ timeout: T });
  const cfg = await api(server, '/api/config');
  assert.equal(cfg.max_steps, 7);
  assert.equal(cfg.model, 'model-x');
  assert.equal(cfg.has_key, true);
  assert.equal(cfg.key_hint, '9876');
  assert.equal(await page.locator('#api_key').inputValue(), '');
  assert.equal(await text(page, '#keyHint'), 'A key is saved (…9876). Leave blank to keep it.');
  assert.equal(await text(page, '#model'), 'model-x · anthropic · no stream');

  // A refused value shows the server's message.
  await page.locator('.tab[data-tab="agent"]').click();
  await page.locator('#max_steps').fill('');
  await page.locator('#save').click();
  await page.locator('#cfgStatus.bad').filter({ hasText: /max_steps/ }).waitFor({ timeout: T });

  // Put things back for the other tests: streaming on, no model name.
  await page.locator('.tab[data-tab="model"]').click();
  await page.locator('#model_in').fill('');
  await page.locator('#stream').check();
  await page.locator('.tab[data-tab="agent"]').click();
  await page.locator('#max_steps').fill('30');
  await page.locator('#save').click();
  await page.locator('#cfgStatus.ok').filter({ hasText: 'Saved and applied.' }).waitFor({ timeout: T });
  await page.locator('.tab[data-tab="appearance"]').click();
  assert.ok(await page.locator('#save').isHidden());
  await page.locator('#closeSettings').click();
  assert.equal(await page.locator('#dlg[open]').count(), 0);
}, { statuses: [400] });

pageTest('settings: the address and model in use, and each tab keeps its own message', async (page) => {
  // No address saved: the worker goes to ANTHROPIC_BASE_URL, which the harness sets.
  await api(server, '/api/config', { base_url: '', model: '' });
  await openApp(page);
  await page.locator('#openSettings').click();
  await page.locator('#dlg[open]').waitFor({ timeout: T });
  const urlNote = `In use: ${provider.base}, from ANTHROPIC_BASE_URL in the worker\u2019s environment. A URL entered here replaces it.`;
  await page.locator('#urlInUse').filter({ hasText: urlNote }).waitFor({ timeout: T });
  assert.equal(await page.locator('#base_url').inputValue(), '');
  assert.equal(await page.locator('#base_url').getAttribute('placeholder'), provider.base);
  assert.match(await text(page, '#modelInUse'), /^In use: \S+ \(the provider default\)\.$/);
  const model = (await text(page, '#modelInUse')).split(' ')[2];
  assert.equal(await text(page, '#model'), model + ' \u00B7 anthropic');

  // A typed address replaces the note; the other wire format has its own source.
  await page.locator('#base_url').fill('http://127.0.0.1:9');
  assert.ok(await page.locator('#urlInUse').isHidden());
  await page.locator('#base_url').fill('');
  assert.equal(await text(page, '#urlInUse'), urlNote);
  await page.locator('#provider').selectOption('openai');
  assert.equal(await text(page, '#urlInUse'), 'In use: http://localhost:11434 (the provider default).');
  await page.locator('#provider').selectOption('anthropic');

  // A message belongs to the tab its action started from.
  await page.locator('#base_url').fill('ftp://nowhere');
  await page.locator('#test').click();
  const modelError = 'base_url must start with http:// or https://';
  await page.locator('#cfgStatus.bad').filter({ hasText: modelError }).waitFor({ timeout: T });
  await page.locator('#base_url').fill('');
  for (const tab of ['mcp', 'appearance', 'agent']) {
    await page.locator(`.tab[data-tab="${tab}"]`).click();
    assert.equal(await text(page, '#cfgStatus'), '', tab);
  }
  await page.locator('#max_steps').fill('');
  await page.locator('#save').click();
  await page.locator('#cfgStatus.bad').filter({ hasText: /max_steps/ }).waitFor({ timeout: T });
  await page.locator('.tab[data-tab="model"]').click();
  assert.equal(await text(page, '#cfgStatus'), modelError);
  await page.locator('.tab[data-tab="agent"]').click();
  assert.match(await text(page, '#cfgStatus'), /max_steps/);
  await page.locator('#closeSettings').click();
  // Opening again starts with no message on any tab.
  await page.locator('#openSettings').click();
  await page.locator('#dlg[open]').waitFor({ timeout: T });
  assert.equal(await text(page, '#cfgStatus'), '');
  await page.locator('#closeSettings').click();
}, { statuses: [400] });

// ---- permission rules ------------------------------------------------------------

pageTest('rules: a rule file the worker ignored is said above the chat and in the settings, and a question says why it asks', async (page) => {
  // The person's own file is broken; the workspace's, trusted, allows `make *`.
  const worker = await H.startWorker({
    provider, mcp: false, worker: H.workerPath(),
    rules: '{"permission": {"shell": {"make *": "yes"}}}\n',
    projectRules: '{"permission": {"shell": {"make *": "allow"}}}\n',
  });
  const userFile = path.join(worker.home, 'permissions.json');
  const projectFile = path.join(worker.ws, '.kelmharness', 'permissions.json');
  const problem = 'The rule file ' + userFile + ' is ignored, so none of its rules apply: permission.shell: ' +
    'use "allow", "ask", "deny" or an object of pattern -> effect. Fix it and start the worker again.';
  await openApp(page, worker);
  const banner = page.locator('#rulesErr');
  await banner.waitFor({ state: 'visible', timeout: T });
  assert.equal(await banner.textContent(), problem);
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, 'rule-file-ignored.png'), animations: 'disabled' });

  await page.locator('#openSettings').click();
  await page.locator('#dlg[open]').waitFor({ timeout: T });
  await page.locator('.tab[data-tab="rules"]').click();
  assert.ok(await page.locator('#save').isHidden());
  const rows = page.locator('#ruleFiles .rf');
  await rows.nth(1).waitFor({ timeout: T });
  assert.equal(await rows.count(), 2);
  assert.equal(await rows.nth(0).locator('code').textContent(), userFile);
  assert.equal(await rows.nth(0).locator('.st.bad').textContent(), problem.replace(' Fix it and start the worker again.', ''));
  assert.equal(await rows.nth(1).locator('code').textContent(), projectFile);
  assert.equal(await rows.nth(1).locator('.st').textContent(), '1 rule in force since the worker started.');
  await page.locator('#dlg').screenshot({ path: path.join(ARTIFACTS, 'rule-files-settings.png'), animations: 'disabled' });
  await page.locator('#closeSettings').click();

  // Bare `make` under `make *`: the card says the rule needs an argument.
  await provider.queue(shellCall('call_make', 'make'), textReply('asked'));
  await send(page, 'build it');
  const perm = page.locator('#msgs .perm').last();
  await perm.waitFor({ timeout: T });
  const why = perm.locator('.why');
  assert.equal(await why.textContent(),
    'Asked because no permission rule allows make alone: the rule "shell": {"make *": "allow"} needs an argument after it.');
  assert.deepEqual(await why.locator('code').allTextContents(), ['make']);
  await perm.screenshot({ path: path.join(ARTIFACTS, 'question-with-reason.png'), animations: 'disabled' });
  await perm.getByRole('button', { name: 'Deny' }).click();
  await idle(page);
  assert.equal(await page.locator('#msgs .perm b').last().textContent(), 'Denied: shell');
  worker.child.kill('SIGKILL');
});

// ---- MCP editor ----------------------------------------------------------------

pageTest('MCP editor: add, disable, refresh, show, delete and the raw editor', async (page) => {
  const fakeArgs = [path.join(H.repoPath(), 'tests/peers/mcp_fake_stdio.py'), 'plain'];
  await openApp(page);
  await page.locator('#openSettings').click();
  await page.locator('.tab[data-tab="mcp"]').click();
  const fake = page.locator('#mcpList .srv').filter({ has: page.locator('.nm', { hasText: /^fake$/ }) });
  await fake.waitFor({ timeout: T });
  assert.equal(await fake.locator('.tp').textContent(), 'stdio');
  await fake.locator('.st.ok').waitFor({ timeout: T });
  assert.match(await text(page, '#mcpPath'), /^MCP config · .*mcp\.json$/);

  // Checks refuse before anything is saved.
  const refusals = [
    [{}, 'Name is required.'],
    [{ mcpName: 'fake' }, 'A server named "fake" already exists.'],
    [{ mcpName: 'two' }, 'Command is required.'],
    [{ mcpName: 'two', mcpCmd: 'x', mcpEnv: '=v' }, 'Environment lines must look like KEY=value.'],
  ];
  for (const [fields, message] of refusals) {
    for (const id of ['mcpName', 'mcpCmd', 'mcpEnv']) await page.locator('#' + id).fill(fields[id] || '');
    await page.locator('#mcpAdd').click();
    assert.equal(await text(page, '#mcpMsg'), message);
  }
  await page.locator('#mcpType button[data-t="http"]').click();
  assert.ok(await page.locator('#mcpStdio').isHidden());
  assert.equal(await page.locator('#mcpType button[data-t="http"]').getAttribute('aria-checked'), 'true');
  await page.locator('#mcpUrl').fill('ftp://x');
  await page.locator('#mcpAdd').click();
  assert.equal(await text(page, '#mcpMsg'), 'URL must start with http:// or https://');
  await page.locator('#mcpUrl').fill('HTTP://127.0.0.1:9/sse/');
  await page.locator('#mcpHdrs').fill(': v');
  await page.locator('#mcpAdd').click();
  assert.equal(await text(page, '#mcpMsg'), 'Header lines must look like Name: value.');
  await page.locator('#mcpType button[data-t="stdio"]').click();

  await page.locator('#mcpName').fill('second');
  await page.locator('#mcpCmd').fill('/usr/bin/python3');
  await page.locator('#mcpArgs').fill(fakeArgs.join('\n') + '\n\n');
  await page.locator('#mcpEnv').fill('A_VAR= spaced value');
  await page.locator('#mcpTimeout').fill('12');
  await page.locator('#mcpAdd').click();
  await page.locator('#mcpMsg').filter({ hasText: /^Added: .+\.$/ }).waitFor({ timeout: T });
  assert.equal(await page.locator('#mcpName').inputValue(), '');
  const file = JSON.parse(await page.locator('#mcpText').inputValue());
  assert.deepEqual(file.mcpServers.second, { command: '/usr/bin/python3', args: fakeArgs, env: { A_VAR: ' spaced value' }, timeout: 12 });

  // A count of one is said in the singular, in the entry and in the note.
  await page.locator('#mcpName').fill('single');
  await page.locator('#mcpCmd').fill('/usr/bin/python3');
  await page.locator('#mcpArgs').fill(fakeArgs[0] + '\nsingle');
  await page.locator('#mcpEnv').fill('');
  await page.locator('#mcpTimeout').fill('');
  await page.locator('#mcpAdd').click();
  await page.locator('#mcpMsg').filter({ hasText: 'Added: 1 tool.' }).waitFor({ timeout: T });
  const single = page.locator('#mcpList .srv').filter({ has: page.locator('.nm', { hasText: /^single$/ }) });
  assert.equal(await single.locator('.st').textContent(), '1 tool');
  assert.match(await text(page, '#mcpLog'), /^single: 1 tool$/m);
  page.once('dialog', (d) => d.accept());
  await single.getByRole('button', { name: 'Delete' }).click();
  await page.waitForFunction(() => ![...document.querySelectorAll('#mcpList .srv .nm')].some((n) => n.textContent === 'single'), null, { timeout: T });

  const second = page.locator('#mcpList .srv').filter({ has: page.locator('.nm', { hasText: /^second$/ }) });
  await second.getByRole('button', { name: 'Disable' }).click();
  await second.getByRole('button', { name: 'Enable' }).waitFor({ timeout: T });
  assert.equal(JSON.parse(await page.locator('#mcpText').inputValue()).mcpServers.second.disabled, true);
  await second.getByRole('button', { name: 'Enable' }).click();
  await second.getByRole('button', { name: 'Disable' }).waitFor({ timeout: T });

  await fake.getByRole('button', { name: 'Refresh tools' }).click();
  await page.waitForFunction(() => document.getElementById('mcpMsg').textContent === '', null, { timeout: T });
  await fake.getByRole('button', { name: 'Show' }).click();
  assert.match(await fake.locator('pre.tools').textContent(), /echo/);
  await fake.getByRole('button', { name: 'Hide' }).click();
  assert.equal(await fake.locator('pre.tools').count(), 0);

  page.once('dialog', (d) => { assert.equal(d.message(), 'Delete MCP server "second"?'); d.dismiss(); });
  await second.getByRole('button', { name: 'Delete' }).click();
  assert.equal(await second.count(), 1);
  page.once('dialog', (d) => d.accept());
  await second.getByRole('button', { name: 'Delete' }).click();
  await page.waitForFunction(() => ![...document.querySelectorAll('#mcpList .srv .nm')].some((n) => n.textContent === 'second'), null, { timeout: T });

  // The raw editor: a refused text changes nothing; an empty list empties the list.
  await page.locator('details.raw summary').click();
  await page.locator('#mcpText').fill('[]');
  await page.locator('#mcpSave').click();
  await page.locator('#mcpLog').filter({ hasText: /config must be a JSON object/ }).waitFor({ timeout: T });
  assert.equal(await page.locator('#mcpList .srv').count(), 1);
  await page.locator('#mcpText').fill('{"mcpServers": {}}');
  await page.locator('#mcpSave').click();
  await page.locator('#mcpList').filter({ hasText: 'No MCP servers yet. Add one below.' }).waitFor({ timeout: T });
  assert.equal(fs.readFileSync(path.join(server.home, '.config/kelmharness/mcp.json'), 'utf8'), '{"mcpServers": {}}');
}, { statuses: [400] });

// A second Add while the first server still connects (held at its start here until the
// test opens its gate): the second waits for the first, says so, and both end up saved and
// connected. The tab is photographed while the second waits and once both have come.
pageTest('MCP editor: a second Add while the first connects waits for it, and both are added', async (page) => {
  const fake = path.join(H.repoPath(), 'tests/peers/mcp_fake_stdio.py');
  const gate = path.join(H.tempFolder('velmora-gate-'), 'gate');
  require('node:child_process').execFileSync('mkfifo', [gate]);
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await openApp(page);
  await page.locator('#openSettings').click();
  await page.locator('.tab[data-tab="mcp"]').click();
  const add = async (name, args) => {
    await page.locator('#mcpName').fill(name);
    await page.locator('#mcpCmd').fill('/usr/bin/python3');
    await page.locator('#mcpArgs').fill(args.join('\n'));
    await page.locator('#mcpAdd').click();
  };
  await add('slow', [fake, 'gated', gate]);
  assert.equal(await text(page, '#mcpMsg'), 'Connecting to "slow"\u2026');
  // Opened once the first server has started and waits at the gate: its save is connecting.
  const opener = await fs.promises.open(gate, 'w');
  await add('quick', [fake, 'single']);
  assert.equal(await text(page, '#mcpMsg'), 'Connecting to "quick"\u2026 It waits for the save before it.');
  await page.screenshot({ path: path.join(ARTIFACTS, 'mcp-second-add-waiting.png') });
  await opener.close();

  await page.locator('#mcpMsg').filter({ hasText: 'Added: 1 tool.' }).waitFor({ timeout: T });
  for (const name of ['slow', 'quick']) {
    await page.locator('#mcpList .srv').filter({ has: page.locator('.nm', { hasText: new RegExp('^' + name + '$') }) })
      .locator('.st.ok').waitFor({ timeout: T });
  }
  assert.equal(await page.locator('#mcpName').inputValue(), '');
  const saved = JSON.parse(fs.readFileSync(path.join(server.home, '.config/kelmharness/mcp.json'), 'utf8'));
  assert.deepEqual(Object.keys(saved.mcpServers).filter((n) => n === 'slow' || n === 'quick').sort(), ['quick', 'slow']);
  await page.screenshot({ path: path.join(ARTIFACTS, 'mcp-two-adds-message.png') });
  await page.locator('#tab-mcp h3').first().scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(ARTIFACTS, 'mcp-two-adds.png') });

  // The servers go again, so the tests after this one find the list as it was.
  for (const name of ['slow', 'quick']) {
    const entry = page.locator('#mcpList .srv').filter({ has: page.locator('.nm', { hasText: new RegExp('^' + name + '$') }) });
    page.once('dialog', (d) => d.accept());
    await entry.getByRole('button', { name: 'Delete' }).click();
    await entry.waitFor({ state: 'detached', timeout: T });
  }
  fs.rmSync(path.dirname(gate), { recursive: true, force: true });
});

// ---- screenshots ---------------------------------------------------------------

const THEMES = [['system-light', 'system', 'light'], ['system-dark', 'system', 'dark'],
  ['midnight', 'midnight', 'light'], ['paper', 'paper', 'dark']];
const SIZES = [['desktop', 1280, 800], ['phone', 390, 844]];

// What is wrong with the header at the current viewport size, as texts (none when it fits):
// a page wider than the viewport, a header part outside it, a model chip that left the row
// of the name, or a chip that cuts its text while its row still has room (the spacer counts
// as room).
function headerFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const width = document.documentElement.clientWidth;
    const pageWidth = document.documentElement.scrollWidth;
    if (pageWidth > width) faults.push(`the page is ${pageWidth}px wide in a ${width}px viewport`);
    const top = document.querySelector('header.top');
    const parts = [...top.children].filter((el) => el.getBoundingClientRect().width > 0);
    for (const el of parts) {
      const b = el.getBoundingClientRect();
      if (b.left < 0 || b.right > width) faults.push(`${el.id || el.className} spans ${b.left} to ${b.right}px`);
    }
    const model = document.getElementById('model');
    const chip = model.getBoundingClientRect();
    const brand = top.querySelector('.brand').getBoundingClientRect();
    if (chip.top >= brand.bottom || chip.bottom <= brand.top) faults.push('the model chip is not in the row of the name');
    if (model.scrollWidth > model.clientWidth) {
      const style = getComputedStyle(top);
      const before = parts.slice(0, parts.indexOf(model)).filter((el) => !el.classList.contains('grow')).pop();
      const roomLeft = chip.left - before.getBoundingClientRect().right - parseFloat(style.columnGap);
      const roomRight = top.getBoundingClientRect().right - parseFloat(style.paddingRight) - chip.right;
      if (roomLeft > 1 || roomRight > 1) faults.push(`the model chip cuts "${model.textContent}" with ${roomLeft}px free before it and ${roomRight}px after it`);
    }
    return faults;
  });
}

pageTest('screenshots of every theme at desktop and phone widths', async (page) => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await provider.queue({ content: [{ type: 'text', text: REPLY_MD.replace(/<script>.*$/, '- [x] read the tree\n- [ ] write the plan\n\n> Ask before **deleting** anything.') }] },
    shellCall('call_shot', 'ls'), textReply('Done: the workspace is empty.'));
  await openApp(page);
  await page.locator('#newChat').click();
  await page.locator('#msgs .empty').waitFor({ timeout: T });
  await send(page, 'Look around the workspace and tell me what you find.');
  await idle(page);
  await send(page, 'and list it');
  await idle(page);
  for (const [label, theme, scheme] of THEMES) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.evaluate(async (v) => (await import('/assets/theme.js')).setTheme(v), theme);
    const want = theme === 'system' ? scheme : theme;
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), want);
    for (const [size, width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      assert.deepEqual(await headerFaults(page), [], `${label} at ${size} width`);
      await page.screenshot({ path: path.join(ARTIFACTS, `${label}-${size}.png`), animations: 'disabled' });
    }
  }
  // A name longer than any phone row stays in the row, ellipsised within its own box.
  const [, phoneWidth, phoneHeight] = SIZES.find(([size]) => size === 'phone');
  await page.setViewportSize({ width: phoneWidth, height: phoneHeight });
  const badge = await text(page, '#model');
  await page.locator('#model').evaluate((el) => { el.textContent = 'accounts/example/models/a-model-name-longer-than-a-phone-row-2026-12 · openai · no stream'; });
  assert.deepEqual(await headerFaults(page), []);
  await page.screenshot({ path: path.join(ARTIFACTS, 'long-model-phone.png'), animations: 'disabled' });
  await page.locator('#model').evaluate((el, t) => { el.textContent = t; }, badge);
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.locator('#toggleLogs').click();
  await page.locator('#lbody .lr').first().waitFor({ timeout: T });
  await page.screenshot({ path: path.join(ARTIFACTS, 'paper-logs-desktop.png'), animations: 'disabled' });
  await page.locator('#toggleLogs').click();
  await page.locator('#openSettings').click();
  await page.locator('#dlg[open]').waitFor({ timeout: T });
  await page.locator('.tab[data-tab="appearance"]').click();
  await page.screenshot({ path: path.join(ARTIFACTS, 'paper-settings-desktop.png'), animations: 'disabled' });
  await page.evaluate(async () => (await import('/assets/theme.js')).setTheme('system'));
  console.log('# screenshots in ' + ARTIFACTS);
  assert.ok(fs.readdirSync(ARTIFACTS).filter((f) => f.endsWith('.png')).length >= 10);
});

// ---- streams and statistics under a misbehaving server --------------------------

pageTest('stream reading keeps characters split between reads whole', async (page) => {
  await openApp(page);
  const got = await page.evaluate(async () => {
    const bytes = new TextEncoder().encode('data: {"d":"h\u00e9llo \u{1F600}"}\n\n: ping\n\ndata: {"d":"\u20ac"}\n\n');
    // Cut inside the two-byte é, inside the four-byte emoji and inside the euro sign.
    const cuts = [13, 21, 23, bytes.length - 6, bytes.length - 5];
    const parts = [];
    let from = 0;
    for (const c of cuts) { parts.push(bytes.slice(from, c)); from = c; }
    parts.push(bytes.slice(from));
    const body = new ReadableStream({ pull(ctrl) { const p = parts.shift(); if (p) ctrl.enqueue(p); else ctrl.close(); } });
    const blocks = [];
    const { readBlocks } = await import('/assets/api.js');
    await readBlocks(body, (json) => blocks.push(JSON.parse(json).d));
    return blocks;
  });
  assert.deepEqual(got, ['h\u00e9llo \u{1F600}', '\u20ac']);
});

pageTest('the log stream backs off and waits out Retry-After', async (page) => {
  const answers = [500, 500, 500, 429, 503];
  let calls = 0;
  await page.route('**/api/events*', (route) => {
    const status = answers[Math.min(calls++, answers.length - 1)];
    const headers = status === 429 ? { 'Retry-After': '7' } : {};
    return route.fulfill({ status, headers, contentType: 'application/json', body: '{"error":"x"}' });
  });
  await page.clock.install();
  await page.addInitScript(() => {
    window.__eventTimes = [];
    window.__eventAnswered = [];
    const real = window.fetch;
    window.fetch = function (url, opts) {
      if (!String(url).startsWith('/api/events')) return real.call(this, url, opts);
      window.__eventTimes.push(Date.now());
      const answered = () => window.__eventAnswered.push(Date.now());
      const reply = real.call(this, url, opts);
      reply.then(answered, answered);
      return reply;
    };
  });
  await openApp(page);
  // The page's own timers are fake here, so the wait is polled from outside.
  const waitCalls = async (n) => {
    const deadline = Date.now() + T;
    for (let i = 0; i < 3000 && Date.now() < deadline; i++) {
      if (await page.evaluate(() => window.__eventTimes.length) >= n) return;
      await new Promise((r) => setTimeout(r, 10));
    }
    assert.fail(`fewer than ${n} event stream requests`);
  };
  await waitCalls(1);
  for (const [step, n] of [[1500, 2], [3000, 3], [6000, 4], [7000, 5]]) {
    await page.clock.runFor(step);
    await waitCalls(n);
  }
  const { times, answered } = await page.evaluate(() => ({ times: window.__eventTimes, answered: window.__eventAnswered }));
  // The wait starts when a failed request's answer arrives, and a loaded machine can take
  // seconds to deliver it, so each gap runs from one answer to the next request. The clock
  // also runs by itself, so each gap is checked against the next step up: 1.5 s doubling
  // for failures, the 7 s of Retry-After (not the 12 s doubling).
  const gaps = times.slice(1, 5).map((t, i) => t - answered[i]);
  [[1500, 3000], [3000, 6000], [6000, 12000], [7000, 12000]].forEach(([low, high], i) => {
    assert.ok(gaps[i] >= low && gaps[i] < high, `gap ${i}: ${gaps.join(', ')}`);
  });
}, { statuses: [429, 500, 503] });

pageTest('a refused token on the log stream signs the tab out', async (page) => {
  await page.route('**/api/events*', (route) => route.fulfill({ status: 401, contentType: 'application/json', body: '{"error":"missing or wrong token"}' }));
  await clearStorage(page, server.url);
  await page.goto(server.tokenUrl);
  await page.locator('#loginForm').waitFor({ state: 'visible', timeout: T });
  assert.equal(await page.evaluate(() => sessionStorage.getItem('kelm-token')), null);
}, { statuses: [401] });

const SYS = [
  ['no /proc files', { busy: false, cores: 4, cpu_pct: null, load: [], mem_total_kb: null, rss_kb: null, temp_c: null, uptime_s: null },
    'no device stats available'],
  ['one core', { load: [0.5], cores: 1 }, 'load 0.5 / 1 core'],
  ['markup where numbers belong', { cpu_pct: '<img src=x onerror="window.__x=1">', load: ['<b>1</b>', 0.5], cores: '<i>2</i>',
    mem_total_kb: 2097152, mem_avail_kb: '<u>', uptime_s: 90061 }, 'load 0.5RAM 2.0 / 2.0 GiBup 1d 1h'],
  ['full set', { cpu_pct: 93.44, load: [1.5, 0.25, 3], cores: 8, mem_total_kb: 16777216, mem_avail_kb: 4194304,
    swap_total_kb: 1048576, swap_free_kb: 524288, rss_kb: 51200, temp_c: 72.6, uptime_s: 7300 },
    'CPU 93%load 1.5 0.25 3 / 8 coresRAM 12.0 / 16.0 GiBswap 0.5 / 1.0 GiBharness 50 MiBtemp 73°Cup 2h'],
];

pageTest('device statistics: missing values, values that are not numbers, meters', async (page) => {
  let reply = null;
  await page.route('**/api/sys', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) }));
  await openApp(page);
  for (const [name, body, want] of SYS) {
    reply = body;
    await page.evaluate(() => localStorage.setItem('kelm-logs', '0'));
    if (await page.locator('#logs').isVisible()) await page.locator('#toggleLogs').click();
    await page.locator('#toggleLogs').click();
    const whole = new RegExp('^' + want.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&') + '$');
    await page.locator('#lsys').filter({ hasText: whole }).waitFor({ timeout: T }).catch(async () => {
      assert.fail(`${name}: ${await text(page, '#lsys')}`);
    });
    assert.equal(await page.locator('#lsys img').count(), 0, name);
  }
  assert.deepEqual(await page.locator('#lsys .bar').evaluateAll((b) => b.map((x) => x.className)), ['bar hot', 'bar warm', 'bar warm']);
  assert.equal(await page.evaluate(() => window.__x), undefined);
});
