// Drives the built `lirvex mcp` with the official MCP TypeScript SDK client: the handshake on each
// protocol version, the tool list, a call forwarded to a stand-in reader, a local call, and a
// clean close.
//
//   node sdk-client-test.mjs <lirvex program> <fake reader program>
//
// Exits 77 (skipped) when the SDK has not been installed (scripts/setup installs it).
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

const require = createRequire(import.meta.url);
let sdk;
try {
  sdk = {
    Client: (await import('@modelcontextprotocol/sdk/client/index.js')).Client,
    StdioClientTransport: (await import('@modelcontextprotocol/sdk/client/stdio.js')).StdioClientTransport,
  };
} catch {
  console.log('skipped: the MCP SDK is not installed here (run scripts/setup)');
  process.exit(77);
}
const Ajv = require('ajv').default;

const [program, fakeReader] = process.argv.slice(2);
if (!program || !fakeReader) {
  console.error('usage: node sdk-client-test.mjs <lirvex program> <fake reader program>');
  process.exit(2);
}

const expectedTools = [
  'open', 'reveal', 'highlight', 'get_visible_context', 'list_open', 'get_capabilities', 'open_document',
  'review_document', 'list_documents', 'list_inbox_files', 'read_inbox_files', 'record_inbox_delivery',
  'get_context_packet', 'get_selection', 'get_outline', 'revise_selection', 'export_document',
  'list_annotations', 'get_annotation', 'register_output', 'complete_round', 'record_change', 'declare_task',
  'post_thread_message', 'ack_round', 'release_task', 'claim_task',
];
const versions = ['2025-11-25', '2025-06-18', '2025-03-26', '2024-11-05'];

const scratch = mkdtempSync(join(tmpdir(), 'lirvex-sdk-'));
const socket = join(scratch, 'mcp.sock');

function startReader() {
  const script = join(scratch, 'reader.json');
  writeFileSync(script, JSON.stringify({
    socket,
    exit_after_ms: 60000,
    methods: { list_open: { result: { paths: ['/tmp/a.md'], count: 1 } } },
  }));
  const child = spawn(fakeReader, [script], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    child.once('error', reject);
    child.stdout.on('data', (chunk) => {
      if (chunk.toString().includes('ready')) resolve(child);
    });
  });
}

// The SDK client always asks for its newest version; this transport rewrites the request so the
// server is asked for the version under test, and keeps the version the server answered.
class VersionTransport {
  constructor(inner, version) {
    this.inner = inner;
    this.version = version;
    this.answered = undefined;
    inner.onclose = () => this.onclose?.();
    inner.onerror = (error) => this.onerror?.(error);
    inner.onmessage = (message) => {
      if (message.id === this.initializeID && message.result) this.answered = message.result.protocolVersion;
      this.onmessage?.(message);
    };
  }
  start() { return this.inner.start(); }
  close() { return this.inner.close(); }
  setProtocolVersion(version) { this.inner.setProtocolVersion?.(version); }
  get pid() { return this.inner.pid; }
  send(message, options) {
    if (message.method === 'initialize') {
      this.initializeID = message.id;
      message = { ...message, params: { ...message.params, protocolVersion: this.version } };
    }
    return this.inner.send(message, options);
  }
}

async function session(version) {
  const stderr = [];
  const inner = new sdk.StdioClientTransport({
    command: program,
    args: ['mcp', '--provider', 'sdk-test'],
    env: {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: scratch,
      XDG_DATA_HOME: join(scratch, 'data'),
      XDG_CONFIG_HOME: join(scratch, 'config'),
      TMPDIR: scratch,
      // A store of its own per session: the first local call creates it, and a server finding
      // one at start registers a session (and says so on standard error).
      LIRVEX_COLLAB_STORE_DIR: join(scratch, `store-${version}`),
      LIRVEX_MCP_SOCKET_PATH: socket,
      LIRVEX_MCP_NO_LAUNCH: '1',
      LIRVEX_MCP_RETRY_ATTEMPTS: '1',
      ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? '',
      UBSAN_OPTIONS: process.env.UBSAN_OPTIONS ?? '',
    },
    stderr: 'pipe',
  });
  inner.stderr?.on('data', (chunk) => stderr.push(chunk.toString()));
  const transport = new VersionTransport(inner, version);
  const client = new sdk.Client({ name: 'lirvex-sdk-test', version: '1.0.0' });
  await client.connect(transport);

  assert.equal(transport.answered, version, `negotiated version for ${version}`);
  assert.deepEqual(client.getServerVersion(), { name: 'lirvex', version: '0.1.4' });
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
  assert.match(client.getInstructions() ?? '', /^Lirvex /);

  const { tools, nextCursor } = await client.listTools();
  assert.equal(nextCursor, undefined);
  assert.deepEqual(tools.map((tool) => tool.name), expectedTools);
  const ajv = new Ajv({ strict: false });
  for (const tool of tools) {
    assert.equal(tool.inputSchema.type, 'object', tool.name);
    assert.ok(ajv.validateSchema(tool.inputSchema), `${tool.name}: ${ajv.errorsText()}`);
    ajv.compile(tool.inputSchema);
  }

  const forwarded = await client.callTool({ name: 'list_open', arguments: {} });
  assert.deepEqual(forwarded, {
    content: [{ type: 'text', text: '{"count":1,"paths":["\\/tmp\\/a.md"]}' }],
    isError: false,
  });

  const refused = await client.callTool({ name: 'claim_task', arguments: { task_id: 't-1' } });
  assert.deepEqual(refused, {
    content: [{ type: 'text', text: '需要 session_id（本进程未登记会话时必须显式给）' }],
    isError: true,
  });
  const declared = await client.callTool({ name: 'declare_task', arguments: { title: 'sdk' } });
  assert.equal(declared.isError, false);
  const [, taskID] = declared.content[0].text.match(/^\{"task_id": "([0-9A-HJKMNP-TV-Z]{26})"\}$/) ?? [];
  assert.ok(taskID, declared.content[0].text);
  const claimed = await client.callTool({ name: 'claim_task', arguments: { task_id: taskID, session_id: 's-sdk' } });
  assert.equal(claimed.isError, false);
  assert.deepEqual(Object.keys(JSON.parse(claimed.content[0].text)),
    ['cursor', 'lease_until', 'note', 'pending_round_seqs']);

  const pid = transport.pid;
  await client.close();
  for (let i = 0; i < 100; i += 1) {
    try { process.kill(pid, 0); } catch { break; }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.throws(() => process.kill(pid, 0), 'the server ends when the client closes');
  assert.equal(stderr.join(''), '', 'nothing on standard error without a collaboration store');
}

const reader = await startReader();
let failed = false;
try {
  for (const version of versions) {
    await session(version);
    console.log(`ok ${version}`);
  }
} catch (error) {
  failed = true;
  console.error(error);
} finally {
  reader.kill();
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
