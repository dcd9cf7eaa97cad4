// Tool sets the agent offers beside its browser tools (the organisation's services, the
// messenger). A module of such tools exports a factory and is listed in TOOL_SETS below; the
// panel builds every set at start with
//   { zarn, confirm, infra, signedIn, t, msg }
// (confirm: the panel's confirmation card; infra: the UI's infrastructure state; signedIn:
// whether the user is signed in) and the agent uses them through one `ToolSets`.
//
// A set has:
//   prepare()            the tool definitions of this turn: none while the set cannot work,
//                        so that the model is offered only tools that work
//   prompt()             text appended to the system prompt ("" for none)
//   has(name)            true for a tool of this set that can run now
//   execute(name, args)  runs it (a promise of its result object)
//   attached(files)      optional: the files of the user's turn
//   label(name, args)    optional: the panel's step label, or null for the panel's own table

import { serviceTools } from "./services/tools.js";

export const TOOL_SETS = [
  // The organisation's services; it carries the messenger's tools in their catalogue place.
  serviceTools,
];

export class ToolSets {
  constructor(sets = []) {
    this.sets = sets.filter(Boolean);
  }

  attached(files) {
    for (const set of this.sets) set.attached?.(files);
  }

  async prepare() {
    const defs = [];
    for (const set of this.sets) defs.push(...((await set.prepare()) || []));
    return defs;
  }

  prompt() {
    return this.sets.map((set) => set.prompt?.() || "").join("");
  }

  has(name) {
    return this.sets.some((set) => set.has(name));
  }

  execute(name, args) {
    const set = this.sets.find((s) => s.has(name));
    if (!set) return Promise.reject(new Error("Unknown tool " + name));
    return set.execute(name, args);
  }

  label(name, args) {
    for (const set of this.sets) {
      const label = set.label?.(name, args);
      if (label) return label;
    }
    return null;
  }
}

export function buildToolSets(deps, factories = TOOL_SETS) {
  return new ToolSets(factories.map((make) => make(deps)));
}
