// Reads the fake provider's replies through the official client libraries and checks that
// they parse to the scripted blocks: the proof that the fake speaks both formats as real
// servers do. Usage: node sdk_parse.mjs CASES.json
// Exit status: 0 all good, 1 a mismatch, 77 the libraries are not installed (skipped).
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', 'npm', 'package.json'));

let Anthropic, OpenAI;
try {
  Anthropic = require('@anthropic-ai/sdk');
  Anthropic = Anthropic.default ?? Anthropic;
  OpenAI = require('openai');
  OpenAI = OpenAI.default ?? OpenAI;
} catch (e) {
  console.log(`skipped: the npm client libraries are not installed in tests/npm (${e.message})`);
  process.exit(77);
}

const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'));

function startFake() {
  return new Promise((resolve, reject) => {
    const child = spawn('/usr/bin/python3', [join(here, 'fake_provider.py'), '--exit-on-stdin-eof'],
                        { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    const timer = setTimeout(() => reject(new Error('the fake provider did not report its port')), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^PORT (\d+)\n/.exec(out);
      if (m) { clearTimeout(timer); resolve({ child, port: Number(m[1]) }); }
    });
    child.on('error', reject);
  });
}

async function script(port, replies) {
  const r = await fetch(`http://127.0.0.1:${port}/_control/replies`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(replies),
  });
  if (r.status !== 200) throw new Error(`scripting the fake failed: ${r.status}`);
}

// The blocks as the messages API defines them, thinking included.
function anthropicExpected(content) {
  return content.map((b) => {
    if (b.type === 'text') return { type: 'text', text: b.text };
    if (b.type === 'thinking') return { type: 'thinking', thinking: b.thinking, signature: b.signature ?? 'sig' };
    return { type: 'tool_use', id: b.id, name: b.name, input: b.input };
  });
}

function anthropicSeen(content) {
  return content.map((b) => {
    if (b.type === 'text') return { type: 'text', text: b.text };
    if (b.type === 'thinking') return { type: 'thinking', thinking: b.thinking, signature: b.signature };
    if (b.type === 'tool_use') return { type: 'tool_use', id: b.id, name: b.name, input: b.input };
    return { type: b.type };
  });
}

// Chat completions: the text, then the calls (reasoning is not part of the message).
function openaiExpected(content) {
  const text = content.filter((b) => b.type === 'text').map((b) => b.text).join('');
  const calls = content.filter((b) => b.type === 'tool_use')
    .map((b) => ({ id: b.id, name: b.name, input: b.input }));
  return { text: text === '' ? null : text, calls };
}

function openaiSeen(message) {
  const calls = (message.tool_calls ?? []).map((c) => ({
    id: c.id, name: c.function.name,
    input: c.function.arguments === '' ? {} : JSON.parse(c.function.arguments),
  }));
  return { text: message.content === '' ? null : message.content ?? null, calls };
}

const failures = [];
function check(name, seen, expected) {
  if (!isDeepStrictEqual(seen, expected)) {
    failures.push(`${name}\n  expected ${JSON.stringify(expected)}\n  seen     ${JSON.stringify(seen)}`);
  }
}

async function expectError(name, run, part) {
  try {
    await run();
    failures.push(`${name}: no error was raised`);
  } catch (e) {
    if (!String(e.message).includes(part)) failures.push(`${name}: error "${e.message}" lacks "${part}"`);
  }
}

const { child, port } = await startFake();
const base = `http://127.0.0.1:${port}`;
const anthropic = new Anthropic({ apiKey: 'sk-test-key', baseURL: base, maxRetries: 0 });
const openai = new OpenAI({ apiKey: 'sk-test-key', baseURL: `${base}/v1`, maxRetries: 0 });
const request = { model: 'fake-model', max_tokens: 64, messages: [{ role: 'user', content: 'hi' }] };

try {
  for (const c of cases) {
    for (const extra of [{}, { ping: true, crlf: true }]) {
      const label = `${c.name}${extra.ping ? ' (pings, CRLF)' : ''}`;
      await script(port, [{ ...extra, content: c.content }]);
      const streamed = await anthropic.messages.stream(request).finalMessage();
      check(`anthropic streamed: ${label}`, anthropicSeen(streamed.content), anthropicExpected(c.content));

      await script(port, [{ ...extra, content: c.content }]);
      const chat = await openai.chat.completions.stream(request).finalChatCompletion();
      check(`openai streamed: ${label}`, openaiSeen(chat.choices[0].message), openaiExpected(c.content));
    }
    await script(port, [{ content: c.content }]);
    const whole = await anthropic.messages.create(request);
    check(`anthropic whole: ${c.name}`, anthropicSeen(whole.content), anthropicExpected(c.content));

    await script(port, [{ content: c.content }]);
    const chatWhole = await openai.chat.completions.create(request);
    check(`openai whole: ${c.name}`, openaiSeen(chatWhole.choices[0].message), openaiExpected(c.content));
  }

  const text = [{ type: 'text', text: 'partial' }];
  await script(port, [{ content: text, error_event: { type: 'overloaded_error', message: 'Overloaded' } }]);
  await expectError('anthropic error event', () => anthropic.messages.stream(request).finalMessage(), 'Overloaded');
  await script(port, [{ content: text, error_event: { message: 'upstream failed', type: 'server_error' } }]);
  await expectError('openai error chunk', () => openai.chat.completions.stream(request).finalChatCompletion(),
                    'upstream failed');
  await script(port, [{ preset: 'overflow' }]);
  await expectError('anthropic overflow body', () => anthropic.messages.create(request), 'prompt is too long');
  await script(port, [{ preset: 'overflow' }]);
  await expectError('openai overflow body', () => openai.chat.completions.create(request), 'maximum context length');
} finally {
  child.stdin.end();
}

if (failures.length) {
  console.log(`${failures.length} mismatch(es):\n${failures.join('\n')}`);
  process.exit(1);
}
console.log(`all ${cases.length} cases parse alike through both client libraries`);
