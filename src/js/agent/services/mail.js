// Mail tools over JMAP (RFC 8620 / 8621): methods of ServiceTools. Every exchange is one
// svc_api call on the service "mail": the session from /.well-known/jmap, method calls to /jmap.

import { address, clip, fill, iso, people, pick } from "./helpers.js";

export const MAIL_USING = ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"];
export const SUBMISSION = "urn:ietf:params:jmap:submission";
const SEND_USING = [...MAIL_USING, SUBMISSION];

const given = (v) => v !== undefined && v !== null && v !== "";

function failure(error) {
  return new Error(fill("Почта: {0}", error.type + (error.description ? ": " + error.description : "")));
}

// The text of an HTML body, parsed inertly (no script runs, nothing loads).
function htmlText(html) {
  if (typeof DOMParser === "undefined") return html.replace(/<[^>]+>/g, " ");
  const doc = new DOMParser().parseFromString(html, "text/html");
  return doc.body ? doc.body.textContent || "" : "";
}

function bodyText(letter, parts) {
  const values = letter.bodyValues || {};
  return (Array.isArray(parts) ? parts : [])
    .map((p) => values[p?.partId]?.value)
    .filter(given)
    .join("\n\n");
}

export const mailBodies = {
  async mailSession() {
    if (this.mail) return this.mail;
    const session = await this.api("mail", "GET", "/.well-known/jmap");
    const accountId =
      session?.primaryAccounts?.["urn:ietf:params:jmap:mail"] || Object.keys(session?.accounts || {})[0];
    if (!accountId) throw new Error("Почта: нет почтового ящика");
    this.mail = { accountId, username: session.username || "", mailboxes: null };
    return this.mail;
  },

  async jmapCall(methodCalls, using = MAIL_USING) {
    const answer = await this.api("mail", "POST", "/jmap", null, { using, methodCalls });
    const byTag = {};
    for (const response of Array.isArray(answer?.methodResponses) ? answer.methodResponses : []) {
      const [method, result, tag] = response;
      if (method === "error") throw failure(result || {});
      byTag[tag] = result;
    }
    return byTag;
  },

  async mailboxes() {
    const session = await this.mailSession();
    if (!session.mailboxes) {
      const r = await this.jmapCall([["Mailbox/get", { accountId: session.accountId }, "m"]]);
      session.mailboxes = Array.isArray(r.m?.list) ? r.m.list : [];
    }
    return session.mailboxes;
  },

  async mailbox(name) {
    const list = await this.mailboxes();
    const wanted = String(name).trim().toLowerCase();
    const found =
      list.find((m) => String(m.role || "").toLowerCase() === wanted) ||
      list.find((m) => String(m.name || "").toLowerCase() === wanted);
    if (!found) throw new Error(fill("Почта: нет папки «{0}». Папки: {1}", name, list.map((m) => m.name).join(", ")));
    return found;
  },

  async mail_list_mailboxes() {
    const list = await this.mailboxes();
    return list.map((m) => pick(m, ["id", "name", "role", "unreadEmails", "totalEmails"]));
  },

  async mail_search(a) {
    const session = await this.mailSession();
    const folder = given(a.mailbox) ? a.mailbox : given(a.query) || given(a.from) ? "all" : "inbox";
    const filter = {};
    if (folder !== "all") filter.inMailbox = (await this.mailbox(folder)).id;
    if (given(a.query)) filter.text = a.query;
    if (given(a.from)) filter.from = a.from;
    if (a.unread_only === true) filter.notKeyword = "$seen";
    const after = iso(a.after, "after");
    const before = iso(a.before, "before");
    if (after) filter.after = after;
    if (before) filter.before = before;
    const limit = Math.min(30, Math.max(1, Number(a.limit) || 10));
    const r = await this.jmapCall([
      ["Email/query", {
        accountId: session.accountId,
        filter,
        sort: [{ property: "receivedAt", isAscending: false }],
        limit,
        calculateTotal: true,
      }, "q"],
      ["Email/get", {
        accountId: session.accountId,
        "#ids": { resultOf: "q", name: "Email/query", path: "/ids" },
        properties: ["id", "subject", "from", "to", "receivedAt", "preview", "keywords", "hasAttachment"],
      }, "g"],
    ]);
    const letters = (Array.isArray(r.g?.list) ? r.g.list : []).map((m) => {
      const letter = {
        id: m.id,
        subject: m.subject,
        from: people(m.from).join(", "),
        to: people((m.to || []).slice(0, 5)).join(", "),
        date: m.receivedAt,
        unread: !(m.keywords && m.keywords.$seen),
      };
      if (m.hasAttachment) letter.attachments = true;
      letter.preview = clip(m.preview, 200);
      return letter;
    });
    return { total: r.q?.total, letters };
  },

  async mail_read(a) {
    const session = await this.mailSession();
    const r = await this.jmapCall([
      ["Email/get", {
        accountId: session.accountId,
        ids: [a.id],
        properties: ["id", "subject", "from", "to", "cc", "replyTo", "receivedAt", "textBody", "htmlBody",
          "bodyValues", "attachments", "keywords"],
        fetchTextBodyValues: true,
        fetchHTMLBodyValues: true,
        maxBodyValueBytes: 30000,
      }, "g"],
    ]);
    const letter = r.g?.list?.[0];
    if (!letter) throw new Error("Почта: письмо не найдено");
    let text = bodyText(letter, letter.textBody);
    if (!text) {
      const html = bodyText(letter, letter.htmlBody);
      text = html ? htmlText(html) : "";
    }
    text = clip(text.replace(/(\r?\n){3,}/g, "\n\n").trim(), 12000);
    const out = {
      id: letter.id,
      subject: letter.subject,
      from: people(letter.from).join(", "),
      to: people(letter.to).join(", "),
    };
    const cc = people(letter.cc).join(", ");
    if (cc) out.cc = cc;
    out.date = letter.receivedAt;
    out.attachments = (letter.attachments || []).filter((p) => given(p?.name)).map((p) => p.name);
    out.text = text;
    return out;
  },

  async mail_send(a) {
    const session = await this.mailSession();
    const ids = await this.jmapCall([["Identity/get", { accountId: session.accountId }, "i"]], SEND_USING);
    const identities = Array.isArray(ids.i?.list) ? ids.i.list : [];
    const me = String(session.username).toLowerCase();
    const identity = identities.find((i) => String(i.email || "").toLowerCase() === me) || identities[0];
    if (!identity) throw new Error("Почта: нет адреса отправителя");
    const drafts = await this.mailbox("drafts");
    const sent = await this.mailbox("sent");
    const to = (Array.isArray(a.to) ? a.to : given(a.to) ? [a.to] : []).map(address);
    const cc = Array.isArray(a.cc) && a.cc.length ? a.cc.map(address) : null;
    if (!to.length) throw new Error("mail_send: no recipients");
    let subject = given(a.subject) ? a.subject : "";
    const letter = {
      mailboxIds: { [drafts.id]: true },
      keywords: { $draft: true, $seen: true },
      from: [identity.name ? { name: identity.name, email: identity.email } : { email: identity.email }],
      to,
    };
    if (cc) letter.cc = cc;
    if (given(a.reply_to_id)) {
      const o = await this.jmapCall([
        ["Email/get", { accountId: session.accountId, ids: [a.reply_to_id], properties: ["subject", "messageId", "references"] }, "o"],
      ]);
      const original = o.o?.list?.[0];
      if (original) {
        if (!given(a.subject)) {
          const s = original.subject || "";
          subject = /^re:/i.test(s) ? s : "Re: " + s;
        }
        if (Array.isArray(original.messageId)) {
          letter.inReplyTo = original.messageId;
          letter.references = [...(original.references || []), ...original.messageId];
        }
      }
    }
    letter.subject = subject;
    letter.bodyValues = { body: { value: given(a.text) ? String(a.text) : "" } };
    letter.textBody = [{ partId: "body", type: "text/plain" }];
    const r = await this.jmapCall([
      ["Email/set", { accountId: session.accountId, create: { draft: letter } }, "e"],
      ["EmailSubmission/set", {
        accountId: session.accountId,
        create: { send: { emailId: "#draft", identityId: identity.id } },
        onSuccessUpdateEmail: {
          "#send": { ["mailboxIds/" + drafts.id]: null, ["mailboxIds/" + sent.id]: true, "keywords/$draft": null },
        },
      }, "s"],
    ], SEND_USING);
    const draftRefused = r.e?.notCreated?.draft;
    if (draftRefused) throw failure(draftRefused);
    const sendRefused = r.s?.notCreated?.send;
    if (sendRefused) throw failure(sendRefused);
    // Sent only when the server says both the draft and its submission were created.
    if (!r.e?.created?.draft) throw new Error("Почта: сервер не подтвердил создание письма");
    if (!r.s?.created?.send) throw new Error("Почта: сервер не подтвердил отправку письма");
    return { sent: true, to: people(to), subject };
  },
};
