// Preloaded into a Node server under test: a listen() that names no host binds 127.0.0.1 only,
// and the port it got is reported on stderr as "velok-listen-port <port>".
const net = require("net");
const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  const first = args[0];
  if (typeof first === "number" || (typeof first === "string" && /^\d+$/.test(first))) {
    const rest = args.slice(1);
    if (typeof rest[0] !== "string") args = [Number(first), "127.0.0.1", ...rest];
  } else if (first && typeof first === "object" && !first.host && first.port !== undefined) {
    args = [{ ...first, host: "127.0.0.1" }, ...args.slice(1)];
  }
  this.once("listening", () => {
    const address = this.address();
    if (address && typeof address === "object") process.stderr.write(`velok-listen-port ${address.port}\n`);
  });
  return listen.apply(this, args);
};
