"""The status page: one file, nothing fetched from outside (no CDN, no map tiles).

It listens to /events (server-sent events) and fetches a camera's picture
only when the events say there is a new one, at most `fps` a second
(?fps=N in the address, default 2).
"""

PAGE = r"""<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>kx status</title>
<style>
body{font:14px system-ui,sans-serif;margin:0;background:#f3f4f6;color:#111}
header{background:#1f2937;color:#fff;padding:6px 12px;display:flex;gap:16px;align-items:baseline}
header h1{font-size:16px;margin:0}
#conn.bad{color:#fca5a5}
main{display:flex;flex-wrap:wrap;gap:10px;padding:10px}
.card{background:#fff;border:3px solid #16a34a;border-radius:6px;padding:8px;min-width:200px;max-width:340px}
.card.bad{border-color:#dc2626;background:#fee2e2}
.card h2{font-size:14px;margin:0 0 6px}
.card img{display:block;width:320px;max-width:100%;background:#000;min-height:60px;image-rendering:auto}
dl{display:grid;grid-template-columns:auto auto;gap:1px 10px;margin:6px 0 0}
dt{color:#555}dd{margin:0;font-variant-numeric:tabular-nums;overflow-wrap:anywhere}
.track{background:#fafafa;border:1px solid #ddd}
.why{color:#b91c1c;font-weight:600;margin:4px 0 0}
.lasterr{font:12px monospace;color:#7f1d1d;margin:4px 0 0;overflow-wrap:anywhere}
dl.stale dd:not(.v-flag):not(.v-age){color:#9ca3af}
#log{font:12px monospace;white-space:pre-wrap;max-height:220px;overflow:auto;overflow-anchor:none;width:100%;margin:0}
#log:not(.all) .low{display:none}
#log .ERROR,#log .CRITICAL{color:#b91c1c}#log .WARNING{color:#b45309}
.card h2 label{font-weight:normal;font-size:12px;margin-left:12px}
</style></head><body>
<header><h1>kx status</h1><span id="clock"></span><span id="conn">connecting</span></header>
<main>
<div id="cameras" style="display:contents"></div>
<div id="gnss" style="display:contents"></div>
<div class="card" id="rec-card" hidden><h2>Recorder</h2><dl id="rec"></dl></div>
<div class="card" id="disk-card"><h2>Disk</h2><dl id="disk"></dl></div>
<div class="card" id="model-card" hidden><h2>Model</h2><dl id="model"></dl></div>
<div class="card" style="flex-basis:100%;max-width:none"><h2>Log <label><input type="checkbox" id="log-all"> all lines
(else warnings and errors only)</label></h2><div id="log"></div></div>
</main>
<script>
"use strict";
const Q = new URLSearchParams(location.search);
const TOKEN = Q.get("token");
const FPS = Math.min(10, Math.max(0.2, parseFloat(Q.get("fps") || "2")));
const FIX = {0: "no fix", 1: "dead reckoning", 2: "2D", 3: "3D", 4: "GNSS + dead reckoning", 5: "time only"};
const q = (path) => TOKEN ? path + (path.includes("?") ? "&" : "?") + "token=" + encodeURIComponent(TOKEN) : path;
const el = (tag, attrs, text) => { const e = document.createElement(tag); Object.assign(e, attrs || {});
  if (text !== undefined) e.textContent = text; return e; };
const fmt = (v, digits, unit) => v === null || v === undefined ? "-" : Number(v).toFixed(digits) + (unit || "");
const cams = {};  // index -> {card, img, dl, shown, loading, next}
const tracks = {};  // receiver index -> [[t, lat, lon], ...]
window.kxLatencies = [];  // seconds from a frame's publication to its display

function rows(dl, pairs) {
  dl.replaceChildren(...pairs.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {className: "v-" + k.replace(/\W+/g, "")}, v)]));
}

// Why a red card is red, and its device's newest ERROR line; nothing on a green card.
function trouble(card, why, last) {
  let p = card.querySelector(".why"), e = card.querySelector(".lasterr");
  if (!p) { p = el("p", {className: "why"}); e = el("p", {className: "lasterr"});
    card.querySelector("h2").after(p, e); }
  p.textContent = why || ""; p.hidden = !why;
  e.textContent = why && last ? new Date(last.time * 1000).toLocaleTimeString() + " " + last.text : "";
  e.hidden = !(why && last);
}

function camera(c) {
  let v = cams[c.index];
  if (!v) {
    const card = el("div", {className: "card", id: "cam-" + c.index});
    card.append(el("h2", {}, c.label));
    const img = el("img", {alt: c.label, id: "img-" + c.index});
    const dl = el("dl");
    card.append(img, dl);
    document.getElementById("cameras").append(card);
    v = cams[c.index] = {card, img, dl, shown: 0, loading: false, next: 0};
  }
  v.card.classList.toggle("bad", !c.up);
  trouble(v.card, c.trouble, c.last_error);
  rows(v.dl, [["flag", String(c.flag)], ["fps", fmt(c.fps, 1)], ["frame age", fmt(c.age, 1, " s")],
              ["temperature", fmt(c.temperature, 1, " \u00b0C")],
              ["size", c.size ? c.size[0] + "\u00d7" + c.size[1] : "-"]]);
  if (c.seq !== v.shown) picture(c.index, v);
}

async function picture(index, v) {
  const now = performance.now();
  if (v.loading || now < v.next) return;
  v.loading = true; v.next = now + 1000 / FPS;
  try {
    const r = await fetch(q("camera/" + index + ".jpg"), {cache: "no-store"});
    if (r.ok) {
      const published = parseFloat(r.headers.get("X-Frame-Time"));
      v.shown = parseInt(r.headers.get("X-Frame-Seq"), 10);
      const url = URL.createObjectURL(await r.blob());
      await new Promise((ok) => { v.img.onload = ok; v.img.onerror = ok; v.img.src = url; });
      if (v.url) URL.revokeObjectURL(v.url);
      v.url = url;
      window.kxLatencies.push(Date.now() / 1000 - published);
      if (window.kxLatencies.length > 1000) window.kxLatencies.shift();
    }
  } catch (e) { /* the next event tries again */ }
  v.loading = false;
}

function gnss(g, index) {
  let card = document.getElementById("gnss-" + index);
  if (!card) {
    card = el("div", {className: "card", id: "gnss-" + index});
    card.append(el("h2", {}, g.label), el("dl", {id: "fix-" + index}),
                el("canvas", {id: "track-" + index, className: "track", width: 320, height: 240}));
    document.getElementById("gnss").append(card);
  }
  card.classList.toggle("bad", !g.up);
  trouble(card, g.trouble, g.last_error);
  const ft = g.fix_type === null ? "-" : (FIX[g.fix_type] || String(g.fix_type));
  const dl = card.querySelector("dl");
  dl.classList.toggle("stale", g.stale);  // the last solution's values, greyed: not the receiver's now
  rows(dl, [["flag", String(g.flag)],
    ["position", g.lat === null ? "-" : g.lat.toFixed(7) + ", " + g.lon.toFixed(7)], ["fix", ft],
    ["satellites", g.satellites === null ? "-" : String(g.satellites)], ["accuracy", fmt(g.h_acc, 2, " m")],
    ["speed", g.speed === null ? "-" : (g.speed * 3.6).toFixed(1) + " km/h"], ["heading", fmt(g.heading, 1, "\u00b0")],
    ["age", fmt(g.age, 1, " s")],
    ["clock offset", g.clock_offset === null || g.clock_offset === undefined ? "-" :
      (g.clock_offset >= 0 ? "+" : "") + g.clock_offset.toFixed(3) + " s (wall clock less GNSS time)"]]);
  const t = tracks[index] = (tracks[index] || []).concat(g.track);
  const cutoff = Date.now() / 1000 - 600;
  while (t.length && t[0][0] < cutoff) t.shift();
  draw(card.querySelector("canvas"), t);
}

function draw(canvas, t) {
  const ctx = canvas.getContext("2d"), W = canvas.width, H = canvas.height, pad = 14;
  ctx.clearRect(0, 0, W, H);
  if (!t.length) { ctx.fillStyle = "#888"; ctx.fillText("no track yet", pad, H / 2); return; }
  const lat0 = t[t.length - 1][1], k = Math.cos(lat0 * Math.PI / 180), m = 111320;
  const xy = t.map(([, la, lo]) => [(lo - t[t.length - 1][2]) * m * k, (la - lat0) * m]);
  const xs = xy.map((p) => p[0]), ys = xy.map((p) => p[1]);
  const x0 = Math.min(...xs), x1 = Math.max(...xs), y0 = Math.min(...ys), y1 = Math.max(...ys);
  const span = Math.max(x1 - x0, y1 - y0, 20);
  const s = Math.min(W, H - 20) / span * 0.9;
  const cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  const px = (p) => [W / 2 + (p[0] - cx) * s, (H - 20) / 2 - (p[1] - cy) * s];
  ctx.strokeStyle = "#2563eb"; ctx.lineWidth = 2; ctx.beginPath();
  xy.forEach((p, i) => { const [x, y] = px(p); i ? ctx.lineTo(x, y) : ctx.moveTo(x, y); });
  ctx.stroke();
  const [hx, hy] = px(xy[xy.length - 1]);
  ctx.fillStyle = "#dc2626"; ctx.beginPath(); ctx.arc(hx, hy, 4, 0, 7); ctx.fill();
  // Scale bar: the largest 1, 2 or 5 times a power of ten that fits a third of the width.
  const want = W / 3 / s, p10 = Math.pow(10, Math.floor(Math.log10(want)));
  const len = [5, 2, 1].map((f) => f * p10).find((v) => v <= want) || p10;
  ctx.strokeStyle = "#111"; ctx.lineWidth = 2; ctx.beginPath();
  ctx.moveTo(pad, H - 8); ctx.lineTo(pad + len * s, H - 8); ctx.stroke();
  ctx.fillStyle = "#111"; ctx.fillText(len >= 1000 ? len / 1000 + " km" : len + " m", pad + len * s + 6, H - 4);
}

function recorder(r) {
  const card = document.getElementById("rec-card");
  card.hidden = !r;
  if (!r) return;
  card.classList.toggle("bad", !r.running || r.error !== null || r.dropped > 0);
  const mb = (b) => b === null || b === undefined ? "-" : (b / 1e6).toFixed(1) + " MB";
  const n = (v) => v === null || v === undefined ? "-" : String(v);
  rows(document.getElementById("rec"), [["file", r.file.split("/").pop()],
       ["folder", r.file.slice(0, r.file.lastIndexOf("/")) || "/"], ["on disk", mb(r.bytes_on_disk)],
       ["written", mb(r.bytes)], ["files kept", n(r.files_kept)], ["files removed", n(r.files_removed)],
       ["dropped", String(r.dropped)], ["time", r.seconds.toFixed(0) + " s"]].concat(r.error ? [["error", r.error]] : []));
}

function disk(d) {
  const card = document.getElementById("disk-card");
  const share = d.total ? d.free / d.total : null;
  card.classList.toggle("bad", share !== null && share < 0.1);
  rows(document.getElementById("disk"), [["path", d.path],
       ["free", d.free === null ? "-" : (d.free / 1e9).toFixed(1) + " GB" + (share === null ? "" : " (" + (100 * share).toFixed(0) + " %)")]]);
}

const atEnd = (box) => box.scrollHeight - box.scrollTop - box.clientHeight < 8;

function model(m) {
  const card = document.getElementById("model-card");
  card.hidden = !m;
  if (!m) return;
  card.classList.toggle("bad", !m.ok || m.release_failed);
  const when = (t) => t ? new Date(t * 1000).toLocaleString() : "-";
  rows(document.getElementById("model"), [["version", m.version || "none"], ["sha256", (m.sha256 || "-").slice(0, 16)],
       ["since", when(m.since)], ["channel", (m.channel || "-") + " " + (m.channel_version || "")],
       ["last sync", when(m.last_sync) + " " + (m.result || "")]].concat(m.ok ? [] : [["why", m.message || ""]]));
}

function logs(lines) {
  const box = document.getElementById("log");
  if (!lines.length) return;
  const following = atEnd(box);  // else the reader has scrolled up: the lines they read stay put
  // The line at the top of the view, and where it stands: after the oldest go,
  // the view is put back by what that line really moved (the browser may
  // have moved it already, or not).
  const top = box.getBoundingClientRect().top;
  const anchor = following ? null : [...box.children].find((d) => d.getBoundingClientRect().bottom > top + 1);
  const anchorTop = anchor ? anchor.getBoundingClientRect().top - top : 0;
  for (const l of lines) {
    const when = new Date(l.time * 1000).toLocaleTimeString();
    box.append(el("div", {className: l.level + ((l.levelno || 20) < 30 ? " low" : "")},
                  when + " " + l.level + " " + l.name + ": " + l.text));
  }
  // The newest 200 lines; more while scrolled up, and what goes from the top is scrolled for.
  while (box.childElementCount > (following ? 200 : 1000)) box.firstElementChild.remove();
  if (following) box.scrollTop = box.scrollHeight;
  else if (anchor && anchor.isConnected) box.scrollTop += (anchor.getBoundingClientRect().top - top) - anchorTop;
}

document.getElementById("log-all").addEventListener("change", (e) => {
  const box = document.getElementById("log"), following = atEnd(box);
  box.classList.toggle("all", e.target.checked);
  if (following) box.scrollTop = box.scrollHeight;
});

function connect() {
  const conn = document.getElementById("conn");
  const source = new EventSource(q("events"));
  // Each connection starts with the log's backlog and the whole track.
  source.onopen = () => { document.getElementById("log").replaceChildren();
    for (const k of Object.keys(tracks)) delete tracks[k]; };
  source.addEventListener("state", (e) => {
    const s = JSON.parse(e.data);
    conn.textContent = "live"; conn.className = "";
    document.getElementById("clock").textContent = new Date(s.time * 1000).toLocaleString();
    s.cameras.forEach(camera);
    s.gnss.forEach(gnss);
    recorder(s.recorder); disk(s.disk); model(s.model); logs(s.logs);
  });
  source.onerror = () => { conn.textContent = "connection lost, retrying"; conn.className = "bad";
    for (const v of Object.values(cams)) v.card.classList.add("bad"); };
}
connect();
</script></body></html>
""".encode("utf-8")
