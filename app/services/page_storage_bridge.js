// The bridge world's half of the page storage: carries the page's requests to the command. The
// command judges the calling document itself, so nothing here decides who may use the store.
(function () {
  'use strict';
  if (window.top !== window || window.__velokStorage) return;
  Object.defineProperty(window, '__velokStorage', { value: true });
  var bridge = window.__VELOK__;

  function reply(answer) {
    window.dispatchEvent(new CustomEvent('velok-storage-reply', { detail: JSON.stringify(answer) }));
  }

  window.addEventListener('velok-storage-request', function (ev) {
    if (!bridge || typeof bridge.invoke !== 'function') return;
    var req;
    try {
      req = JSON.parse(String(ev.detail));
    } catch (e) {
      return;
    }
    if (!req || typeof req !== 'object' || typeof req.id !== 'number') return;
    ev.preventDefault();
    var args = {
      op: String(req.op),
      key: String(req.key),
      value: typeof req.value === 'string' ? req.value : null,
    };
    Promise.resolve()
      .then(function () { return bridge.invoke('mirelo_storage', args); })
      .then(function (value) { reply({ id: req.id, ok: true, value: value }); },
        function (e) { reply({ id: req.id, ok: false, error: String(e) }); });
  });
})();
