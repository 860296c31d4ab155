#!/usr/bin/env node
// Page responsiveness under load, in headless Chromium against the serving worker:
// one reply streamed as 5,000 text pieces, then 20,000 log records arriving at the
// log panel in one burst. Reports the main thread's long tasks (over 50 ms, from the
// Long Tasks API) and how long clicks waited for their handler, per phase.
//
// Usage: node bench/web_pages_bench.cjs [path/to/velmora-worker]
// (default: build/bin/velmora-worker; use an optimised build for figures).
'use strict';
const path = require('node:path');
const H = require('../tests/e2e/web_pages/harness.cjs');

const DELTAS = 5000;
const RECORDS = 20000;

async function instrument(page) {
  await page.addInitScript(() => {
    window.__long = [];
    window.__clicks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__long.push({ at: e.startTime, ms: e.duration });
    }).observe({ type: 'longtask', buffered: true });
    document.addEventListener('click', (e) => window.__clicks.push(performance.now() - e.timeStamp), true);
  });
}

// Clicks a harmless spot every few milliseconds until `done` resolves.
async function clickWhile(page, done) {
  let finished = false;
  done.then(() => { finished = true; }, () => { finished = true; });
  for (let i = 0; i < 100000 && !finished; i++) {
    await page.mouse.click(700, 790);
    await new Promise((r) => setTimeout(r, 20));
  }
  await done;
}

async function phase(page, name, run) {
  const t0 = await page.evaluate(() => { window.__long = []; window.__clicks = []; return performance.now(); });
  const started = Date.now();
  await clickWhile(page, run());
  const wall = Date.now() - started;
  const { long, clicks } = await page.evaluate(() => ({ long: window.__long, clicks: window.__clicks }));
  clicks.sort((a, b) => a - b);
  const pct = (p) => (clicks.length ? clicks[Math.min(clicks.length - 1, Math.floor(p * clicks.length))] : 0);
  return {
    phase: name, wall_ms: wall,
    long_tasks: long.length,
    long_task_max_ms: Math.round(Math.max(0, ...long.map((l) => l.ms))),
    long_tasks_over_100ms: long.filter((l) => l.ms > 100).length,
    long_task_list_ms: long.map((l) => `${Math.round(l.ms)}@${Math.round(l.at - t0)}`).join(' '),
    clicks: clicks.length, click_wait_p50_ms: +pct(0.5).toFixed(1), click_wait_p95_ms: +pct(0.95).toFixed(1),
    click_wait_max_ms: +(clicks.length ? clicks[clicks.length - 1] : 0).toFixed(1),
  };
}

function records(count) {
  const kinds = ['model_request', 'model_response', 'tool_start', 'tool_output', 'tool_end', 'step', 'permission_request'];
  let body = '';
  const now = Date.now();
  for (let seq = 0; seq < count; seq++) {
    const kind = kinds[seq % kinds.length];
    const rec = { seq, ts: now + seq, lvl: seq % 97 === 0 ? 'warn' : 'info', kind, msg: `record ${seq} of the burst` };
    if (kind === 'tool_output') Object.assign(rec, { msg: '', id: 'call_x', text: `line ${seq}\n` });
    if (kind === 'step') Object.assign(rec, { step: seq, max: count });
    if (kind === 'tool_start') rec.tool = 'shell';
    body += 'data: ' + JSON.stringify(rec) + '\n\n';
  }
  return body;
}

async function main() {
  const worker = process.argv[2] ? path.resolve(process.argv[2]) : path.join(H.repoPath(), 'build', 'bin', 'velmora-worker');
  process.env.VELMORA_WORKER = worker;
  const browser = await H.launchChromium();
  if (browser.reason) throw new Error(browser.reason);
  let server = null, page = null;
  try {
    const provider = await H.startProvider();
    server = await H.startWorker({ provider, mcp: false, worker: H.workerPath() });
    page = await browser.context.newPage();
    await instrument(page);

    // Phase 1: one reply of 5,000 pieces with some Markdown in it.
    const piece = ['Some **bold** text, ', '`code` and ', 'a [link](https://x.org) ', '\n\n- item ', 'words ', '\n```js\nx()\n```\n'];
    // One character per piece, so the reply arrives as exactly DELTAS text events.
    const reply = Array.from({ length: DELTAS }, (_, i) => piece[i % piece.length]).join('').slice(0, DELTAS);
    await provider.queue({ content: [{ type: 'text', text: reply, split: 1 }] });
    await page.goto(server.tokenUrl);
    await page.locator('#model').filter({ hasText: 'anthropic' }).waitFor({ timeout: H.WAIT_MS });
    const chat = await phase(page, `one reply in ${DELTAS} text pieces`, async () => {
      await page.evaluate(() => {
        document.getElementById('in').value = 'stream a long reply';
        document.getElementById('send').click();
      });
      await page.locator('#meta').filter({ hasText: 'tokens of context in use' }).waitFor({ timeout: 60000 });
    });
    const rendered = await page.locator('#msgs .msg.asst').last().evaluate((e) => e.querySelectorAll('.code').length);

    // Phase 2: 20,000 records in one burst into the open log panel.
    const burst = records(RECORDS);
    let served = false;
    await page.route('**/api/events*', (route) => {
      if (served) return route.fulfill({ status: 200, contentType: 'text/event-stream', body: '' });
      served = true;
      return route.fulfill({ status: 200, contentType: 'text/event-stream', body: burst });
    });
    await page.goto(server.tokenUrl);
    await page.locator('#model').filter({ hasText: 'anthropic' }).waitFor({ timeout: H.WAIT_MS });
    await page.locator('#toggleLogs').click();
    const logsModule = await page.evaluateHandle(() => import('/assets/logs.js'));
    const logs = await phase(page, `${RECORDS} log records in one burst`, async () => {
      await page.waitForFunction(([m, n]) => m.panel.last === n - 1 && !m.panel.queue.length, [logsModule, RECORDS], { timeout: 600000 });
    });
    const kept = await page.evaluate((m) => [m.panel.events.length, document.querySelectorAll('#lbody .lr').length], logsModule);

    console.log(JSON.stringify({ worker, chat: { ...chat, pieces: DELTAS, code_blocks_rendered: rendered },
      logs: { ...logs, kept_records: kept[0], rows: kept[1] } }, null, 2));
  } catch (e) {
    if (page) {
      await page.screenshot({ path: '/tmp/pg-bench-fail.png' }).catch(() => {});
      console.error('messages: ' + (await page.locator('#msgs').innerText().catch(() => '?')).slice(-600));
    }
    if (server) console.error('worker output:\n' + server.child.output.slice(-2000) + '\nexit: ' + server.child.exitCode);
    throw e;
  } finally {
    await browser.context.close().catch(() => {});
    H.stopAll();
  }
}

main().catch((e) => { console.error('web_pages_bench: ' + e.message); H.stopAll(); process.exit(1); });
