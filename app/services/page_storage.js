// The page's half of the page storage: `window.MireloStorage` in secure pages of the main frame.
// Its requests go as events to the half in the command bridge's world, which the page cannot
// reach; that half calls the command, which lets only the infrastructure's pages through.
(function () {
  'use strict';
  if (window.top !== window || 'MireloStorage' in window || !window.isSecureContext) return;
  // Taken before any script of the page runs.
  var dispatch = EventTarget.prototype.dispatchEvent.bind(window);
  var listen = EventTarget.prototype.addEventListener.bind(window);
  var Custom = CustomEvent;
  var DomError = DOMException;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var PromiseCtor = Promise;
  var pending = new Map();
  var nextId = 1;

  listen('velok-storage-reply', function (ev) {
    var r;
    try {
      r = parse(String(ev.detail));
    } catch (e) {
      return;
    }
    var p = r && pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (r.ok === true) p.resolve(r.value);
    else p.reject(typeof r.error === 'string' ? r.error : 'MireloStorage failed');
  });

  function call(op, key, value) {
    return new PromiseCtor(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      var ev = new Custom('velok-storage-request', {
        detail: stringify({ id: id, op: op, key: key, value: value }),
        cancelable: true,
      });
      // The bridge's half takes the request by cancelling the event.
      if (dispatch(ev)) {
        pending.delete(id);
        reject(new DomError('MireloStorage service unavailable', 'InvalidStateError'));
      }
    });
  }

  var api = Object.freeze({
    put: function (key, value) {
      return call('put', String(key), value === null || value === undefined ? null : String(value));
    },
    get: function (key) { return call('get', String(key), null); },
    del: function (key) { return call('del', String(key), null); },
  });
  Object.defineProperty(window, 'MireloStorage', {
    value: api, writable: false, enumerable: false, configurable: false,
  });
})();
