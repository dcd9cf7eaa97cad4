// The frame in which the studio panel lies over the page: backdrop, title bar, close button and
// the rectangle the native panel is put in. The native side owns the panel's web view; this
// side opens, re-places and hides it.

import { errorText } from '../shared/error-text.js';

const round = (v) => Math.floor(v + 0.5);

// The frame for a window of W x H whose tab strip is `top` high.
export function studioFrame(W, H, top) {
  const width = Math.max(320, Math.min(1320, W - 48));
  const height = Math.max(240, Math.min(920, H - top - 36));
  return {
    x: round((W - width) / 2),
    y: top + Math.max(12, round((H - top - height) / 2)),
    width,
    height,
  };
}

// The studio's page inside the frame: below the 60-pixel title bar, 12 pixels around it.
export function studioBounds(frame) {
  return { x: frame.x + 12, y: frame.y + 60, width: frame.width - 24, height: frame.height - 72 };
}

const LOOK_VARS = [
  ['accent', '--accent'], ['onAccent', '--on-accent'], ['bg', '--bg'], ['surface', '--surface'],
  ['surface2', '--surface-2'], ['text', '--text'], ['muted', '--muted'], ['border', '--border'],
];

// Dark when the surface colour's luminance is below the middle; no numbers count as white.
export function isDarkColour(colour) {
  const n = String(colour).match(/\d+(?:\.\d+)?/g);
  const [r, g, b] = n && n.length >= 3 ? n.slice(0, 3).map(Number) : [255, 255, 255];
  return 0.2126 * r + 0.7152 * g + 0.0722 * b < 128;
}

// The UI's resolved theme colours, which the studio's page takes over.
export function studioLook(doc = document) {
  const probe = doc.createElement('span');
  doc.body.append(probe);
  const look = {};
  for (const [key, variable] of LOOK_VARS) {
    probe.style.color = '';
    probe.style.color = `var(${variable})`;
    look[key] = getComputedStyle(probe).color;
  }
  probe.remove();
  look.dark = isDarkColour(look.surface);
  return look;
}

export function setupStudioFrame({ $, zarn, toast, msg, coverView, closeSettings, isPhone }) {
  const state = { open: false, closedAt: 0, opening: false };
  const backdrop = $('#studio-backdrop');
  const frameEl = $('#studio-frame');
  const button = $('#studio-btn');

  function rect() {
    const f = studioFrame(window.innerWidth, window.innerHeight, $('#tabstrip').offsetHeight);
    Object.assign(frameEl.style, {
      left: `${f.x}px`, top: `${f.y}px`, width: `${f.width}px`, height: `${f.height}px`,
    });
    return studioBounds(f);
  }

  function show(on, loading) {
    document.documentElement.style.setProperty('--strip-h', `${$('#tabstrip').offsetHeight}px`);
    backdrop.hidden = !on;
    document.body.classList.toggle('studio-open', on);
    backdrop.classList.toggle('loading', on && loading);
    coverView('studio', on);
    button?.classList.toggle('pressed', on);
  }

  async function open() {
    if (state.opening || isPhone()) return;
    closeSettings?.();
    state.opening = true;
    show(true, true);
    button?.classList.add('busy');
    try {
      const b = rect();
      await zarn.studio.panelOpen(b.x, b.y, b.width, b.height, studioLook());
    } catch (e) {
      show(false, false);
      toast(msg(errorText(e)));
      throw e;
    } finally {
      state.opening = false;
      button?.classList.remove('busy');
    }
  }

  function hide() {
    if (state.open) zarn.studio.panelHide();
    else if (!state.opening) show(false, false);
  }

  function place() {
    if (!state.open) return;
    const b = rect();
    zarn.studio.panelPlace(b.x, b.y, b.width, b.height);
  }

  function toggle() {
    if (state.open) return hide();
    if (Date.now() - state.closedAt < 400) return;
    open().catch(() => {});
  }

  zarn.studio.onPanel((on) => {
    state.open = on === true;
    if (!state.open) state.closedAt = Date.now();
    show(state.open, false);
  });
  button?.addEventListener('click', toggle);
  $('#studio-close').addEventListener('click', hide);
  backdrop.addEventListener('mousedown', (e) => {
    if (e.target === backdrop) hide();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !backdrop.hidden) hide();
  });
  window.addEventListener('resize', () => {
    if (!state.open && !state.opening) return;
    const b = rect();
    if (state.open) zarn.studio.panelPlace(b.x, b.y, b.width, b.height);
  });

  return { open, hide, place, toggle, state };
}
