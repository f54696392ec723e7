// The page side of the launcher's command bridge, injected at document start
// into every page and frame: invoke(name, args) answers with a promise,
// listen(event, handler) hears the launcher's events. A failed command
// rejects with { message, kind, status, subject, host, reason }: the native
// display text, and the failure's kind (and HTTP status) when the native side
// knows them, with the file it is about when it names one, the host a name
// lookup or a proxy's refusal is about, and the page's own sentence for it.
(function () {
  "use strict";
  if (window.__wrenfold_ipc) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.wrenfold;
  var listeners = Object.create(null);

  function bytesOf(base64) {
    var s = atob(base64), out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  // The commands sent and not yet answered, by number. The message's own
  // reply says only that it arrived; the answer comes through settle().
  var pending = Object.create(null);
  var sent = 0;

  // Every document numbers its commands from 1, so an answer also names the
  // document it is for: a late answer to the page this one replaced must not
  // settle this page's command of the same number.
  var token = (function () {
    var words = new Uint32Array(4);
    window.crypto.getRandomValues(words);
    return Array.prototype.map.call(words, function (w) { return ("0000000" + w.toString(16)).slice(-8); }).join("");
  })();

  function invoke(name, args) {
    if (!channel) return Promise.reject({ message: "the launcher bridge is not available" });
    var id = ++sent;
    var message = JSON.stringify({ cmd: String(name), args: args === undefined ? {} : args, id: id, doc: token });
    return new Promise(function (resolve, reject) {
      pending[id] = { resolve: resolve, reject: reject };
      channel.postMessage(message).catch(function (e) {
        if (!(id in pending)) return;
        delete pending[id];
        reject({ message: e && e.message ? e.message : String(e) });
      });
    });
  }

  function settle(doc, id, text) {
    if (doc !== token) return;
    var waiting = pending[id];
    if (!waiting) return;
    delete pending[id];
    var answer;
    try { answer = JSON.parse(text); } catch (e) { waiting.reject(e); return; }
    if ("ok" in answer) return waiting.resolve(answer.ok);
    if ("bytes" in answer) return waiting.resolve(bytesOf(answer.bytes));
    var failure = { message: answer.err };
    if (typeof answer.kind === "string") failure.kind = answer.kind;
    if (typeof answer.status === "number") failure.status = answer.status;
    if (typeof answer.subject === "string") failure.subject = answer.subject;
    if (typeof answer.host === "string") failure.host = answer.host;
    if (typeof answer.reason === "string") failure.reason = answer.reason;
    waiting.reject(failure);
  }

  // Returns a function that removes the handler again.
  function listen(event, handler) {
    var list = listeners[event] || (listeners[event] = []);
    list.push(handler);
    return function () {
      var i = list.indexOf(handler);
      if (i >= 0) list.splice(i, 1);
    };
  }

  function dispatch(event, payloadText) {
    var payload;
    try { payload = JSON.parse(payloadText); } catch (e) { return; }
    (listeners[event] || []).slice().forEach(function (handler) {
      try { handler(payload, event); } catch (e) { console.error(e); }
    });
  }

  var api = Object.freeze({ invoke: invoke, listen: listen, dispatch: dispatch, settle: settle });
  Object.defineProperty(window, "__wrenfold_ipc", { value: api });
  Object.defineProperty(window, "wrenfold", { value: Object.freeze({ invoke: invoke, listen: listen }) });
})();
