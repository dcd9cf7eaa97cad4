// The messenger of a self-test run: the real Prosody on loopback, in a folder of its own, with
// the project's token module (a signed-in client gets its messenger token on the first
// connection) and a conversation index. A room "Команда" with one message from a colleague is
// made over a plain client connection before the run, so that there is a chat to read.

import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const ROOM_NAME = "Команда";
export const ROOM_MESSAGE = "Сборка прошла, выкладываем в пятницу";
const BOT = { name: "bot", password: "bot-pass" };

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const up = await new Promise((resolve) => {
      const s = net.connect(port, "127.0.0.1", () => {
        s.destroy();
        resolve(true);
      });
      s.on("error", () => resolve(false));
    });
    if (up) return true;
    await sleep(100);
  }
  return false;
}

const lua = (s) => JSON.stringify(String(s)); // a JSON string is a valid Lua string here
const dataName = (s) => s.replace(/[.\-%@]/g, (c) => `%${c.charCodeAt(0).toString(16).padStart(2, "0")}`);
const xml = (s) => String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/"/g, "&quot;");

// One XMPP client session over plain TCP: enough to sign in with PLAIN, make the room, name it
// and post into it.
class PlainClient {
  constructor(port, domain) {
    this.port = port;
    this.domain = domain;
    this.buffer = "";
  }
  open() {
    return new Promise((resolve, reject) => {
      this.socket = net.connect(this.port, "127.0.0.1", resolve);
      this.socket.setEncoding("utf8");
      this.socket.on("data", (d) => (this.buffer += d));
      this.socket.on("error", reject);
    });
  }
  send(text) {
    this.socket.write(text);
  }
  // Waits until what the server sent matches `pattern`; what came before it is dropped.
  async expect(pattern, timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const m = this.buffer.match(pattern);
      if (m) {
        this.buffer = this.buffer.slice(m.index + m[0].length);
        return m;
      }
      if (Date.now() > end) throw new Error(`prosody: no ${pattern} in ${this.buffer.slice(-300)}`);
      await sleep(20);
    }
  }
  stream() {
    this.send(`<?xml version='1.0'?><stream:stream to='${this.domain}' xmlns='jabber:client' ` +
      `xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>`);
    return this.expect(/<\/stream:features>/);
  }
  async signIn(user, password) {
    await this.stream();
    const plain = Buffer.from(`\0${user}\0${password}`).toString("base64");
    this.send(`<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>${plain}</auth>`);
    await this.expect(/<success[^>]*\/>|<success[^>]*>.*?<\/success>|<failure.*?<\/failure>/s).then((m) => {
      if (m[0].startsWith("<failure")) throw new Error(`prosody: sign-in refused: ${m[0]}`);
    });
    await this.stream();
    this.send("<iq type='set' id='bind'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>");
    await this.expect(/<\/bind>/);
  }
  close() {
    this.send("</stream:stream>");
    this.socket.end();
  }
}

async function makeRoom(c2sPort, domain) {
  const room = `komanda@conference.${domain}`;
  const client = new PlainClient(c2sPort, domain);
  await client.open();
  await client.signIn(BOT.name, BOT.password);
  client.send(`<presence to='${room}/Бот'><x xmlns='http://jabber.org/protocol/muc'/></presence>`);
  await client.expect(/status code=['"]110['"]/);
  client.send(`<iq type='set' id='cfg' to='${room}'><query xmlns='http://jabber.org/protocol/muc#owner'>` +
    "<x xmlns='jabber:x:data' type='submit'>" +
    "<field var='FORM_TYPE'><value>http://jabber.org/protocol/muc#roomconfig</value></field>" +
    `<field var='muc#roomconfig_roomname'><value>${xml(ROOM_NAME)}</value></field>` +
    "<field var='muc#roomconfig_persistentroom'><value>1</value></field>" +
    "<field var='muc#roomconfig_publicroom'><value>1</value></field>" +
    "</x></query></iq>");
  await client.expect(/id=['"]cfg['"]/);
  client.send(`<message to='${room}' type='groupchat' id='m1'><body>${xml(ROOM_MESSAGE)}</body></message>`);
  await client.expect(new RegExp(`<body>${xml(ROOM_MESSAGE)}</body>`));
  client.close();
  return room;
}

// `domain`: the messenger's XMPP domain ("openfire." + the infrastructure host); `user` and
// `messengerToken`: the signed-in user's account, whose password is the token; `bearers`: the
// access tokens the program may present when it asks for the messenger token.
export async function startProsody({ domain, user, messengerToken, bearers }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velok-selftest-prosody-"));
  const http = await freePort();
  const c2s = await freePort();
  const accounts = path.join(dir, "data", dataName(domain), "accounts");
  fs.mkdirSync(accounts, { recursive: true });
  for (const [name, password] of [[user, messengerToken], [BOT.name, BOT.password]])
    fs.writeFileSync(path.join(accounts, `${name}.dat`), `return {\n["password"] = ${lua(password)};\n};\n`);
  const tokens = bearers.map((b) => `[${lua(b)}] = ${lua(messengerToken)};`).join("\n");
  const conversations = [
    `{ with = ${lua(`komanda@conference.${domain}`)}, type = "groupchat", lastActivity = "${Date.now()}", unReadMessagesCount = "1" }`,
    `{ with = ${lua(`secret@${domain}`)}, nick = "Секретный чат", type = "chat", encrypted = "true", lastActivity = "${Date.now() - 60000}" }`,
  ].join(",\n");
  fs.writeFileSync(path.join(dir, "prosody.cfg.lua"), `
daemonize = false
pidfile = ${lua(path.join(dir, "prosody.pid"))}
data_path = ${lua(path.join(dir, "data"))}
plugin_paths = { ${lua(path.join(root, "tests/fakes/prosody"))}, ${lua(path.join(here, "prosody"))} }
log = { { levels = { min = "info" }, to = "file", filename = ${lua(path.join(dir, "prosody.log"))} } }
interfaces = { "127.0.0.1" }
local_interfaces = { "127.0.0.1" }
c2s_ports = { ${c2s} }
c2s_interfaces = { "127.0.0.1" }
http_ports = { ${http} }
http_interfaces = { "127.0.0.1" }
https_ports = { }
http_paths = { websocket = "/__openfire/ws" }
authentication = "internal_plain"
storage = "internal"
c2s_require_encryption = false
allow_unencrypted_plain_auth = true
consider_websocket_secure = true
modules_enabled = { "disco", "roster", "saslauth", "vcard", "mam", "ping", "http",
    "websocket", "velok_token", "velok_conversations" }
modules_disabled = { "s2s", "tls" }
archive_expires_after = "never"
default_archive_policy = true
VirtualHost ${lua(domain)}
velok_tokens = { ${tokens} }
velok_conversations = { ${conversations} }
Component ${lua(`conference.${domain}`)} "muc"
modules_enabled = { "muc_mam" }
muc_room_locking = false
muc_room_default_persistent = true
muc_room_default_public = true
muc_log_by_default = true
muc_log_all_rooms = true
`);
  let command = ["prosody", "--config", path.join(dir, "prosody.cfg.lua"), "-F"];
  if (process.getuid?.() === 0) {
    // Prosody refuses to run as root: its own account runs it, in a folder it owns.
    const owner = spawnSyncOwner(dir);
    if (owner) command = ["setpriv", "--reuid=prosody", "--regid=prosody", "--init-groups", "--", ...command];
  }
  const child = spawn(command[0], command.slice(1), { stdio: "ignore" });
  const log = () => {
    try {
      return fs.readFileSync(path.join(dir, "prosody.log"), "utf8").slice(-2000);
    } catch {
      return "(no log)";
    }
  };
  const stop = async () => {
    child.kill("SIGTERM");
    await Promise.race([new Promise((r) => child.once("exit", r)), sleep(5000)]);
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    fs.rmSync(dir, { recursive: true, force: true });
  };
  if (!(await waitForPort(http, 15000)) || !(await waitForPort(c2s, 5000))) {
    const why = log();
    await stop();
    throw new Error(`prosody did not start: ${why}`);
  }
  let room;
  try {
    room = await makeRoom(c2s, domain);
  } catch (e) {
    const why = log();
    await stop();
    throw new Error(`${e.message}\n${why}`);
  }
  return { httpPort: http, room, log, stop };
}

// Gives the run folder to the prosody account; false when there is none.
function spawnSyncOwner(dir) {
  let ids;
  try {
    const line = fs.readFileSync("/etc/passwd", "utf8").split("\n").find((l) => l.startsWith("prosody:"));
    if (!line) return false;
    const f = line.split(":");
    ids = { uid: Number(f[2]), gid: Number(f[3]) };
  } catch {
    return false;
  }
  const walk = (p) => {
    fs.chownSync(p, ids.uid, ids.gid);
    if (fs.statSync(p).isDirectory()) for (const e of fs.readdirSync(p)) walk(path.join(p, e));
  };
  walk(dir);
  return true;
}
