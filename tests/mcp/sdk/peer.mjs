// A real MCP client for the tests: the official TypeScript SDK starts our
// server over stdio exactly as an AI client's entry says (command, args, cwd,
// env), connects, lists the tools and makes the calls it is given, then
// prints one JSON transcript on standard output.
//
//   node stdio_peer.mjs '<plan JSON>'
//   plan: {command, args, cwd, calls: [{name, arguments}]}
//   transcript: {server, tools, results: [<CallToolResult>], stderr}
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const plan = JSON.parse(process.argv[2]);
const transport = new StdioClientTransport({
  command: plan.command,
  args: plan.args,
  cwd: plan.cwd,
  env: { PATH: process.env.PATH ?? "/usr/bin:/bin", PYTHONUTF8: "1", PYTHONIOENCODING: "utf-8" },
  stderr: "pipe",
});
let stderr = "";
transport.stderr?.on("data", (chunk) => {
  stderr += chunk.toString("utf8");
});

const client = new Client({ name: "kestrelmound-test-peer", version: "1.0.0" });
await client.connect(transport);
const tools = (await client.listTools()).tools.map((t) => t.name);
const results = [];
for (const call of plan.calls) {
  results.push(await client.callTool({ name: call.name, arguments: call.arguments }));
}
const server = client.getServerVersion();
await client.close();
process.stdout.write(JSON.stringify({ server, tools, results, stderr }) + "\n");
