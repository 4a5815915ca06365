// A stdio MCP server that misbehaves on request, for the client's tests. Each tool is
// one way a server can go wrong (or check what the client did):
//   echo            answers {text}
//   hang            never answers (after one progress step, when asked for progress)
//   crash           exits at once with status 3
//   garbage         writes lines that are no JSON-RPC before answering
//   flood           sends `count` progress and log notifications, then answers
//   huge            answers with `bytes` bytes of text
//   cancelled       the ids of the requests the client cancelled so far
//   ask_client      sends the client `method` and answers with what came back
// Options: --version V answers initialize with V; --pages N splits tools/list into N
// pages; --no-tools leaves the tools capability out.
import { createInterface } from 'node:readline';

const argv = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : fallback;
};
const version = opt('--version', null);
const pages = Number(opt('--pages', '1'));
const noTools = argv.includes('--no-tools');

const tools = ['echo', 'hang', 'crash', 'garbage', 'flood', 'huge', 'cancelled', 'ask_client'].map((name) => ({
  name,
  description: `the ${name} tool`,
  inputSchema: { type: 'object', properties: {} },
}));
const cancelled = [];
const waiting = new Map();  // our requests to the client, by id
let nextId = 1000;

const send = (m) => process.stdout.write(JSON.stringify(m) + '\n');
const result = (id, r) => send({ jsonrpc: '2.0', id, result: r });
const text = (id, t) => result(id, { content: [{ type: 'text', text: t }] });

function call(id, name, args, meta) {
  switch (name) {
    case 'echo': return text(id, String(args.text ?? ''));
    case 'hang':
      if (meta?.progressToken !== undefined) {
        send({ jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: meta.progressToken, progress: 0 } });
      }
      return;
    case 'crash': process.stderr.write('crashing on request\n'); process.exit(3);
    case 'garbage':
      process.stdout.write('this is not json\n{"half": \n[1,2,3]\n{"jsonrpc":"1.0","id":5}\n\n');
      return text(id, 'after garbage');
    case 'flood': {
      const count = Number(args.count ?? 10000);
      for (let i = 0; i < count; i++) {
        if (meta?.progressToken !== undefined) {
          send({ jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: meta.progressToken, progress: i + 1, total: count, message: `step ${i + 1}` } });
        }
        send({ jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info', data: `note ${i}` } });
      }
      return text(id, 'flood done');
    }
    case 'huge': return text(id, 'x'.repeat(Number(args.bytes ?? 1 << 20)));
    case 'cancelled': return text(id, JSON.stringify(cancelled));
    case 'ask_client': {
      const ours = nextId++;
      waiting.set(ours, (answer) => text(id, JSON.stringify(answer)));
      return send({ jsonrpc: '2.0', id: ours, method: String(args.method ?? 'ping'), params: {} });
    }
    default:
      return send({ jsonrpc: '2.0', id, error: { code: -32602, message: `Unknown tool: ${name}` } });
  }
}

createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  const m = JSON.parse(line);
  if (m.method === undefined) {
    const back = waiting.get(m.id);
    waiting.delete(m.id);
    back?.(m.result !== undefined ? { result: m.result } : { error: m.error });
    return;
  }
  const p = m.params ?? {};
  switch (m.method) {
    case 'initialize':
      return result(m.id, {
        protocolVersion: version ?? p.protocolVersion,
        capabilities: noTools ? {} : { tools: { listChanged: true } },
        serverInfo: { name: 'rogue', version: '1.0.0' },
        instructions: 'a server that misbehaves',
      });
    case 'notifications/initialized': return;
    case 'notifications/cancelled': cancelled.push(p.requestId); return;
    case 'ping': return result(m.id, {});
    case 'tools/list': {
      const page = Number(p.cursor ?? 0);
      const size = Math.ceil(tools.length / pages);
      const r = { tools: tools.slice(page * size, (page + 1) * size) };
      if (page + 1 < pages) r.nextCursor = String(page + 1);
      return result(m.id, r);
    }
    case 'tools/call': return call(m.id, p.name, p.arguments ?? {}, p._meta);
    default:
      if (m.id !== undefined) send({ jsonrpc: '2.0', id: m.id, error: { code: -32601, message: 'Method not found' } });
  }
});
