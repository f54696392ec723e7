// The game console: the game's output as "game:log" brings it, styled by the
// console settings.
"use strict";
(function () {
  var wf = window.wrenfold;
  var log = document.getElementById("log");
  var count = document.getElementById("count");
  var follow = document.getElementById("follow");
  var lines = 0;
  var maxLines = 1000;

  function lineOf(payload) {
    if (typeof payload === "string") return payload;
    if (payload && typeof payload.line === "string") return payload.line;
    if (payload && typeof payload.message === "string") return payload.message;
    return JSON.stringify(payload);
  }

  wf.listen("game:log", function (payload) {
    var text = lineOf(payload);
    var div = document.createElement("div");
    div.textContent = text;
    if (/\b(ERROR|FATAL)\b/.test(text)) div.className = "error";
    else if (/\bWARN\b/.test(text)) div.className = "warn";
    log.appendChild(div);
    lines++;
    while (lines > maxLines) { log.removeChild(log.firstChild); lines--; }
    count.textContent = lines + " lines";
    if (follow.checked) window.scrollTo(0, document.body.scrollHeight);
  });

  wf.invoke("get_common_config").then(function (c) {
    var s = c && c.console_settings;
    if (!s) return;
    if (s.font) log.style.fontFamily = JSON.stringify(String(s.font)) + ", monospace";
    if (s.font_size > 0) log.style.fontSize = Number(s.font_size) + "px";
    if (s.rows_limit > 0) maxLines = s.rows_limit;
  }).catch(function () {});
})();
