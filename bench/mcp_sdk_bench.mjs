// The baseline of bench/mcp_bench.cpp: the same 1,000 echo calls to server-everything
// over stdio, made by the MCP SDK's own client (tests/mcp pins its version).
// Usage: node bench/mcp_sdk_bench.mjs <repository root>
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const root = process.argv[2];
const require = createRequire(`${root}/tests/mcp/package.json`);
const { Client } = await import(pathToFileURL(require.resolve('@modelcontextprotocol/sdk/client/index.js')).href);
const { StdioClientTransport } = await import(pathToFileURL(require.resolve('@modelcontextprotocol/sdk/client/stdio.js')).href);

const client = new Client({ name: 'bench', version: '1' });
await client.connect(new StdioClientTransport({ command: `${root}/tests/mcp/node_modules/.bin/mcp-server-everything`, args: ['stdio'] }));
const call = () => client.callTool({ name: 'echo', arguments: { message: 'hello' } });
for (let i = 0; i < 100; i++) await call();
const ms = [];
for (let i = 0; i < 1000; i++) {
  const start = process.hrtime.bigint();
  const r = await call();
  ms.push(Number(process.hrtime.bigint() - start) / 1e6);
  if (r.content[0].text !== 'Echo: hello') throw new Error('unexpected result');
}
ms.sort((a, b) => a - b);
console.log(`SDK client echo over stdio: median ${ms[500].toFixed(3)} ms, p99 ${ms[990].toFixed(3)} ms`);
await client.close();
