"use strict";
const SCALE = 2, WIDTH = 480, HEIGHT = 272, MAX_ZONES = 8;
const state = { sensitivity: "8", hold: "10", clearMask: 0, zones: [], a: null };
const studio = { frames: 0, fps: 25, frame: 0, playing: false, request: 0, timeline: null, shown: "" };
window.studio = studio;  // for the tests and the curious

const $ = (id) => document.getElementById(id);

function settingsQuery(s) {
  const p = new URLSearchParams();
  p.append("sensitivity", s.sensitivity);
  p.append("hold", s.hold);
  p.append("clear-mask", "0x" + s.clearMask.toString(16).padStart(2, "0"));
  for (const z of s.zones) p.append("zone", z.join(","));
  return p.toString();
}

function readQuery(text) {
  const p = new URLSearchParams(text);
  const s = { sensitivity: "8", hold: "10", clearMask: 0, zones: [], a: null };
  if (p.has("sensitivity")) s.sensitivity = p.get("sensitivity");
  if (p.has("hold")) s.hold = p.get("hold");
  if (p.has("clear-mask")) {
    const v = p.get("clear-mask");
    s.clearMask = (v.startsWith("0x") ? parseInt(v.slice(2), 16) : parseInt(v, 10)) & 255 || 0;
  }
  for (const z of p.getAll("zone")) {
    const n = z.split(",").map((t) => parseInt(t, 10));
    if (n.length === 4 && n.every((v) => Number.isFinite(v))) s.zones.push(n);
  }
  if (p.has("a")) s.a = p.get("a");
  return s;
}

function layers() {
  const on = [...document.querySelectorAll("[data-layer]")].filter((c) => c.checked).map((c) => c.dataset.layer);
  return on.length ? on.join(",") : "none";
}

function setStatus(text, error) {
  $("status").textContent = text;
  $("status").className = error ? "error" : "";
}

function showFrame() {
  const n = studio.frame;
  $("frameNumber").textContent = n;
  $("seek").value = n;
  $("cursor").style.left = (studio.frames ? (n + 0.5) / studio.frames * 100 : 0) + "%";
  const src = `/api/frame/${n}.jpg?layers=${layers()}&${settingsQuery(state)}`;
  if (studio.shown !== src) {
    studio.shown = src;
    $("frame").src = src;
  }
}

function seek(n) {
  studio.frame = Math.max(0, Math.min(studio.frames - 1, n));
  showFrame();
}

// ---- the timeline ----
function mark(e, cls, title) {
  const m = document.createElement("div");
  m.className = "mark " + e.type + " " + cls;
  m.style.left = ((e.frame + 0.5) / studio.frames * 100) + "%";
  m.title = `${title}${e.type} #${e.id} in frame ${e.frame}: ${e.x},${e.y} ${e.width}x${e.height}`;
  m.dataset.frame = e.frame;
  m.dataset.type = e.type;
  m.addEventListener("click", (ev) => { ev.stopPropagation(); seek(e.frame); });
  return m;
}

function drawTimeline(t) {
  const box = $("timeline");
  box.querySelectorAll(".mark").forEach((m) => m.remove());
  for (const e of t.events) box.appendChild(mark(e, "", ""));
  const comparing = Array.isArray(t.onlyA);
  $("labelA").textContent = comparing ? "only A" : "";
  $("labelB").textContent = comparing ? "only B" : "";
  if (comparing) {
    for (const e of t.onlyA) box.appendChild(mark(e, "onlyA", "only in A: "));
    for (const e of t.onlyB) box.appendChild(mark(e, "onlyB", "only in B: "));
    $("compareInfo").textContent = `A: ${t.a} — ${t.onlyA.length} event(s) only in A, ${t.onlyB.length} only in B`;
  } else {
    $("compareInfo").textContent = "No setting pinned.";
  }
}

// ---- a change: URL, re-run, timeline ----
async function changed() {
  const query = settingsQuery(state);
  history.replaceState(null, "", "?" + query + (state.a ? "&a=" + encodeURIComponent(state.a) : ""));
  drawZones();
  drawControls();
  const mine = ++studio.request;
  studio.changedAt = performance.now();
  document.body.dataset.status = "running";
  setStatus("running…");
  let response;
  try {
    response = await fetch("/api/timeline?" + query + (state.a ? "&a=" + encodeURIComponent(state.a) : ""));
  } catch (err) {
    if (mine === studio.request) setStatus("the studio does not answer: " + err, true);
    return;
  }
  if (mine !== studio.request) return;  // a newer change is on its way: this one never shows
  if (response.status === 409) return;
  if (!response.ok) {
    setStatus(await response.text(), true);
    document.body.dataset.status = "error";
    return;
  }
  const t = await response.json();
  if (mine !== studio.request) return;
  studio.timeline = t;
  studio.timelineMs = performance.now() - studio.changedAt;
  drawTimeline(t);
  showFrame();
  const appears = t.events.filter((e) => e.type === "appear").length;
  setStatus(`${appears} appear, ${t.events.length - appears} leave; run ${t.seconds.toFixed(2)} s, ` +
            `timeline after ${Math.round(studio.timelineMs)} ms`);
  document.body.dataset.setting = t.setting;
  document.body.dataset.status = "ready";
}

// ---- controls ----
function drawControls() {
  $("sensitivity").value = state.sensitivity;
  $("hold").value = state.hold;
  $("clearMaskHex").textContent = "0x" + state.clearMask.toString(16).padStart(2, "0");
  document.querySelectorAll("#bits input").forEach((b) => { b.checked = (state.clearMask >> b.dataset.bit) & 1; });
  const list = $("zoneList");
  list.textContent = "";
  state.zones.forEach((z, i) => {
    const row = document.createElement("div");
    row.textContent = `zone ${i + 1}: ${z.join(",")} `;
    const del = document.createElement("button");
    del.textContent = "delete";
    del.addEventListener("click", () => { state.zones.splice(i, 1); changed(); });
    row.appendChild(del);
    list.appendChild(row);
  });
  if (!state.zones.length) list.textContent = "none: drag on the picture to draw one";
}

for (let bit = 0; bit < 8; ++bit) {
  const l = document.createElement("label");
  l.innerHTML = `<input type="checkbox" data-bit="${bit}">${bit}`;
  l.firstChild.addEventListener("change", (ev) => {
    state.clearMask = ev.target.checked ? state.clearMask | (1 << bit) : state.clearMask & ~(1 << bit);
    changed();
  });
  $("bits").appendChild(l);
}
for (const name of ["sensitivity", "hold"]) {
  $(name).addEventListener("input", () => { state[name] = $(name).value; changed(); });
}
document.querySelectorAll("[data-layer]").forEach((c) => c.addEventListener("change", showFrame));
$("pin").addEventListener("click", () => { state.a = settingsQuery(state); changed(); });
$("unpin").addEventListener("click", () => { state.a = null; changed(); });
document.querySelectorAll("[data-export]").forEach((b) => b.addEventListener("click", async () => {
  const r = await fetch("/api/export?" + settingsQuery(state));
  if (!r.ok) { setStatus(await r.text(), true); return; }
  const e = await r.json();
  const kind = b.dataset.export;
  $("exportText").textContent = e[kind];
  if (kind === "json" || kind === "c") {
    const a = document.createElement("a");
    a.href = URL.createObjectURL(new Blob([e[kind]], { type: "text/plain" }));
    a.download = kind === "json" ? "upflow-tuning.json" : "upflow_parameters.c";
    a.click();
  }
}));

// ---- the player ----
function tick() {
  if (!studio.playing) return;
  if (studio.frame >= studio.frames - 1) { setPlaying(false); return; }
  seek(studio.frame + 1);
}
$("frame").addEventListener("load", () => {
  if (studio.playing) setTimeout(tick, Math.max(0, 1000 / studio.fps - 5));
});
function setPlaying(on) {
  studio.playing = on;
  $("play").innerHTML = on ? "&#10074;&#10074;" : "&#9654;";
  if (on) tick();
}
$("play").addEventListener("click", () => setPlaying(!studio.playing));
$("step").addEventListener("click", () => { setPlaying(false); seek(studio.frame + 1); });
$("back").addEventListener("click", () => { setPlaying(false); seek(studio.frame - 1); });
$("seek").addEventListener("input", () => seek(parseInt($("seek").value, 10)));
$("timeline").addEventListener("click", (ev) => {
  const r = $("timeline").getBoundingClientRect();
  seek(Math.floor((ev.clientX - r.left) / r.width * studio.frames));
});
document.addEventListener("keydown", (ev) => {
  if (ev.target.tagName === "INPUT" && ev.target.type === "number") return;
  if (ev.key === " ") { ev.preventDefault(); setPlaying(!studio.playing); }
  if (ev.key === "ArrowRight") { setPlaying(false); seek(studio.frame + 1); }
  if (ev.key === "ArrowLeft") { setPlaying(false); seek(studio.frame - 1); }
});

// ---- zones with the mouse ----
const svg = $("zones");
const NS = "http://www.w3.org/2000/svg";
let drag = null;

function framePoint(ev) {
  const r = svg.getBoundingClientRect();
  return [Math.max(0, Math.min(WIDTH - 1, Math.floor((ev.clientX - r.left) / SCALE))),
          Math.max(0, Math.min(HEIGHT - 1, Math.floor((ev.clientY - r.top) / SCALE)))];
}

function element(tag, attrs, parent) {
  const e = document.createElementNS(NS, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  parent.appendChild(e);
  return e;
}

function drawZones() {
  svg.textContent = "";
  state.zones.forEach((z, i) => {
    const [x1, y1, x2, y2] = z;
    const g = element("g", { "data-zone": i }, svg);
    const rect = element("rect", { class: "zone", x: x1 * SCALE, y: y1 * SCALE,
      width: Math.max(1, (x2 - x1) * SCALE), height: Math.max(1, (y2 + 2 - y1) * SCALE) }, g);
    rect.addEventListener("mousedown", (ev) => startDrag(ev, i, "move"));
    const handle = element("rect", { class: "handle", x: x2 * SCALE - 5, y: (y2 + 2) * SCALE - 5, width: 10, height: 10 }, g);
    handle.addEventListener("mousedown", (ev) => startDrag(ev, i, "resize"));
    const del = element("g", { class: "delete", "data-delete": i }, g);
    element("circle", { cx: x2 * SCALE, cy: y1 * SCALE, r: 8 }, del);
    element("path", { d: `M${x2 * SCALE - 4},${y1 * SCALE - 4}l8,8m0,-8l-8,8` }, del);
    del.addEventListener("mousedown", (ev) => { ev.stopPropagation(); });
    del.addEventListener("click", (ev) => { ev.stopPropagation(); state.zones.splice(i, 1); changed(); });
    const label = element("text", { x: x1 * SCALE + 4, y: Math.max(14, y1 * SCALE + 14) }, g);
    label.textContent = z.join(",");
  });
}

function startDrag(ev, index, mode) {
  ev.stopPropagation();
  ev.preventDefault();
  drag = { index, mode, from: framePoint(ev), zone: state.zones[index].slice() };
}

svg.addEventListener("mousedown", (ev) => {
  if (ev.button !== 0) return;
  if (state.zones.length >= MAX_ZONES) { setStatus("at most 8 zones", true); return; }
  ev.preventDefault();
  const p = framePoint(ev);
  state.zones.push([p[0], p[1], p[0], p[1]]);
  drag = { index: state.zones.length - 1, mode: "draw", from: p, zone: [p[0], p[1], p[0], p[1]] };
  drawZones();
});

window.addEventListener("mousemove", (ev) => {
  if (!drag) return;
  const p = framePoint(ev);
  const z = drag.zone;
  let n;
  if (drag.mode === "draw") {
    n = [Math.min(drag.from[0], p[0]), Math.min(drag.from[1], p[1]), Math.max(drag.from[0], p[0]), Math.max(drag.from[1], p[1])];
  } else if (drag.mode === "move") {
    const dx = Math.max(-z[0], Math.min(WIDTH - 1 - z[2], p[0] - drag.from[0]));
    const dy = Math.max(-z[1], Math.min(HEIGHT - 1 - z[3], p[1] - drag.from[1]));
    n = [z[0] + dx, z[1] + dy, z[2] + dx, z[3] + dy];
  } else {
    n = [z[0], z[1], Math.max(z[0], p[0]), Math.max(z[1], p[1] - 2)];
  }
  state.zones[drag.index] = n;
  drawZones();
});

window.addEventListener("mouseup", () => {
  if (!drag) return;
  const z = state.zones[drag.index];
  const moved = z.join(",") !== drag.zone.join(",");
  if (drag.mode === "draw" && z[2] - z[0] < 2 && z[3] - z[1] < 2) state.zones.splice(drag.index, 1);  // a click, not a zone
  drag = null;
  if (moved) changed(); else drawZones();
});

// ---- start ----
(async () => {
  const info = await (await fetch("/api/info")).json();
  studio.frames = info.frames;
  studio.fps = info.fps;
  $("source").textContent = info.source;
  $("frameCount").textContent = info.frames;
  $("seek").max = info.frames - 1;
  Object.assign(state, readQuery(location.search.length > 1 ? location.search.slice(1) : info.initial));
  changed();
})();
