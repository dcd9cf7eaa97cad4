// The tools of the organisation's API gateway for the agent: the gateway's tool list (kept
// natively between turns) as function tools, `current_datetime`, a confirmation before a tool
// changes data, and the system prompt's part about the infrastructure. The whole feature is off
// while INFRA_TOOLS_ENABLED is false: the agent then asks nothing of it and the settings dialog
// hides the gateway field.

export const INFRA_TOOLS_ENABLED = false;

const CALL_TOOL = "execute_api_action";
const CATALOG_TOOL = "find_api_actions";
const CHANGING_METHODS = new Set(["POST", "PUT", "PATCH", "DELETE"]);
const CHANGE_PATTERN =
  /(^|[_-])(create|send|delete|remove|update|patch|put|post|write|move|cancel|invite|reply|forward|upload|set|add|edit)([_-]|$)/i;
const NAME_PATTERN = /^[a-zA-Z0-9_-]{1,64}$/;
const DESCRIPTION_CUT = 4000;
const DECLINED = "The user declined this action. Do not run it again; ask the user what to change.";

export const DATETIME_TOOL = {
  type: "function",
  function: {
    name: "current_datetime",
    description:
      "Current local date, time, weekday and time zone of the user. Use before working out relative dates (today, tomorrow, next Monday) for calendar events, mail and other infrastructure actions.",
    parameters: { type: "object", properties: {}, additionalProperties: false },
  },
};

const two = (n) => String(n).padStart(2, "0");

export function currentDatetime(now = new Date()) {
  const offset = -now.getTimezoneOffset(); // minutes east of UTC
  const sign = offset >= 0 ? "+" : "-";
  const abs = Math.abs(offset);
  const local_time =
    now.getFullYear() + "-" + two(now.getMonth() + 1) + "-" + two(now.getDate()) + "T" +
    two(now.getHours()) + ":" + two(now.getMinutes()) + ":" + two(now.getSeconds()) +
    sign + two(Math.floor(abs / 60)) + ":" + two(abs % 60);
  let time_zone = null;
  try {
    time_zone = Intl.DateTimeFormat().resolvedOptions().timeZone || null;
  } catch {
    time_zone = null;
  }
  return {
    local_time,
    utc_time: now.toISOString(),
    weekday: now.toLocaleDateString("en-US", { weekday: "long" }),
    time_zone,
  };
}

const text = (v) => (v === undefined || v === null ? "" : String(v));

export class InfraTools {
  // deps: zarn (the bridge wrapper), confirm (the panel's confirmation card), t (the
  // interface-language lookup).
  constructor(deps = {}) {
    this.zarn = deps.zarn;
    this.confirm = deps.confirm || (async () => false);
    this.t = deps.t || ((s) => s);
    this.defs = [];
    this.names = new Set();
    this.status = { ok: false, error: "", url: undefined };
    this.grants = new Set();
    this.catalog = new Map();
  }

  get INFRA_TOOLS_ENABLED() {
    return INFRA_TOOLS_ENABLED;
  }

  async prepare(taken = new Set()) {
    this.grants = new Set();
    this.catalog = new Map();
    let result;
    try {
      result = await this.zarn.infra.mcpTools(false);
    } catch (e) {
      result = { ok: false, error: String(e?.message ?? e) };
    }
    this.status = { ok: result?.ok === true, error: text(result?.error), url: result?.url };
    const tools = result?.ok === true && Array.isArray(result.tools) ? result.tools : [];
    this.defs = [];
    for (const tool of tools) {
      if (!tool) continue;
      const name = tool.name;
      if (typeof name !== "string" || !NAME_PATTERN.test(name) || taken.has(name)) continue;
      const description = text(tool.description) || name;
      const schema = tool.inputSchema;
      this.defs.push({
        type: "function",
        function: {
          name,
          description: description.slice(0, DESCRIPTION_CUT),
          parameters: schema && typeof schema === "object" && !Array.isArray(schema)
            ? schema
            : { type: "object", properties: {} },
        },
      });
    }
    this.names = new Set(this.defs.map((d) => d.function.name));
    return [DATETIME_TOOL, ...this.defs];
  }

  has(name) {
    return name === "current_datetime" || this.names.has(name);
  }

  async call(name, args) {
    const result = await this.zarn.infra.mcpCall(name, args || {});
    if (!result || result.ok !== true) {
      throw new Error(text(result?.error) || this.t("Шлюз API инфраструктуры не ответил"));
    }
    let value = text(result.text);
    try {
      value = JSON.parse(value);
    } catch {
      // not JSON: the text itself
    }
    return result.isError === true ? { error: value } : value;
  }

  async operation(service, operationId) {
    if (!service || !operationId) return null;
    if (!this.catalog.has(service)) {
      let list = [];
      try {
        let value = await this.call(CATALOG_TOOL, { service_name: service, include_invalid: true });
        for (const member of ["result", "structured_content", "structured"]) {
          if (value && !Array.isArray(value.operations) && value[member]) value = value[member];
        }
        list = Array.isArray(value?.operations) ? value.operations : [];
      } catch {
        list = [];
      }
      this.catalog.set(service, list);
    }
    const found = this.catalog.get(service).find((op) => text(op?.operation_id).trim() === operationId);
    return found ? { method: text(found.method).toUpperCase(), path: text(found.path) } : null;
  }

  async review(name, args = {}) {
    if (name === CALL_TOOL) {
      const service = text(args.service_name).trim();
      const operation = text(args.operation_id).trim();
      const entry = this.names.has(CATALOG_TOOL) ? await this.operation(service, operation) : null;
      const method = entry ? entry.method : "";
      let path = entry ? entry.path : "";
      const params = args.path_params && typeof args.path_params === "object" ? args.path_params : {};
      for (const [key, value] of Object.entries(params)) path = path.replace("{" + key + "}", () => text(value));
      const required = !entry || CHANGING_METHODS.has(method);
      const key = [name, service, operation, method, path.toLowerCase()].join("|");
      return { required, key, service, operation, method, path };
    }
    if (name === CATALOG_TOOL || !CHANGE_PATTERN.test(name)) return { required: false };
    return { required: true, key: name + "|" + JSON.stringify(args), operation: name };
  }

  async execute(name, args = {}) {
    if (name === "current_datetime") return currentDatetime();
    const review = await this.review(name, args);
    if (review.required && !this.grants.has(review.key)) {
      const agreed = await this.confirm({ tool: name, args, ...review });
      if (!agreed) return { declined: true, message: DECLINED };
      this.grants.add(review.key);
    }
    return this.call(name, args);
  }

  infraPrompt(host, status, hasTools) {
    return infraPrompt(host, status, hasTools);
  }
}

export function infraPrompt(host, status, hasTools) {
  if (hasTools) {
    return "\n\n" + [
      "Infrastructure (" + (host || "the organisation") + "):",
      "- The user works in their organisation's own infrastructure: mail, calendar, contacts, messenger, video meetings (webinar), file storage, dashboard and other services. For any such task (send or read mail, schedule or move a meeting, list contacts, post a message, find a file, ...) use the infrastructure tools, never public websites or third-party services.",
      "- Discover what a service can do with find_api_actions (service_name such as mail, calendar, contacts, messenger, webinar, storage), then call the operation with execute_api_action using the exact operation_id and the parameters its schema asks for. Look operations up again instead of guessing ids.",
      "- Use current_datetime before working out dates and times. Give times in the user's time zone.",
      "- The app itself asks the user to confirm every change (sending, creating, editing, deleting) before it runs, so call the tool once the request is clear instead of asking in text. If the user declined, do not repeat the call.",
      "- If required details are missing (recipient, time, title), ask the user briefly before acting. Report what was done with the key details (who, when, subject).",
    ].join("\n");
  }
  if (host) {
    return "\n\nInfrastructure (" + host + "): the infrastructure API tools are unavailable right now (" +
      (status?.error || "no tools") +
      "). If the user asks for mail, calendar, contacts or other infrastructure actions, tell them this reason; do not use third-party services instead.";
  }
  return "";
}
