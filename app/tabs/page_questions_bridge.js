// The other half of the page's questions, in a world of its own where no script of the page
// reaches: it asks the program by a synchronous request of the ask scheme, which holds this
// frame's page alone, and hands the answer back to the page's half. The page's key below lets
// it take a name for this document from the program; the name lives in this document's world
// alone and is asked for again when the program says the tab has gone on to another document.
(function () {
  'use strict';
  var key = '%KEY%';
  var name = '';
  var me = window;

  function send(path, credential) {
    var r = new XMLHttpRequest();
    r.open('GET', 'velok-ask:' + path, false);
    // A header a page's request may carry without asking the scheme first, and one no
    // address shows.
    r.setRequestHeader('Accept', 'application/x-velok-ask; ' + credential);
    r.send();
    return JSON.parse(r.responseText);
  }
  function ask(kind, text, value) {
    var path = kind + '?t=' + encodeURIComponent(text.slice(0, 2000)) + '&v=' +
      encodeURIComponent(value.slice(0, 2000));
    for (var i = 0; i < 2; i++) {
      if (!name) name = String(send('name', 'k=' + key).name || '');
      if (!name) return null;
      var reply = send(path, 'n=' + name);
      if (!reply || reply.stale !== true) return reply;
      name = '';
    }
    return null;
  }
  // "<kind>\n<length of the first text>\n<first text><text>", as the page's half sends it.
  function parse(question) {
    var a = question.indexOf('\n');
    var b = a < 0 ? -1 : question.indexOf('\n', a + 1);
    if (b < 0) return null;
    var length = parseInt(question.slice(a + 1, b), 10);
    if (!(length >= 0) || b + 1 + length > question.length) return null;
    return {
      kind: question.slice(0, a),
      value: question.slice(b + 1, b + 1 + length),
      text: question.slice(b + 1 + length),
    };
  }
  me.addEventListener('velok-ask', function (ev) {
    var q = typeof ev.detail === 'string' ? parse(ev.detail) : null;
    if (!q || (q.kind !== 'confirm' && q.kind !== 'prompt' && q.kind !== 'alert')) return;
    var reply = null;
    try {
      reply = ask(q.kind, q.text, q.value);
    } catch (e) {
      reply = null; // refused, or the page is going: Cancel
    }
    var yes = !!reply && reply.yes === true;
    var text = yes && typeof reply.text === 'string' ? reply.text : '';
    me.dispatchEvent(new CustomEvent('velok-ask-answer', { detail: (yes ? '1' : '0') + text }));
  }, true);
})();
