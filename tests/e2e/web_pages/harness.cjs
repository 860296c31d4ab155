// Real peers for the browser tests and the page benchmark: the fake model provider,
// velmora-worker serving its pages, and headless Chromium. Everything listens on
// loopback, and everything started here is ended by `stopAll`.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { repo, npmRequire } = require('./support.cjs');

const PYTHON = '/usr/bin/python3';
const CHROMIUM = process.env.VELMORA_CHROMIUM || '/usr/bin/chromium';
const WAIT_MS = 30000;

const children = new Set();
const folders = new Set();

function tempFolder(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  folders.add(dir);
  return dir;
}

function start(argv, options) {
  const child = spawn(argv[0], argv.slice(1), { stdio: ['pipe', 'pipe', 'pipe'], ...options });
  children.add(child);
  child.on('exit', () => children.delete(child));
  child.output = '';
  child.on('error', (e) => { child.output += `cannot start ${argv[0]}: ${e.message}\n`; });
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  return child;
}

// Resolves with the first match of `pattern` in the child's output; fails when the
// child ends first or nothing comes within the time limit.
function waitForOutput(child, pattern, what) {
  return new Promise((resolve, reject) => {
    const check = () => {
      const m = child.output.match(pattern);
      if (m) { done(); resolve(m); }
    };
    const ended = (code) => { done(); reject(new Error(`${what} ended (${code}) before it was ready: ${child.output}`)); };
    const timer = setTimeout(() => { done(); reject(new Error(`${what} not ready within ${WAIT_MS} ms: ${child.output}`)); }, WAIT_MS);
    const done = () => {
      clearTimeout(timer);
      child.stdout.off('data', check);
      child.stderr.off('data', check);
      child.off('exit', ended);
    };
    child.stdout.on('data', check);
    child.stderr.on('data', check);
    child.on('exit', ended);
    check();
  });
}

async function startProvider() {
  const child = start([PYTHON, path.join(repo, 'tests/peers/fake_provider.py'), '--exit-on-stdin-eof'], {});
  const m = await waitForOutput(child, /PORT (\d+)/, 'fake provider');
  const base = `http://127.0.0.1:${m[1]}`;
  const control = async (route, body) => {
    const res = await fetch(base + route, body === undefined ? {} : {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
    });
    return res.json();
  };
  return {
    base, child,
    queue: (...replies) => control('/_control/replies', { replies }),
    reset: () => control('/_control/reset', {}),
    requests: async () => (await control('/_control/requests')).requests,
  };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// Readiness is the first answered request.
async function waitForServer(url, child) {
  const deadline = Date.now() + WAIT_MS;
  for (let i = 0; i < 600 && Date.now() < deadline; i++) {
    if (child.exitCode !== null) throw new Error('velmora-worker ended: ' + child.output);
    try {
      const res = await fetch(url + 'api/auth');
      if (res.ok) return;
    } catch (e) { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('velmora-worker did not answer: ' + child.output);
}

// Starts `velmora-worker --serve` in a workspace of its own, with the fake provider
// and a fake MCP server on standard input and output. `rules`: the text of the user rule
// file (beside the settings file); `projectRules`: the workspace's, read with
// --trust-project.
async function startWorker({ provider, credentials = null, mcp = true, worker, rules = null, projectRules = null }) {
  const dir = tempFolder('velmora-pages-');
  const home = path.join(dir, 'home');
  const ws = path.join(dir, 'ws');
  fs.mkdirSync(path.join(home, '.config', 'kelmharness'), { recursive: true, mode: 0o700 });
  fs.mkdirSync(ws);
  if (rules !== null) fs.writeFileSync(path.join(home, 'permissions.json'), rules, { mode: 0o600 });
  const extra = [];
  if (projectRules !== null) {
    fs.mkdirSync(path.join(ws, '.kelmharness'));
    fs.writeFileSync(path.join(ws, '.kelmharness', 'permissions.json'), projectRules);
    extra.push('--trust-project');
  }
  if (mcp) {
    const file = { mcpServers: { fake: { command: PYTHON, args: [path.join(repo, 'tests/peers/mcp_fake_stdio.py'), 'plain'] } } };
    fs.writeFileSync(path.join(home, '.config', 'kelmharness', 'mcp.json'), JSON.stringify(file, null, 2) + '\n', { mode: 0o600 });
  }
  const token = 'pages-test-token-' + Math.random().toString(16).slice(2).padEnd(16, '0');
  const env = {
    PATH: process.env.PATH, HOME: home, KELM_CONFIG: path.join(home, 'config.json'),
    KELM_TOKEN: token, ANTHROPIC_API_KEY: 'test-key-123456', ANTHROPIC_BASE_URL: provider.base,
    ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0',
  };
  if (credentials) { env.KELM_USER = credentials.user; env.KELM_PASSWORD = credentials.password; }
  let lastError;
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const child = start([worker, '--serve', '--host', '127.0.0.1', '--port', String(port), '--root', ws, ...extra], { env, cwd: ws });
    const url = `http://127.0.0.1:${port}/`;
    try {
      await waitForServer(url, child);
      return { url, token, child, home, ws, tokenUrl: url + '?token=' + token };
    } catch (e) {
      lastError = e;
      child.kill('SIGKILL');
    }
  }
  throw lastError;
}

const LAUNCH_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Gives a browser context or, when Chromium cannot start here, the reason.
async function launchChromium() {
  if (!fs.existsSync(CHROMIUM)) return { reason: `${CHROMIUM} is not installed` };
  const { chromium } = npmRequire('playwright-core');
  const profile = tempFolder('velmora-chromium-');
  try {
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM, headless: true, args: LAUNCH_ARGS, viewport: { width: 1280, height: 800 },
      acceptDownloads: true, timeout: WAIT_MS,
    });
    return { context };
  } catch (e) {
    return { reason: 'Chromium cannot start: ' + String(e.message).split('\n')[0] };
  }
}

// Collects what must never happen on a page: CSP violations, script errors and
// console errors (apart from the failed-request lines of statuses a test provokes).
async function watchPage(page) {
  const seen = { errors: [], allowedStatuses: new Set() };
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && !seen.allowedStatuses.has(r.status())) seen.errors.push(`HTTP ${r.status()} for ${r.url()}`);
  });
  page.on('pageerror', (e) => seen.errors.push('page error: ' + e.message));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const m = msg.text().match(/status of (\d+)/);
    if (m && seen.allowedStatuses.has(Number(m[1]))) return;
    seen.errors.push('console: ' + msg.text());
  });
  seen.check = async () => {
    let csp = [];
    try { csp = await page.evaluate(() => window.__cspViolations || []); } catch (e) { /* page gone */ }
    return seen.errors.concat(csp.map((v) => 'CSP violation: ' + v));
  };
  return seen;
}

function stopAll() {
  for (const child of children) {
    try { child.stdin.end(); } catch (e) { /* closed */ }
    try { child.kill('SIGKILL'); } catch (e) { /* gone */ }
  }
  for (const dir of folders) fs.rmSync(dir, { recursive: true, force: true });
  folders.clear();
}

function workerPath() {
  const p = process.env.VELMORA_WORKER || path.join(repo, 'build', 'bin', 'velmora-worker');
  if (!fs.existsSync(p)) throw new Error(`velmora-worker not found at ${p}; set VELMORA_WORKER`);
  return p;
}

module.exports = { repoPath: () => repo, startProvider, startWorker, launchChromium, watchPage, stopAll, tempFolder, workerPath, WAIT_MS };
