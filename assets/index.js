// The start page: shows what the launcher can already tell, honestly, and
// nothing it cannot.
"use strict";
(function () {
  var wf = window.wrenfold;

  function text(id, value, cls) {
    var el = document.getElementById(id);
    el.textContent = value;
    if (cls) el.className = cls;
  }

  function fill(id, rows) {
    var dl = document.getElementById(id);
    dl.textContent = "";
    rows.forEach(function (r) {
      var dt = document.createElement("dt"), dd = document.createElement("dd");
      dt.textContent = r[0];
      dd.textContent = r[1];
      dl.appendChild(dt);
      dl.appendChild(dd);
    });
  }

  function fail(id) {
    return function (err) { fill(id, [["unavailable", String(err)]]); };
  }

  function showTimeline() {
    wf.invoke("startup_timeline").then(function (items) {
      var ul = document.getElementById("timeline");
      ul.textContent = "";
      (items || []).forEach(function (m) {
        var li = document.createElement("li");
        li.textContent = m && m.name !== undefined ? m.name + " — " + m.at_ms + " ms" : JSON.stringify(m);
        ul.appendChild(li);
      });
    }).catch(function () {});
  }

  function started() {
    text("started", "done", "state-ok");
    wf.invoke("plugin:log|info", { message: "start page: launcher started" }).catch(function () {});
    showTimeline();
  }

  // A join link waits in the launcher until the page takes it; joining
  // itself stays the user's choice.
  function takeDeepLink() {
    wf.invoke("take_pending_deep_link").then(function (id) {
      if (!id) return;
      text("deep-link", id);
      wf.invoke("plugin:log|info", { message: "start page: took a co-op link" }).catch(function () {});
    }).catch(function () {});
  }

  wf.listen("launcher:start", started);
  wf.listen("coop:deep_link", takeDeepLink);
  wf.invoke("has_launcher_start").then(function (yes) { if (yes) started(); });
  takeDeepLink();

  wf.invoke("get_build_info").then(function (info) {
    text("version", info && info.commit ? "build " + info.commit + (info.dirty ? " (modified)" : "") + ", " + info.buildTime : "");
  }).catch(function () {});

  wf.invoke("get_common_config").then(function (c) {
    fill("settings", [
      ["Language", c.language || "—"],
      ["Window", c.window_size ? c.window_size.width + " × " + c.window_size.height : "—"],
      ["Discord status", c.show_discord ? "on" : "off"],
      ["Telemetry", c.enable_telemetry ? "allowed" : "off"],
      ["Parallel downloads", String(c.parallel_downloads)],
      ["Update channel", (c.network_settings && c.network_settings.update_channel) || "—"]
    ]);
  }).catch(fail("settings"));

  wf.invoke("get_host_info").then(function (lines) {
    fill("host", (lines || []).map(function (l, i) { return [String(i + 1), l]; }));
  }).catch(fail("host"));
})();
