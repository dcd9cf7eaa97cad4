import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { root } from './load_script.mjs';

const script = path.join(root, 'tools', 'frontend_layers.mjs');

function run(project) {
  const r = spawnSync(process.execPath, [script, project], { encoding: 'utf8' });
  return { status: r.status, stderr: r.stderr };
}

// A copy of the front-end to plant imports in.
function copyOfTree() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'frontend-layers-'));
  fs.cpSync(path.join(root, 'src', 'js'), path.join(dir, 'src', 'js'), { recursive: true });
  return dir;
}

test('the front-end as it is keeps its feature folders apart', () => {
  const r = run(root);
  assert.equal(r.stderr, '');
  assert.equal(r.status, 0);
});

// [file the plant goes to the top of, planted text, the fault reported or null]
const PLANTS = [
  ['agent/panel.js', 'import { tabTitle } from "../tabs/tabstrip.js";', "'agent' may not import 'tabs'", 1],
  ['settings/settings.js', "export * from '../toolbar/rules.js';", "'settings' may not import 'toolbar'", 1],
  ['settings/settings.js', "export { x } from '../toolbar/rules.js';", "'settings' may not import 'toolbar'", 1],
  ['agent/panel.js', 'const m = await import("../studio/studio.js");', "'agent' may not import 'studio'", 1],
  ['agent/panel.js', 'import "../history/library.js";', "'agent' may not import 'history'", 1],
  ['agent/panel.js', 'import * as lib from "../history/library.js";', "'agent' may not import 'history'", 1],
  ['toolbar/toolbar.js', 'import {\n  a,\n  b,\n} from "../settings/logic.js";', "'toolbar' may not import 'settings'", 4],
  ['agent/services/tools.js', 'import { x } from "../../settings/logic.js";', "'agent' may not import 'settings'", 1],
  ['shared/bridge.js', 'import { Agent } from "../agent/agent.js";', "'shared' may not import 'agent'", 1],
  ['agent/panel.js', 'import { x } from "../../app.js";', "'agent' may not import 'app.js'", 1],
  ['agent/panel.js', 'import { x } from "../selftest.js";', "'agent' may not import 'js/selftest.js'", 1],
  ['agent/panel.js', 'import "/js/tabs/find.js";', "'agent' may not import 'tabs'", 1],
  ['agent/panel.js', 'import x from "left-pad";', "'agent' may not import 'left-pad' (only files of src/ are loaded)", 1],
  ['agent/panel.js', 'const m = import(`../tabs/${name}.js`);', "'agent' imports a module whose name is not a plain string", 1],
  // A regular expression with quotes in it does not hide the import after it.
  ['agent/panel.js', 'const q = /[\'"`]/g;\nimport "../tabs/find.js";', "'agent' may not import 'tabs'", 2],
  ['agent/panel.js', 'const half = 10 / 2; const r = x / half;\nimport "../tabs/find.js";', "'agent' may not import 'tabs'", 2],
  ['agent/panel.js', 'const s = `a ${"}"} b`;\nimport "../tabs/find.js";', "'agent' may not import 'tabs'", 2],
  // What the browser does not load counts for nothing.
  ['agent/panel.js', '// import { tabTitle } from "../tabs/tabstrip.js";', null],
  ['agent/panel.js', '/* import("../tabs/find.js");\n import "../tabs/find.js"; */', null],
  ['agent/panel.js', 'const source = \'import { x } from "../tabs/tabstrip.js"\';', null],
  ['agent/panel.js', 'const source = `import("../tabs/find.js")`;', null],
  ['agent/panel.js', 'const source = `\nimport { x } from "../tabs/tabstrip.js";\n`;', null],
  ['agent/panel.js', "const s = 'it\\'s';\nimport '../tabs/find.js';", "'agent' may not import 'tabs'", 2],
  ['agent/panel.js', 'const u = import.meta.url;', null],
  ['agent/panel.js', 'ui.import("../tabs/find.js");', null],
  // Shared code, the vendored libraries and the folder itself are open to every feature.
  ['agent/services/tools.js', 'import { zarn } from "../../shared/bridge.js";\nimport { b } from "../labels.js";', null],
  ['account/account.js', 'const pgp = await import("../../vendor/openpgp.min.mjs");', null],
  ['shared/bridge.js', 'import { t } from "./i18n.js";', null],
];

test('an import that leaves its feature folder fails the check with its place', () => {
  const dir = copyOfTree();
  try {
    assert.equal(run(dir).status, 0, 'the copy starts clean');
    for (const [file, plant, fault, line] of PLANTS) {
      const full = path.join(dir, 'src', 'js', file);
      const before = fs.readFileSync(full, 'utf8');
      fs.writeFileSync(full, plant + '\n' + before);
      const r = run(dir);
      fs.writeFileSync(full, before);
      if (fault === null) {
        assert.equal(r.status, 0, `${plant}\n${r.stderr}`);
        assert.equal(r.stderr, '', plant);
      } else {
        assert.equal(r.status, 1, plant);
        assert.equal(r.stderr, `src/js/${file}:${line}: ${fault}\n`, plant);
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
