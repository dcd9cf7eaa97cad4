// The avatar cropper: the user moves and zooms the picture inside a round frame; the result is a
// 512 x 512 PNG data URL of the framed square, or null when cancelled.
const VIEW = 280;
const OUT = 512;
const t = (s) => (window.vkI18n ? window.vkI18n.t(s) : s);

function readFile(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(r.result);
    r.onerror = () => reject(r.error || new Error(t('Не удалось открыть изображение')));
    r.readAsDataURL(file);
  });
}

function loadImage(src) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error(t('Не удалось открыть изображение')));
    img.src = src;
  });
}

const node = (tag, cls, text) => {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text) e.textContent = text;
  return e;
};

export async function cropAvatar(source) {
  const src = typeof source === 'string' ? source : await readFile(source);
  const img = await loadImage(src);
  const w = img.naturalWidth;
  const h = img.naturalHeight;
  const m = VIEW / Math.min(w, h);
  let scale = m;
  let x = (VIEW - w * scale) / 2;
  let y = (VIEW - h * scale) / 2;

  const veil = node('div', 'crop-veil');
  const box = node('div', 'crop-box');
  const stage = node('div', 'crop-stage');
  const pic = node('img', 'crop-img');
  pic.src = src;
  pic.draggable = false;
  stage.append(pic, node('div', 'crop-mask'));
  const slider = node('input', 'crop-zoom');
  Object.assign(slider, { type: 'range', min: '1', max: '4', step: '0.01', value: '1' });
  const zoomRow = node('label', 'crop-row', t('Масштаб'));
  zoomRow.append(slider);
  const cancel = node('button', '', t('Отмена'));
  const apply = node('button', 'primary', t('Применить'));
  const buttons = node('div', 'crop-buttons');
  buttons.append(cancel, apply);
  box.append(node('h3', '', t('Выберите область аватара')),
    node('p', 'crop-hint', t('Перетащите изображение и измените масштаб, чтобы нужная часть оказалась в круге.')),
    stage, zoomRow, buttons);
  veil.append(box);
  document.body.append(veil);

  const clamp = () => {
    x = Math.min(0, Math.max(VIEW - w * scale, x));
    y = Math.min(0, Math.max(VIEW - h * scale, y));
  };
  const draw = () => {
    clamp();
    pic.style.width = w * scale + 'px';
    pic.style.height = h * scale + 'px';
    pic.style.transform = `translate(${x}px, ${y}px)`;
    slider.value = String(scale / m);
  };
  const zoomTo = (next, cx = VIEW / 2, cy = VIEW / 2) => {
    const s = Math.min(4 * m, Math.max(m, next));
    x = cx - ((cx - x) * s) / scale;
    y = cy - ((cy - y) * s) / scale;
    scale = s;
    draw();
  };
  draw();

  slider.oninput = () => zoomTo(m * Number(slider.value));
  stage.addEventListener('wheel', (e) => {
    e.preventDefault();
    const r = stage.getBoundingClientRect();
    zoomTo(scale * (e.deltaY < 0 ? 1.08 : 1 / 1.08), e.clientX - r.left, e.clientY - r.top);
  }, { passive: false });
  let drag = null;
  stage.onpointerdown = (e) => {
    stage.setPointerCapture(e.pointerId);
    drag = { px: e.clientX, py: e.clientY, x, y };
  };
  stage.onpointermove = (e) => {
    if (!drag) return;
    x = drag.x + e.clientX - drag.px;
    y = drag.y + e.clientY - drag.py;
    draw();
  };
  stage.onpointerup = stage.onpointercancel = () => (drag = null);

  return new Promise((resolve) => {
    const finish = (result) => {
      window.removeEventListener('keydown', onKey, true);
      veil.remove();
      resolve(result);
    };
    const confirm = () => {
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = OUT;
      const g = canvas.getContext('2d');
      g.imageSmoothingEnabled = true;
      g.imageSmoothingQuality = 'high';
      g.drawImage(img, -x / scale, -y / scale, VIEW / scale, VIEW / scale, 0, 0, OUT, OUT);
      finish(canvas.toDataURL('image/png'));
    };
    function onKey(e) {
      if (e.key === 'Escape') {
        e.stopImmediatePropagation();
        e.preventDefault();
        finish(null);
      } else if (e.key === 'Enter') {
        e.preventDefault();
        confirm();
      }
    }
    window.addEventListener('keydown', onKey, true);
    cancel.onclick = () => finish(null);
    apply.onclick = confirm;
    veil.onclick = (e) => {
      if (e.target === veil) finish(null);
    };
    if (window.__CROP_AUTO) setTimeout(confirm, 50);
  });
}
