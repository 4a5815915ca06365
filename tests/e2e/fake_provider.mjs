// A fake OpenAI-compatible model service for the end-to-end suite: GET /v1/models and
// POST /v1/chat/completions on a loopback port, answering from a script the test fills.
// The same wire format as tests/support/fake_provider: plain JSON answers, or Server-Sent
// Events when the request asks for a stream.
import http from 'node:http';

export class FakeProvider {
  constructor() {
    this.models = ['fake-chat', 'fake-coder', 'other-model'];
    this.queue = [];
    this.requests = [];
    this.server = http.createServer((req, res) => this.handle(req, res));
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.port = this.server.address().port;
    return this;
  }

  get baseUrl() {
    return `http://127.0.0.1:${this.port}/v1`;
  }

  stop() {
    this.server.closeAllConnections?.();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  /**
   * Queues one answer: { content, reasoning, toolCalls: [{name, arguments}], chunks: [text],
   * chunkDelayMs, held }. `reasoning` is sent as the model's thinking (reasoning_content).
   * A `held` stream sends each chunk only when the test calls release().
   */
  answer(a) {
    this.queue.push(a);
  }

  /** Lets `n` more chunks of a held stream go out. */
  release(n = 1) {
    this.released = (this.released ?? 0) + n;
    this.wake?.();
  }

  async nextRelease() {
    while (!(this.released > 0)) await new Promise((r) => (this.wake = r));
    this.released--;
  }

  /** The next answer asks for `run_command` with this command. */
  runCommand(command) {
    this.answer({ toolCalls: [{ name: 'run_command', arguments: JSON.stringify({ command }) }] });
  }

  handle(req, res) {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      let json = null;
      try {
        json = body ? JSON.parse(body) : null;
      } catch {
        /* recorded as text */
      }
      this.requests.push({ method: req.method, path: url.pathname, body: json ?? body });
      if (req.method === 'GET' && url.pathname.endsWith('/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ object: 'list', data: this.models.map((id) => ({ id, object: 'model', owned_by: 'fake' })) }));
        return;
      }
      if (req.method === 'POST' && url.pathname.endsWith('/chat/completions')) {
        const a = this.queue.shift() ?? { content: 'ok' };
        if (json?.stream) this.stream(res, a, json.model);
        else this.plain(res, a, json?.model);
        return;
      }
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: { message: 'not found', type: 'invalid_request_error' } }));
    });
  }

  plain(res, a, model) {
    const message = { role: 'assistant', content: a.content ?? '' };
    if (a.reasoning) message.reasoning_content = a.reasoning;
    if (a.toolCalls) {
      message.tool_calls = a.toolCalls.map((c, i) => ({ id: `call_${Date.now()}_${i}`, type: 'function', function: { name: c.name, arguments: c.arguments } }));
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(
      JSON.stringify({
        id: 'chatcmpl-fake',
        object: 'chat.completion',
        model: model ?? 'fake-chat',
        choices: [{ index: 0, message, finish_reason: a.toolCalls ? 'tool_calls' : 'stop' }],
        usage: { prompt_tokens: 12, completion_tokens: 7, total_tokens: 19 },
      }),
    );
  }

  async stream(res, a, model) {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    const chunks = a.chunks ?? [a.content ?? 'ok'];
    const send = (obj) => res.write(`data: ${JSON.stringify(obj)}\n\n`);
    if (a.reasoning) send({ id: 'c', object: 'chat.completion.chunk', model, choices: [{ index: 0, delta: { reasoning_content: a.reasoning }, finish_reason: null }] });
    for (const piece of chunks) {
      if (a.held) await this.nextRelease();
      send({ id: 'c', object: 'chat.completion.chunk', model, choices: [{ index: 0, delta: { content: piece }, finish_reason: null }] });
      if (a.chunkDelayMs) await new Promise((r) => setTimeout(r, a.chunkDelayMs));
    }
    send({ id: 'c', object: 'chat.completion.chunk', model, choices: [{ index: 0, delta: {}, finish_reason: 'stop' }], usage: { prompt_tokens: 12, completion_tokens: chunks.length } });
    res.write('data: [DONE]\n\n');
    res.end();
  }
}
