// One MCP session against the agent's /mcp endpoint, driven by the official SDK client over the
// Streamable HTTP transport. Usage:
//   node mcp_session.mjs <endpoint URL> <token> add <download URL> <report file>
//   node mcp_session.mjs <endpoint URL> <token> remove <task id> <report file>
// Each run connects (initialize + initialized), lists the tools and calls them; what it saw is
// written as JSON to the report file. A failure exits non-zero with the reason on standard error.
import { writeFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [endpoint, token, mode, subject, reportPath] = process.argv.slice(2);
if (!reportPath || !["add", "remove"].includes(mode)) {
  console.error("usage: mcp_session.mjs <endpoint> <token> add|remove <url|taskId> <report>");
  process.exit(2);
}

// The agent's task table follows the engine's events, so a change shows up in download_list a
// moment after the call that made it: poll, with a deadline.
async function listUntil(client, done) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const listed = parsed(await client.callTool({ name: "download_list", arguments: {} }));
    if (done(listed.tasks) || Date.now() > deadline) return listed;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// A tool result's one text item holds the value as JSON; a failed call is an error here.
function parsed(result) {
  if (result.isError) throw new Error(`tool failed: ${result.content?.[0]?.text}`);
  return JSON.parse(result.content[0].text);
}

const transport = new StreamableHTTPClientTransport(new URL(endpoint), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "quorvale-e2e", version: "1.0.0" });
const report = {};
try {
  await client.connect(transport);
  report.serverInfo = client.getServerVersion();
  report.capabilities = client.getServerCapabilities();
  report.protocolVersion = transport.protocolVersion ?? null;
  report.tools = (await client.listTools()).tools.map((tool) => tool.name);
  if (mode === "add") {
    report.added = parsed(await client.callTool({ name: "download_add", arguments: { url: subject, startPaused: true } }));
    const listed = await listUntil(client, (tasks) => tasks.some((task) => task.taskId === report.added.taskId));
    report.listed = listed.tasks.find((task) => task.taskId === report.added.taskId) ?? null;
    report.count = listed.count;
  } else {
    report.removed = parsed(await client.callTool({ name: "download_remove", arguments: { taskId: subject } }));
    const listed = await listUntil(client, (tasks) => !tasks.some((task) => task.taskId === subject));
    report.stillListed = listed.tasks.some((task) => task.taskId === subject);
    const missing = await client.callTool({ name: "download_get", arguments: { taskId: subject } });
    report.getAfterRemove = { isError: missing.isError, text: missing.content[0].text };
  }
  await client.close();
  writeFileSync(reportPath, JSON.stringify(report));
} catch (error) {
  console.error(`mcp session failed: ${error?.stack ?? error}`);
  process.exit(1);
}
