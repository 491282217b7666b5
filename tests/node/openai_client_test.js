// OpenAI's own Node client library against our /v1, with only its base
// address and key changed: chat and text completions, whole and streamed,
// plus the model list and a wrong key. Started by CTest with the program and
// a generated model; the client comes from the cache folder tools/setup.sh
// fills (pinned there), never from the network.
//
// usage: node openai_client_test.js --exe QUORVEL --model MODEL.gguf
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { createRequire } = require('node:module');

function arg(name) {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error(`missing ${name}`);
  return process.argv[i + 1];
}

function clientLibrary() {
  const cache = process.env.QUORVEL_CACHE || path.join(os.homedir(), '.cache', 'quorvel');
  const folder = path.join(cache, 'node-test');
  try {
    return createRequire(path.join(folder, 'package.json'))('openai');
  } catch (e) {
    throw new Error(`the openai package is not in ${folder}; run tools/setup.sh (${e.message})`);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitReady(base, child) {
  for (let i = 0; i < 600; i++) {
    if (child.exitCode !== null) throw new Error(`the service ended with ${child.exitCode}`);
    try {
      const r = await fetch(`${base}/api/ping`);
      if (r.ok && (await r.json()).quorvel === true) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the service did not answer /api/ping');
}

const MODEL = 'tiny.gguf';
const MESSAGES = [
  { role: 'system', content: 'You are terse.' },
  { role: 'user', content: 'Say hello.' },
];
// The generated model never ends an answer by itself: every answer runs to
// max_tokens and finishes with "length".
const MAX_TOKENS = 4;

async function checks(OpenAI, client) {
  const models = await client.models.list();
  assert.ok(models.data.some((m) => m.id === MODEL && m.object === 'model'), 'the model is listed');

  const chat = await client.chat.completions.create({ model: MODEL, messages: MESSAGES, max_tokens: MAX_TOKENS });
  assert.match(chat.id, /^chatcmpl-[0-9a-f]{24}$/);
  assert.equal(chat.object, 'chat.completion');
  assert.equal(chat.choices[0].message.role, 'assistant');
  assert.equal(typeof chat.choices[0].message.content, 'string');
  assert.ok(chat.choices[0].message.content.length > 0);
  assert.equal(chat.choices[0].finish_reason, 'length');
  assert.equal(chat.usage.completion_tokens, MAX_TOKENS);

  const stream = await client.chat.completions.create({
    model: MODEL, messages: MESSAGES, max_tokens: MAX_TOKENS, stream: true,
  });
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  assert.ok(chunks.length >= 3, `chunks: ${chunks.length}`);
  assert.equal(chunks[0].choices[0].delta.role, 'assistant');
  assert.equal(chunks.at(-1).choices[0].finish_reason, 'length');
  assert.ok(chunks.every((c) => c.id === chunks[0].id && c.object === 'chat.completion.chunk'));
  const streamed = chunks.map((c) => c.choices[0].delta.content ?? '').join('');
  assert.ok(streamed.length > 0, 'streamed text');

  // The helper that assembles a stream into a whole completion.
  const assembled = await client.chat.completions
    .stream({ model: MODEL, messages: MESSAGES, max_tokens: MAX_TOKENS })
    .finalChatCompletion();
  assert.equal(assembled.choices[0].finish_reason, 'length');
  assert.ok(assembled.choices[0].message.content.length > 0);

  const text = await client.completions.create({ model: MODEL, prompt: 'Once upon a time', max_tokens: MAX_TOKENS });
  assert.match(text.id, /^cmpl-[0-9a-f]{24}$/);
  assert.equal(text.object, 'text_completion');
  assert.ok(text.choices[0].text.length > 0);
  assert.equal(text.choices[0].finish_reason, 'length');

  const textStream = await client.completions.create({
    model: MODEL, prompt: 'Once upon a time', max_tokens: MAX_TOKENS, stream: true,
  });
  const textChunks = [];
  for await (const chunk of textStream) textChunks.push(chunk);
  assert.ok(textChunks.length >= 2);
  assert.equal(textChunks.at(-1).choices[0].finish_reason, 'length');
  assert.ok(textChunks.map((c) => c.choices[0].text).join('').length > 0);

  const wrong = new OpenAI({ baseURL: client.baseURL, apiKey: 'qvl-wrong', maxRetries: 0 });
  await assert.rejects(wrong.chat.completions.create({ model: MODEL, messages: MESSAGES, max_tokens: 1 }), (e) => {
    assert.ok(e instanceof OpenAI.AuthenticationError, `${e}`);
    assert.equal(e.status, 401);
    assert.equal(e.error.message, 'Invalid API key.');
    return true;
  });

  await assert.rejects(
    client.chat.completions.create({ model: MODEL, messages: [], max_tokens: 1 }),
    (e) => e instanceof OpenAI.BadRequestError && e.param === 'messages',
  );
}

async function main() {
  const OpenAI = clientLibrary();
  const exe = arg('--exe');
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-openai-'));
  fs.mkdirSync(path.join(home, 'models'));
  fs.mkdirSync(path.join(home, 'data'));
  fs.copyFileSync(arg('--model'), path.join(home, 'models', MODEL));
  fs.writeFileSync(path.join(home, 'data', 'config.json'),
    JSON.stringify({ models_dir: path.join(home, 'models') }, null, 2));

  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const env = { ...process.env, QUORVEL_HOME: path.join(home, 'data'), HOME: home, QUORVEL_PORT: String(port) };
  delete env.QUORVEL_HOST;
  for (const k of Object.keys(env)) if (k.startsWith('OPENAI_')) delete env[k];
  const child = spawn(exe, ['--server'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });

  try {
    await waitReady(base, child);
    const token = JSON.parse(fs.readFileSync(path.join(home, 'data', 'config.json'), 'utf8')).api_token;
    const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: token, maxRetries: 0, timeout: 120000 });
    await checks(OpenAI, client);
    console.log('openai client checks passed');
  } catch (e) {
    console.error(e);
    console.error('--- service output ---\n' + output);
    process.exitCode = 1;
  } finally {
    child.kill('SIGINT');
    await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
    fs.rmSync(home, { recursive: true, force: true });
  }
}

main();
