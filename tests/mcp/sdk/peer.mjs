// A real MCP client for the tests: the official TypeScript SDK connects to
// our server, lists the tools and makes the calls it is given, then prints one
// JSON transcript on standard output.
//
//   node peer.mjs '<plan JSON>'
//   plan over stdio:  {transport: "stdio", command, args, cwd, calls: [{name, arguments}]}
//     (the server started exactly as an AI client's entry says)
//   plan over HTTP:   {transport: "http" | "sse", url, token, calls}
//   transcript: {server, tools, results: [<CallToolResult>], stderr}
// A failure to connect prints {error} and exits 1.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const plan = JSON.parse(process.argv[2]);
let stderr = "";

function transportFor(p) {
  if (p.transport === "http" || p.transport === "sse") {
    const headers = { Authorization: `Bearer ${p.token}` };
    if (p.transport === "http") {
      return new StreamableHTTPClientTransport(new URL(p.url), { requestInit: { headers } });
    }
    return new SSEClientTransport(new URL(p.url), {
      requestInit: { headers },
      eventSourceInit: { fetch: (url, init) => fetch(url, { ...init, headers: { ...init?.headers, ...headers } }) },
    });
  }
  const t = new StdioClientTransport({
    command: p.command,
    args: p.args,
    cwd: p.cwd,
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", PYTHONUTF8: "1", PYTHONIOENCODING: "utf-8" },
    stderr: "pipe",
  });
  t.stderr?.on("data", (chunk) => {
    stderr += chunk.toString("utf8");
  });
  return t;
}

const client = new Client({ name: "kestrelmound-test-peer", version: "1.0.0" });
try {
  await client.connect(transportFor(plan));
} catch (e) {
  process.stdout.write(JSON.stringify({ error: String(e?.message ?? e) }) + "\n");
  process.exit(1);
}
const tools = (await client.listTools()).tools.map((t) => t.name);
const results = [];
for (const call of plan.calls) {
  results.push(await client.callTool({ name: call.name, arguments: call.arguments }));
}
const server = client.getServerVersion();
await client.close();
process.stdout.write(JSON.stringify({ server, tools, results, stderr }) + "\n");
