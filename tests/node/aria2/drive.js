// drive.js: an aria2 client from the npm registry against the agent's /jsonrpc, over HTTP and over
// WebSocket. Usage: node drive.js <port> <token> <http|ws>
// Every step is checked here; the first failure ends the run with exit status 1 and its reason on
// standard error, which the whole-process test shows.
"use strict";

const assert = require("node:assert/strict");
const Aria2 = require("aria2");

const [port, token, transport] = process.argv.slice(2);
const options = { host: "127.0.0.1", port: Number(port), secure: false, secret: token, path: "/jsonrpc" };

function log(...parts) {
  process.stderr.write(parts.join(" ") + "\n");
}

// Polls `probe` until it gives something truthy; the agent mirrors the engine's tables from its
// events, so a change shows up shortly after the call that made it.
async function until(what, probe, limitMs = 20000) {
  const deadline = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last: ${last}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// Notifications as they arrive, by name, so a step can wait for the one it caused.
function recordNotifications(client) {
  const seen = [];
  for (const name of ["onDownloadStart", "onDownloadPause", "onDownloadStop", "onDownloadComplete", "onDownloadError"]) {
    client.on(name, (params) => seen.push({ name, gid: params && params[0] && params[0].gid }));
  }
  return seen;
}

async function rawPost(body, headers = {}) {
  const reply = await fetch(`http://127.0.0.1:${port}/jsonrpc`, {
    method: "POST",
    headers: { "content-type": "application/json", ...headers },
    body: JSON.stringify(body),
  });
  assert.equal(reply.status, 200);
  return reply.json();
}

async function main() {
  const client = new Aria2(options);
  let seen = null;
  if (transport === "ws") {
    await client.open();
    seen = recordNotifications(client);
  }

  const version = await client.call("getVersion");
  assert.equal(version.version, "1.37.0");
  assert.deepEqual(version.enabledFeatures, ["Async DNS", "BitTorrent", "GZip", "HTTPS", "Message Digest"]);
  const methods = await client.listMethods();
  assert.equal(methods.length, 36);
  log("ok getVersion");

  const url = `https://files.example/${transport}-${Date.now()}.bin`;
  const gid = await client.call("addUri", [url], { out: `${transport}.bin` });
  assert.match(gid, /^[0-9a-f]{16}$/);
  log("ok addUri", gid);

  const status = await until("the new task", () => client.call("tellStatus", gid));
  assert.equal(status.gid, gid);
  assert.equal(status.files[0].uris[0].uri, url);
  assert.ok(status.files[0].path.endsWith(`${transport}.bin`), status.files[0].path);
  for (const value of [status.totalLength, status.completedLength, status.downloadSpeed, status.connections]) {
    assert.equal(typeof value, "string");
  }
  const keyed = await client.call("tellStatus", gid, ["gid", "status"]);
  assert.deepEqual(Object.keys(keyed), ["gid", "status"]);
  log("ok tellStatus", status.status);

  await until("the task to run", async () => (await client.call("tellStatus", gid, ["status"])).status === "active");
  if (seen) await until("onDownloadStart", () => seen.some((n) => n.name === "onDownloadStart" && n.gid === gid));

  assert.equal(await client.call("pause", gid), gid);
  const waiting = await until("the paused task among the waiting", async () => {
    const listed = await client.call("tellWaiting", 0, 100, ["gid", "status"]);
    return listed.find((entry) => entry.gid === gid);
  });
  assert.equal(waiting.status, "paused");
  if (seen) await until("onDownloadPause", () => seen.some((n) => n.name === "onDownloadPause" && n.gid === gid));
  log("ok pause");

  const starts = seen ? seen.filter((n) => n.name === "onDownloadStart").length : 0;
  assert.equal(await client.call("unpause", gid), gid);
  await until("the task among the active", async () => {
    const listed = await client.call("tellActive", ["gid", "status"]);
    return listed.some((entry) => entry.gid === gid && entry.status === "active");
  });
  if (seen) await until("a second onDownloadStart", () => seen.filter((n) => n.name === "onDownloadStart").length > starts);
  log("ok unpause");

  assert.equal(await client.call("remove", gid), gid);
  await until("the removed task to leave the table", async () => {
    try {
      await client.call("tellStatus", gid);
      return false;
    } catch (error) {
      return error.message === `GID ${gid} is not found`;
    }
  });
  if (seen) await until("onDownloadStop", () => seen.some((n) => n.name === "onDownloadStop" && n.gid === gid));
  log("ok remove");

  // A host that never resolves ends in an error: a stopped download whose result can be removed.
  const failing = await client.call("addUri", [`https://nowhere-${transport}.invalid/x`]);
  const stopped = await until("the failed task among the stopped", async () => {
    const listed = await client.call("tellStopped", 0, 100);
    return listed.find((entry) => entry.gid === failing);
  });
  assert.equal(stopped.status, "error");
  assert.equal(stopped.errorCode, "1");
  assert.equal(await client.call("removeDownloadResult", failing), "OK");
  await until("the result to be gone", async () => {
    const listed = await client.call("tellStopped", 0, 100, ["gid"]);
    return !listed.some((entry) => entry.gid === failing);
  });
  log("ok tellStopped and removeDownloadResult");

  // The library adds the token to every entry of a multicall.
  const results = await client.multicall([["getVersion"], ["tellActive", ["gid"]], ["getGlobalStat"]]);
  assert.equal(results.length, 3);
  const first = Array.isArray(results[0]) ? results[0][0] : results[0];
  assert.equal(first.version, "1.37.0");
  // The same over the wire by hand: each entry is judged by its own token.
  const raw = await rawPost({
    jsonrpc: "2.0",
    id: "m",
    method: "system.multicall",
    params: [[
      { methodName: "aria2.getVersion", params: [`token:${token}`] },
      { methodName: "aria2.getVersion", params: ["token:wrong"] },
      { methodName: "system.listNotifications" },
    ]],
  });
  assert.equal(raw.id, "m");
  assert.equal(raw.result[0][0].version, "1.37.0");
  assert.deepEqual(raw.result[1], { code: 1, message: "Unauthorized" });
  assert.equal(raw.result[2][0].length, 6);
  log("ok multicall");

  const stranger = new Aria2({ ...options, secret: "wrong-token" });
  if (transport === "ws") await stranger.open();
  await assert.rejects(stranger.call("getVersion"), (error) => error.message === "Unauthorized");
  if (transport === "ws") await stranger.close();
  const headerless = await rawPost({ jsonrpc: "2.0", id: 1, method: "aria2.getVersion" });
  assert.deepEqual(headerless.error, { code: 1, message: "Unauthorized" });
  const byHeader = await rawPost({ jsonrpc: "2.0", id: 2, method: "aria2.getVersion" }, { "x-quorvale-token": token });
  assert.equal(byHeader.result.version, "1.37.0");
  log("ok wrong token");

  if (transport === "ws") await client.close();
  log("aria2 client done", transport);
}

main().then(
  () => process.exit(0),
  (error) => {
    log("aria2 client failed:", error && error.stack ? error.stack : error);
    process.exit(1);
  },
);
