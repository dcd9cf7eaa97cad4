// The page's confirm, prompt and alert, in every frame of a tab: each waits for its user's
// answer on the tab's card. The page's own half only hands the question to the half in a world
// of its own, which asks the program and holds the name the program knows this document by;
// nothing of that name ever lies in this world. Everything called here was taken before the
// page's own scripts ran, and is called without looking anything up on the page's objects.
(function () {
  'use strict';
  // fn(self, ...args) for self.fn(...args), with nothing looked up when it is called.
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  var listen = uncurry(EventTarget.prototype.addEventListener);
  var detail = uncurry(Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get);
  var Custom = CustomEvent;
  var toText = String;
  var rest = uncurry(String.prototype.substring);
  var defineProperty = Object.defineProperty;
  var bare = Object.create;
  var me = window;
  var answer = null;

  listen(me, 'velok-ask-answer', function (ev) {
    var d = detail(ev);
    if (typeof d === 'string') answer = d;
  }, true);

  // The answer: "1" and the text for OK, "0" for Cancel.
  function ask(kind, text, value) {
    answer = null;
    var question = kind + '\n' + value.length + '\n' + value + text;
    // An init of no prototype: the engine reads nothing the page put on Object.prototype.
    var init = bare(null);
    init.detail = question;
    dispatch(me, new Custom('velok-ask', init));
    var got = answer;
    answer = null;
    return typeof got === 'string' && got.length > 0 && got[0] === '1' ? got : null;
  }
  function text(args, i) {
    return args.length > i && args[i] !== undefined ? toText(args[i]) : '';
  }
  function stand_in(name, fn) {
    var d = bare(null);
    d.value = fn;
    d.writable = d.configurable = d.enumerable = true;
    defineProperty(me, name, d);
  }
  stand_in('confirm', function confirm(message) {
    return ask('confirm', text(arguments, 0), '') !== null;
  });
  stand_in('prompt', function prompt(message, value) {
    var got = ask('prompt', text(arguments, 0), text(arguments, 1));
    return got === null ? null : rest(got, 1);
  });
  stand_in('alert', function alert(message) {
    ask('alert', text(arguments, 0), '');
  });
})();
