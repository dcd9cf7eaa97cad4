// What a whole self-test run must show: every check by its name and every mark, in the order
// the run makes them, step by step. A step's part that depends on the voice engine is listed
// apart: a run may leave it out only when it says why and the build has no engine to offer.

// The line a run logs when it leaves the engine's part out.
export const NO_ENGINE_LINE = "voice: engine not built, audio path not checked";
// The line a run logs when it leaves out the check of translating on the computer.
export const NO_LOCAL_TRANSLATION_LINE = "voice: local translation not built, not checked";
const LOCAL_CHECK = "local translation when asked for (no network)";

// `translationHost` is the host name of the translation service the run was given.
export function expectedSteps({ translationHost }) {
  return [
    { step: "start", checks: [], marks: ["01-start"] },
    {
      step: "services",
      checks: [
        "7 service buttons enabled with config",
        "no separate infrastructure settings button in the toolbar (profile menu has it)",
        "Mail button opens https://mail.<host>",
        "second click switches to the open service tab",
        "services collapsed to Dashboard by default",
        "arrow slides the other services out",
        "services slide out like a drawer (no jumps)",
        "right click pins a service next to Dashboard",
        "arrow folds the services back",
        "service icons follow the theme accent",
      ],
      marks: ["02-services-open"],
    },
    {
      step: "new tab",
      checks: ["new tab page opens", "new tab has a neutral icon", "new tab page shows 8 service tiles",
        "failed load ends (connection refused)"],
      marks: ["00-newtab"],
    },
    {
      step: "commands",
      checks: ["/open opens the page in a new active tab", "snapshot numbers interactive elements", "/find counts matches",
        "/images shows images in panel"],
      marks: ["02-commands"],
    },
    { step: "find", checks: ["find bar counts matches"], marks: ["03-find"] },
    {
      step: "page tools",
      checks: ["type + click submits the form", "browser_press Enter submits the form",
        "search results extraction (generic fallback)", "click on target=_blank link opens a new tab"],
      marks: [],
    },
    {
      step: "history",
      checks: ["history records visited pages", "history dialog lists pages by day", "history search filters the list",
        "a page is removed from history", "history period filter limits the list", "downloads are recorded",
        "downloads button shows up", "downloads tab lists the file"],
      marks: ["04a-history", "04b-downloads"],
    },
    { step: "agent", checks: ["agent loop: tools + streamed answer", "agent showed images"], marks: ["04-agent"] },
    {
      step: "import",
      checks: ["import rejects a config without hash", "import switches infrastructure host",
        "profile from access_token cookie", "avatar shows initials or picture"],
      marks: [],
    },
    {
      step: "infrastructure",
      checks: [
        "unread counter: fetched, then updated by a WebSocket event",
        "bell with badge on the toolbar",
        "notification list with Russian texts and routes",
        "notifications popup lists the unread notifications",
        "popup closes after choosing a notification",
        "avatar picture from ssopwa",
        "profile popup: account items for a signed-in user, no avatar or Dashboard",
        "PGP keys synchronized from the profile menu",
        "MireloStorage on infrastructure page returns synced key",
      ],
      marks: ["06-notifications", "07-profile"],
    },
    {
      step: "service tools",
      checks: [
        "services: calendar events listed without a confirmation",
        "services: sending mail asks for confirmation",
        "services: mail sent after confirmation",
        "services: declined deletion is not run",
        "services: storage file found and read",
        "services: saving to the storage asks for confirmation",
        "services: attached file saved to the storage",
        "messenger: chat found and read",
        "messenger: sending asks for confirmation",
        "messenger: message sent",
        "messenger: group message sent, encrypted chat refused",
      ],
      marks: ["04c-services-confirm"],
    },
    {
      step: "files",
      checks: ["files: pasted files shown as chips", "files: model gets the text and the picture",
        "files: chips move into the sent message"],
      marks: ["04d-attachments"],
    },
    {
      step: "embedded settings",
      checks: ["profile menu shown again", "profile menu opens the infrastructure settings",
        "infrastructure settings (embedded): profile, phone, notifications, keys, sessions, theme",
        "embedded settings closed and pages shown again"],
      // Taken by the account page shown inside the window.
      marks: ["15-settings-security", "16-settings-sessions"],
    },
    {
      step: "infrastructure pages",
      checks: ["favicon shown for infrastructure page", "platform theme written to localStorage of infrastructure page"],
      marks: [],
    },
    {
      step: "translation",
      checks: ["translate popup shows the translation", "target language changed in the popup → Chinese",
        "chosen translation language remembered", "whole page translated from the translate button",
        "second click shows the original page"],
      marks: ["08-translate-langs", "09-translate"],
    },
    { step: "foreign storage", checks: ["MireloStorage refused on other sites"], marks: [] },
    {
      step: "noise",
      checks: ["RNNoise worklet runs in page", "noise button appears only while the microphone is used",
        "noise toggle switches pages off", "noise button hides when the microphone is released"],
      marks: [],
    },
    {
      step: "starter and version",
      checks: ["@Translator starter pack opens the translator", "version known to the UI"],
      marks: [],
    },
    {
      step: "tab strip",
      checks: ["new tab grows in", "closed tab folds away before it is removed", "closed tab removed after the animation",
        "target=_blank link opens a tab next to its page"],
      marks: [],
    },
    {
      step: "passwords",
      checks: ["login offered for saving", "save-password popup opens by itself", "password saved",
        "saved password filled in on the next visit"],
      marks: ["10-password"],
    },
    {
      step: "settings",
      checks: [
        "agent settings: models loaded from the API",
        "settings show one section at a time",
        "settings dialog leaves the title bar draggable and caption buttons usable",
        "click beside the settings dialog closes it",
        "AI pane starts with a choice of translation and the studio",
        'AI pane: quick settings, 11 models with "by mode", the speaker model and 5 modes',
        "AI pane: language list with install marks",
        "AI settings switch without stalling the window",
        "the studio has its own page in AI, with a way back",
        "model studio found running, with Open and the agent connection",
        "studio button on the toolbar once installed",
        "studio shows its install folder and the free space there",
        "a key the studio refuses is said so",
        "studio models connected to the agent (loaded model first)",
        "studio panel drops down from its button and hides again",
        "the agent's previous model comes back",
      ],
      marks: ["05-settings", "20a-ai-home", "20-studio-panel", "20-ai-settings", "21-ai-models", "22-ai-tuning"],
    },
    {
      step: "appearance",
      checks: ["appearance starts with the avatar / theme choice", "avatar cropper: square area chosen in the frame",
        "avatar view: upload button and the uploaded pictures", "theme view opens from the choice",
        "appearance preview follows the controls", "appearance applied to the window",
        "new tab page drawn in the chosen theme"],
      marks: ["15-avatar-crop", "05b-avatar", "11-appearance-preview", "12-appearance-applied"],
    },
    {
      step: "language",
      checks: ["language choice waits for Apply", "interface switched to English", "tab titles follow the language",
        "interface back in Russian"],
      marks: ["13-language-en"],
    },
    {
      step: "chat history",
      // The run's first saved conversation is the one with the files: the last check is made.
      checks: ["Zarn conversations saved", "saved conversation opens again", "saved conversation shows its attached files"],
      marks: ["14-history"],
    },
    {
      step: "sign-out",
      checks: [
        "signed in before sign-out",
        "sign-out: menu waits for the servers, still signed in meanwhile",
        "sign-out: menu closes with a sign-out notice",
        "sign-out drops the token cookies",
        "bell hidden without sign-in",
        "profile menu without sign-in: no account items",
        "appearance without sign-in: theme and toolbar, no avatar",
      ],
      marks: [],
    },
    {
      step: "toolbar settings",
      checks: ["toolbar settings list every item", "switched-off button leaves the toolbar",
        "live preview follows the toolbar", "voice button can be hidden from the address bar",
        "rows move with Alt+Down and the toolbar follows", "a divider can be added",
        "reset brings the default toolbar back (and it is saved)", "preview shows the button again after reset"],
      marks: ["20b-toolbar-settings"],
    },
    {
      step: "app menu",
      checks: ["settings button opens the app menu with sections, history and toolbar setup"],
      marks: ["20e-app-menu"],
    },
    {
      step: "clear data",
      checks: ["clear data dialog opens from the menu command", "clear data removes the history"],
      marks: [],
    },
    {
      step: "quick toolbar",
      checks: ["quick setup shows the item menu", "the × on a button takes it off the toolbar",
        "a click in the item menu brings it back", "a button dragged along the toolbar moves there",
        "toolbar moves to the left edge, the address bar gets its own row", "toolbar moves to the bottom",
        '"Как было" and Esc: default toolbar at the top, editing over'], // i18n-skip
      marks: ["20c-toolbar-left", "20d-toolbar-bottom"],
    },
    {
      step: "no config",
      checks: ["service buttons hidden without config", "bell hidden without config",
        "guest icon instead of dots without sign-in"],
      marks: [],
    },
    {
      step: "voice",
      checks: ["AI settings: speech, translation models and 30 languages listed",
        "five modes, each with what it needs of the computer",
        "cloud translation by default: no local translation model to download",
        "speakers are told apart by default, with a male and a female voice"],
      marks: [],
      // Made only when the program reports an engine.
      engine: {
        checks: [
          "headphones button opens the quick settings",
          "page audio reaches the engine: a phrase is heard",
          "the phrase is given a speaker (different voices for different people)",
          "the page reports that it captures sound",
          `phrases are translated by ${translationHost} (cloud)`,
          "headphones light up on the translated tab",
          "local translation when asked for (no network)",
          "stopping turns the headphones off",
        ],
        marks: ["19-voice"],
      },
    },
    {
      step: "home",
      checks: ["home without config shows the setup page", "setup page has Velok App and the import button"],
      marks: ["07-first-page"],
    },
    {
      step: "welcome",
      checks: ["welcome screen opens on step 1 with the app description", "welcome draws the chosen theme on itself at once",
        "welcome saves the interface step", "welcome preview follows the accent",
        "welcome last step offers the config and skip", "skipping closes the welcome screen and remembers it"],
      marks: ["16-welcome", "17-welcome-personal", "18-welcome-config"],
    },
  ];
}

// The report and the marks seen, against the list: every problem as a line, none when the run
// shows everything. `engineExpected` says whether the build has an engine to offer and
// `localExpected` whether it translates on the computer; `shots` tells whether a mark's
// screenshot was taken.
export function compareRun({ steps, results, log, marks, shots, engineExpected, localExpected = engineExpected }) {
  const problems = [];
  const saidNoEngine = (log || []).includes(NO_ENGINE_LINE);
  if (saidNoEngine && engineExpected) problems.push(`the run says "${NO_ENGINE_LINE}", but this build has the engine`);
  const saidNoLocal = (log || []).includes(NO_LOCAL_TRANSLATION_LINE);
  if (saidNoLocal && localExpected)
    problems.push(`the run says "${NO_LOCAL_TRANSLATION_LINE}", but this build translates on the computer`);
  const wantChecks = [];
  const wantMarks = [];
  for (const s of steps) {
    wantChecks.push(...s.checks);
    wantMarks.push(...s.marks);
    if (s.engine && !saidNoEngine) {
      wantChecks.push(...s.engine.checks.filter((n) => !(saidNoLocal && n === LOCAL_CHECK)));
      wantMarks.push(...s.engine.marks);
    }
  }
  const names = results.map((r) => r.name);
  const missing = wantChecks.filter((n) => !names.includes(n));
  if (missing.length) problems.push(`checks missing from the report: ${missing.join("; ")}`);
  const unknown = names.filter((n) => !wantChecks.includes(n));
  if (unknown.length) problems.push(`checks the list does not name: ${unknown.join("; ")}`);
  const twice = names.filter((n, i) => names.indexOf(n) !== i);
  if (twice.length) problems.push(`checks made more than once: ${[...new Set(twice)].join("; ")}`);
  const known = names.filter((n) => wantChecks.includes(n));
  const order = wantChecks.filter((n) => known.includes(n));
  if (!missing.length && !twice.length && known.join("\n") !== order.join("\n")) {
    const at = known.findIndex((n, i) => n !== order[i]);
    problems.push(`checks out of order: "${known[at]}" where "${order[at]}" belongs`);
  }
  const seen = marks.filter((m) => wantMarks.includes(m));
  const missingMarks = wantMarks.filter((m) => !marks.includes(m));
  if (missingMarks.length) problems.push(`marks missing: ${missingMarks.join(", ")}`);
  const unknownMarks = marks.filter((m) => !wantMarks.includes(m));
  if (unknownMarks.length) problems.push(`marks the list does not name: ${unknownMarks.join(", ")}`);
  if (!missingMarks.length && seen.join("\n") !== wantMarks.join("\n")) problems.push(`marks out of order: ${marks.join(", ")}`);
  const noShot = marks.filter((m) => !shots(m));
  if (noShot.length) problems.push(`marks without a screenshot: ${noShot.join(", ")}`);
  return problems;
}
