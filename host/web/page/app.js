// The page to watch and tune a camera: its picture with the block grid, the
// blocks that failed in each region's last evaluation, a heat map, each
// region's state and the last events; and the region editor, which paints
// blocks as tested or ignored, sets their radius and threshold, applies the
// change while the input runs, saves it, exports its map and asks for a
// proposal from recent footage. Everything it shows comes from the server's
// API (docs/http.md); nothing is fetched from anywhere else.
"use strict";

const IGNORED = 0x00ff;
const RADIUS_MAX = 39;
const REGION_COLOURS = ["#ff9f1c", "#2f80ed", "#d63384"];
const LAG_SAMPLES = 50;
const REPORTS_KEPT = 100;

const page = {
  csrf: null,
  options: null,
  camera: null, // the camera's document: name, size, layout
  regions: [], // the regions' documents, in order
  reports: new Map(), // region id -> its last report, from the live updates
  history: new Map(), // region id -> the last reports shown, oldest first
  motion: new Map(), // region id -> in motion
  lastEvent: -1,
  picture: { sequence: -1, wanted: -1, fetching: false, arrival: 0 },
  editId: null,
  draft: null, // { settings, entries: Uint16Array, grid, dirty }
  proposal: null,
  heat: null,
  drag: null,
  lag: { picture: [], blocks: [] },
  updates: null,
  drawQueued: false,
};

// For tests and people: what the page shows now.
window.kestPage = {
  failing(regionId) {
    const report = page.reports.get(regionId);
    return report ? { time_ms: report.time_ms, blocks: report.failing_blocks.slice() } : null;
  },
  shown(regionId) {
    return (page.history.get(regionId) || []).map((r) => ({ time_ms: r.time_ms, blocks: r.failing_blocks.slice() }));
  },
  draft() {
    return page.draft ? { region: page.editId, entries: Array.from(page.draft.entries), dirty: page.draft.dirty } : null;
  },
  pictureSequence() {
    return page.picture.sequence;
  },
  lag() {
    return { picture: median(page.lag.picture), blocks: median(page.lag.blocks),
             samples: Math.min(page.lag.picture.length, page.lag.blocks.length) };
  },
};

const $ = (id) => document.getElementById(id);

function median(values) {
  if (values.length === 0) return null;
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function noteLag(list, arrivalMs) {
  if (!arrivalMs) return;
  list.push(Date.now() - arrivalMs);
  if (list.length > LAG_SAMPLES) list.shift();
  const p = median(page.lag.picture);
  const b = median(page.lag.blocks);
  $("lag").textContent = "lag: picture " + (p === null ? "-" : Math.round(p) + " ms") +
    ", blocks " + (b === null ? "-" : Math.round(b) + " ms");
}

function say(text, isError) {
  const message = $("message");
  message.textContent = text;
  message.classList.toggle("error", !!isError);
}

// ---- The API -------------------------------------------------------------

async function api(path, options) {
  const init = Object.assign({ credentials: "same-origin", cache: "no-store" }, options || {});
  init.headers = Object.assign({}, init.headers || {});
  if (init.method === "POST") {
    init.headers["Content-Type"] = "application/json";
    if (page.csrf) init.headers["X-Kest-CSRF"] = page.csrf;
  }
  const response = await fetch(path, init);
  const type = response.headers.get("Content-Type") || "";
  const body = type.startsWith("application/json") ? await response.json() : await response.text();
  if (response.status === 401) showSignIn();
  if (!response.ok) {
    const error = new Error(body && body.error ? body.error : "HTTP " + response.status);
    error.status = response.status;
    throw error;
  }
  return body;
}

function post(path, body) {
  return api(path, { method: "POST", body: JSON.stringify(body || {}) });
}

function cameraPath(tail) {
  return "/api/cameras/" + encodeURIComponent(page.camera.name) + tail;
}

function regionPath(id, tail) {
  return cameraPath("/regions/" + id + (tail || ""));
}

// ---- Signing in ----------------------------------------------------------

function showSignIn() {
  $("main").hidden = true;
  $("sign-in").hidden = false;
  $("password").focus();
}

async function signIn(event) {
  event.preventDefault();
  try {
    const body = await post("/api/login", { password: $("password").value });
    page.csrf = body.csrf_token;
    $("password").value = "";
    $("sign-in").hidden = true;
    $("sign-out").hidden = false;
    await start();
  } catch (error) {
    $("sign-in-message").textContent = error.message;
  }
}

async function signOut() {
  try {
    await post("/api/logout");
  } finally {
    location.reload();
  }
}

// ---- Cameras and regions -------------------------------------------------

async function start() {
  page.options = await api("/api/options");
  const list = (await api("/api/cameras")).cameras;
  const select = $("camera");
  select.replaceChildren();
  for (const camera of list) select.append(new Option(camera.name, camera.name));
  if (list.length === 0) {
    say("no camera", true);
    return;
  }
  $("main").hidden = false;
  await selectCamera(list[0].name);
  openUpdates();
}

async function selectCamera(name) {
  page.camera = { name };
  page.picture = { sequence: -1, wanted: -1, fetching: false, arrival: 0 };
  page.reports.clear();
  page.editId = null;
  await loadCamera();
  await loadEvents();
}

async function loadCamera() {
  const camera = await api(cameraPath(""));
  page.camera = camera;
  page.regions = camera.regions;
  for (const canvas of [$("picture"), $("overlay")]) {
    if (canvas.width !== camera.width || canvas.height !== camera.height) {
      canvas.width = camera.width;
      canvas.height = camera.height;
    }
  }
  for (const region of page.regions) {
    page.motion.set(region.id, region.state.motion);
    if (region.report) page.reports.set(region.id, region.report);
  }
  renderRegions();
  const edit = $("edit-region");
  edit.replaceChildren();
  for (const region of page.regions) edit.append(new Option(region.name, String(region.id)));
  const keep = page.regions.find((r) => r.id === page.editId);
  const chosen = keep || page.regions[0];
  if (chosen) {
    edit.value = String(chosen.id);
    // A change applied elsewhere replaces a draft only when it has no edits
    // of its own, or when its grid is gone.
    if (!page.draft || !page.draft.dirty || page.editId !== chosen.id || !sameGrid(page.draft.grid, chosen.grid))
      loadDraft(chosen);
  }
  queueDraw();
}

function sameGrid(a, b) {
  return a.columns === b.columns && a.rows === b.rows && a.block_width === b.block_width && a.block_height === b.block_height;
}

function regionById(id) {
  return page.regions.find((r) => r.id === id);
}

function renderRegions() {
  const box = $("regions");
  box.replaceChildren();
  page.regions.forEach((region, index) => {
    const card = document.createElement("div");
    card.className = "region";
    card.dataset.index = String(index % REGION_COLOURS.length);
    card.dataset.region = String(region.id);
    const title = document.createElement("div");
    const name = document.createElement("strong");
    name.textContent = region.name + " ";
    const state = document.createElement("span");
    state.className = "state";
    state.id = "state-" + region.id;
    const failing = document.createElement("span");
    failing.className = "failing-count";
    failing.id = "failing-" + region.id;
    title.append(name, state, " ", failing);
    const spec = document.createElement("div");
    spec.className = "spec";
    spec.textContent = region.spec;
    card.append(title, spec);
    box.append(card);
  });
  renderStates();
}

function renderStates() {
  for (const region of page.regions) {
    const state = $("state-" + region.id);
    const failing = $("failing-" + region.id);
    if (!state) continue;
    const motion = page.motion.get(region.id);
    state.textContent = !region.watched ? "not watched" : motion ? "motion" : "still";
    state.classList.toggle("motion", !!motion);
    state.classList.toggle("unwatched", !region.watched);
    const report = page.reports.get(region.id);
    failing.textContent = report ? report.failing + " failing of " + report.blocks : "no evaluation yet";
    failing.dataset.time = report ? String(report.time_ms) : "";
  }
}

// ---- The editor ----------------------------------------------------------

const SETTING_KEYS = ["interval", "hold", "block", "radius", "threshold", "edge", "light", "mean", "half-pixel",
  "noise-floor", "shake", "specks", "min-blocks", "min-duration"];

function loadDraft(region) {
  page.editId = region.id;
  page.draft = {
    settings: Object.assign({}, region.settings),
    entries: Uint16Array.from(region.entries),
    grid: Object.assign({}, region.grid),
    dirty: false,
  };
  page.proposal = null;
  $("proposal").hidden = true;
  $("export").href = regionPath(region.id, "/map");
  renderSettings();
  markDirty(false);
  if ($("show-heat").checked) loadHeat();
  queueDraw();
}

function keyRange(key) {
  return page.options.region_keys.find((k) => k.key === key);
}

function renderSettings() {
  const box = $("settings");
  box.replaceChildren();
  for (const key of SETTING_KEYS) {
    const range = keyRange(key);
    const label = document.createElement("label");
    const input = document.createElement("input");
    input.id = "setting-" + key;
    input.dataset.key = key;
    if (range.kind === "switch") {
      label.className = "switch";
      input.type = "checkbox";
      input.checked = page.draft.settings[key] === "on";
      label.append(input, key);
    } else {
      input.type = range.kind === "size" ? "text" : "number";
      if (range.kind === "integer") {
        input.min = String(range.min);
        input.max = String(range.max);
      }
      input.value = String(page.draft.settings[key]);
      label.append(key + (range.unit ? " (" + range.unit + ")" : ""), input);
    }
    input.addEventListener("change", () => settingChanged(key, input));
    box.append(label);
  }
  $("brush-radius").value = String(page.draft.settings.radius);
  $("brush-threshold").value = String(page.draft.settings.threshold);
}

function entryOf(radius, threshold) {
  return (threshold << 8) | radius;
}

function tested(entry) {
  return (entry & 0xff) <= RADIUS_MAX;
}

// The blocks at the region's own radius and threshold follow a change of
// them; a block painted with values of its own keeps them. A new block size
// is a new grid: every block is tested again.
function settingChanged(key, input) {
  const settings = page.draft.settings;
  const oldBase = entryOf(Number(settings.radius), Number(settings.threshold));
  settings[key] = input.type === "checkbox" ? (input.checked ? "on" : "off") : input.value.trim();
  if (key === "radius" || key === "threshold") {
    const base = entryOf(Number(settings.radius), Number(settings.threshold));
    page.draft.entries = page.draft.entries.map((e) => (e === oldBase ? base : e));
    $("brush-" + key).value = settings[key];
  }
  if (key === "block") {
    const match = /^(\d+)x(\d+)$/.exec(settings.block);
    if (match) {
      const grid = {
        block_width: Number(match[1]),
        block_height: Number(match[2]),
        columns: Math.floor(page.camera.width / Number(match[1])),
        rows: Math.floor(page.camera.height / Number(match[2])),
      };
      page.draft.grid = grid;
      page.draft.entries = new Uint16Array(grid.columns * grid.rows).fill(entryOf(Number(settings.radius), Number(settings.threshold)));
      say("a new block size: every block is tested; paint again");
    }
  }
  markDirty(true);
  queueDraw();
}

function markDirty(dirty) {
  if (page.draft) page.draft.dirty = dirty;
  $("dirty").hidden = !dirty;
}

function mapText() {
  const { grid, entries } = page.draft;
  const lines = ["# " + grid.columns + " columns x " + grid.rows + " rows, made on the web page"];
  for (let r = 0; r < grid.rows; ++r) {
    const row = [];
    for (let c = 0; c < grid.columns; ++c) {
      const e = entries[r * grid.columns + c];
      row.push(tested(e) ? (e & 0xff) + "/" + Math.min(e >> 8, 20) : "-");
    }
    lines.push(row.join(" "));
  }
  return lines.join("\n") + "\n";
}

function draftSettings() {
  const out = {};
  for (const key of SETTING_KEYS) out[key] = page.draft.settings[key];
  return out;
}

async function applyDraft() {
  const id = page.editId;
  const body = await post(regionPath(id, "/apply"), { settings: draftSettings(), map: mapText() });
  const index = page.regions.findIndex((r) => r.id === id);
  if (index >= 0) page.regions[index] = body;
  page.reports.delete(id);
  loadDraft(body);
  renderRegions();
  const ignored = body.entries.filter((e) => !tested(e)).length;
  say("applied: " + (body.entries.length - ignored) + " blocks tested, " + ignored + " ignored");
  return body;
}

async function onApply() {
  try {
    await applyDraft();
  } catch (error) {
    say("not applied: " + error.message, true);
  }
}

async function onSave() {
  try {
    if (page.draft.dirty) await applyDraft();
    const saved = await post(regionPath(page.editId, "/save"));
    say("saved: " + saved.map_file + " (run with --region " + saved.spec + ")");
    $("message").dataset.mapFile = saved.map_file;
    $("message").dataset.spec = saved.spec;
  } catch (error) {
    say("not saved: " + error.message, true);
  }
}

async function onCalibrate() {
  try {
    const window_s = Number($("heat-window").value);
    const proposal = await post(regionPath(page.editId, "/calibrate"), { window_s });
    page.proposal = proposal;
    $("proposal-text").textContent = "Proposal (" + proposal.method + "): " + proposal.newly_ignored +
      " more blocks ignored, " + proposal.ignored_blocks + " in all. Nothing changes until you use it and apply.";
    $("proposal").hidden = false;
    queueDraw();
  } catch (error) {
    say("no proposal: " + error.message, true);
  }
}

function acceptProposal() {
  if (!page.proposal || !sameGrid(page.proposal.grid, page.draft.grid)) {
    say("the proposal is of another grid", true);
    return;
  }
  page.draft.entries = Uint16Array.from(page.proposal.entries);
  discardProposal();
  markDirty(true);
  say("the proposal is in the editor: apply it to use it");
}

function discardProposal() {
  page.proposal = null;
  $("proposal").hidden = true;
  queueDraw();
}

// ---- Drawing with the mouse ----------------------------------------------

function blockAt(event) {
  const canvas = $("overlay");
  const rect = canvas.getBoundingClientRect();
  const x = ((event.clientX - rect.left) / rect.width) * canvas.width;
  const y = ((event.clientY - rect.top) / rect.height) * canvas.height;
  const { grid } = page.draft;
  const column = Math.floor(x / grid.block_width);
  const row = Math.floor(y / grid.block_height);
  if (column < 0 || row < 0 || column >= grid.columns || row >= grid.rows) return null;
  return { column, row };
}

function tool() {
  return document.querySelector('input[name="tool"]:checked').value;
}

function paintEntry() {
  const t = tool();
  const radius = Math.max(0, Math.min(RADIUS_MAX, Number($("brush-radius").value) || 0));
  const threshold = Math.max(0, Math.min(20, Number($("brush-threshold").value) || 0));
  if (t === "ignore" || t === "rect-ignore") return IGNORED;
  if (t === "sensitivity") return entryOf(radius, threshold);
  return entryOf(Number(page.draft.settings.radius), Number(page.draft.settings.threshold));
}

function setBlock(block, entry) {
  const i = block.row * page.draft.grid.columns + block.column;
  if (page.draft.entries[i] !== entry) {
    page.draft.entries[i] = entry;
    markDirty(true);
  }
}

function onPointerDown(event) {
  if (!page.draft || event.button !== 0) return;
  const block = blockAt(event);
  if (!block) return;
  $("overlay").setPointerCapture(event.pointerId);
  page.drag = { start: block, end: block, rect: tool().startsWith("rect"), entry: paintEntry() };
  if (!page.drag.rect) setBlock(block, page.drag.entry);
  queueDraw();
}

function onPointerMove(event) {
  if (!page.drag) return;
  const block = blockAt(event);
  if (!block) return;
  page.drag.end = block;
  if (!page.drag.rect) setBlock(block, page.drag.entry);
  queueDraw();
}

function onPointerUp(event) {
  if (!page.drag) return;
  const block = blockAt(event) || page.drag.end;
  if (page.drag.rect) {
    const c0 = Math.min(page.drag.start.column, block.column);
    const c1 = Math.max(page.drag.start.column, block.column);
    const r0 = Math.min(page.drag.start.row, block.row);
    const r1 = Math.max(page.drag.start.row, block.row);
    for (let r = r0; r <= r1; ++r)
      for (let c = c0; c <= c1; ++c) setBlock({ column: c, row: r }, page.drag.entry);
  }
  page.drag = null;
  queueDraw();
}

// ---- The picture and what is drawn over it ---------------------------------

async function fetchPicture() {
  const p = page.picture;
  if (p.fetching || p.wanted <= p.sequence) return;
  p.fetching = true;
  try {
    const response = await fetch(cameraPath("/picture.jpg?s=" + p.wanted), { cache: "no-store", credentials: "same-origin" });
    if (response.ok) {
      const sequence = Number(response.headers.get("X-Kest-Frame"));
      const arrival = Number(response.headers.get("X-Kest-Arrival-Ms"));
      const bitmap = await createImageBitmap(await response.blob());
      const canvas = $("picture");
      canvas.getContext("2d").drawImage(bitmap, 0, 0, canvas.width, canvas.height);
      bitmap.close();
      p.sequence = Math.max(sequence, p.sequence);
      if (p.wanted < p.sequence) p.wanted = p.sequence;
      noteLag(page.lag.picture, arrival);
      $("picture").dataset.sequence = String(p.sequence);
    }
  } catch (error) {
    // the next update asks again
  } finally {
    p.fetching = false;
  }
  if (p.wanted > p.sequence) fetchPicture();
}

function queueDraw() {
  if (page.drawQueued) return;
  page.drawQueued = true;
  requestAnimationFrame(() => {
    page.drawQueued = false;
    drawOverlay();
  });
}

function blockRect(grid, index) {
  const column = index % grid.columns;
  const row = Math.floor(index / grid.columns);
  return [column * grid.block_width, row * grid.block_height, grid.block_width, grid.block_height];
}

function drawOverlay() {
  const canvas = $("overlay");
  const g = canvas.getContext("2d");
  g.clearRect(0, 0, canvas.width, canvas.height);
  if (!page.draft) return;
  const { grid, entries } = page.draft;
  const base = entryOf(Number(page.draft.settings.radius), Number(page.draft.settings.threshold));

  // The edited region: its ignored blocks, its heat map, its own settings.
  g.fillStyle = "rgba(10, 20, 90, 0.55)";
  for (let i = 0; i < entries.length; ++i) if (!tested(entries[i])) g.fillRect(...blockRect(grid, i));
  if ($("show-heat").checked && page.heat && page.heat.columns === grid.columns && page.heat.rows === grid.rows && page.heat.evaluations > 0) {
    for (let i = 0; i < page.heat.failures.length; ++i) {
      const share = page.heat.failures[i] / page.heat.evaluations;
      if (share <= 0) continue;
      g.fillStyle = "rgba(255, 160, 0, " + Math.min(0.85, 0.15 + share * 1.5).toFixed(3) + ")";
      g.fillRect(...blockRect(grid, i));
    }
  }
  if (page.proposal && sameGrid(page.proposal.grid, grid)) {
    g.strokeStyle = "#ffd400";
    g.lineWidth = 2;
    for (let i = 0; i < page.proposal.entries.length; ++i) {
      if (tested(page.proposal.entries[i]) || !tested(entries[i])) continue;
      const [x, y, w, h] = blockRect(grid, i);
      g.beginPath();
      g.moveTo(x, y + h);
      g.lineTo(x + w, y);
      g.moveTo(x, y + h / 2);
      g.lineTo(x + w / 2, y);
      g.moveTo(x + w / 2, y + h);
      g.lineTo(x + w, y + h / 2);
      g.stroke();
    }
  }
  const scale = canvas.getBoundingClientRect().width / canvas.width;
  if (grid.block_width * scale >= 28) {
    g.fillStyle = "#fff";
    g.font = Math.max(8, Math.floor(grid.block_height / 3)) + "px sans-serif";
    for (let i = 0; i < entries.length; ++i) {
      if (!tested(entries[i]) || entries[i] === base) continue;
      const [x, y] = blockRect(grid, i);
      g.fillText((entries[i] & 0xff) + "/" + (entries[i] >> 8), x + 2, y + grid.block_height / 2);
    }
  }
  if ($("show-grid").checked) {
    g.strokeStyle = "rgba(120, 255, 120, 0.35)";
    g.lineWidth = 1;
    g.beginPath();
    for (let c = 0; c <= grid.columns; ++c) {
      g.moveTo(c * grid.block_width + 0.5, 0);
      g.lineTo(c * grid.block_width + 0.5, grid.rows * grid.block_height);
    }
    for (let r = 0; r <= grid.rows; ++r) {
      g.moveTo(0, r * grid.block_height + 0.5);
      g.lineTo(grid.columns * grid.block_width, r * grid.block_height + 0.5);
    }
    g.stroke();
  }

  // Every region's failing blocks, each in its own grid.
  const drawn = {};
  if ($("show-failing").checked) {
    page.regions.forEach((region, index) => {
      const report = page.reports.get(region.id);
      if (!report) return;
      drawn[region.id] = report.failing_blocks.length;
      g.fillStyle = "rgba(230, 30, 30, 0.45)";
      g.strokeStyle = REGION_COLOURS[index % REGION_COLOURS.length];
      g.lineWidth = 2;
      for (const i of report.failing_blocks) {
        const r = blockRect(region.grid, i);
        g.fillRect(...r);
        g.strokeRect(r[0] + 1, r[1] + 1, r[2] - 2, r[3] - 2);
      }
    });
  }
  canvas.dataset.failing = JSON.stringify(drawn);

  if (page.drag && page.drag.rect) {
    const c0 = Math.min(page.drag.start.column, page.drag.end.column);
    const c1 = Math.max(page.drag.start.column, page.drag.end.column);
    const r0 = Math.min(page.drag.start.row, page.drag.end.row);
    const r1 = Math.max(page.drag.start.row, page.drag.end.row);
    g.strokeStyle = "#fff";
    g.setLineDash([6, 4]);
    g.lineWidth = 2;
    g.strokeRect(c0 * grid.block_width, r0 * grid.block_height, (c1 - c0 + 1) * grid.block_width, (r1 - r0 + 1) * grid.block_height);
    g.setLineDash([]);
  }
}

async function loadHeat() {
  if (!page.draft || !$("show-heat").checked) return;
  try {
    page.heat = await api(regionPath(page.editId, "/heat?window=" + $("heat-window").value));
    $("heat-info").textContent = page.heat.evaluations + " evaluations over " + Math.round(page.heat.covered_s) + " s";
  } catch (error) {
    $("heat-info").textContent = error.message;
  }
  queueDraw();
}

// ---- Events ----------------------------------------------------------------

function formatMs(ms) {
  return (ms / 1000).toFixed(1) + " s";
}

async function loadEvents() {
  const body = await api(cameraPath("/events?limit=20"));
  const list = $("events");
  list.replaceChildren();
  for (const event of body.events) {
    const item = document.createElement("li");
    item.dataset.event = String(event.id);
    if (event.snapshot) {
      const link = document.createElement("a");
      link.href = event.snapshot;
      link.target = "_blank";
      const img = document.createElement("img");
      img.src = event.snapshot;
      img.alt = "snapshot of event " + event.id;
      link.append(img);
      item.append(link);
    }
    const text = document.createElement("span");
    const when = new Date(event.wall_ms).toLocaleTimeString();
    text.textContent = when + " · " + event.region_name + ": " + event.state + " at " + formatMs(event.time_ms) +
      (event.failing !== undefined ? " (" + event.failing + " blocks, " + event.rect + ")" : "");
    item.append(text);
    if (event.clip) {
      const clip = document.createElement("a");
      clip.href = event.clip;
      clip.textContent = "clip";
      item.append(" ", clip);
    }
    list.append(item);
  }
}

// ---- Live updates ----------------------------------------------------------

function openUpdates() {
  if (page.updates) return;
  const source = new EventSource("/api/updates");
  page.updates = source;
  source.addEventListener("open", () => {
    $("connection").textContent = "live";
    $("connection").className = "badge live";
  });
  source.addEventListener("error", () => {
    $("connection").textContent = "reconnecting";
    $("connection").className = "badge lost";
  });
  source.addEventListener("camera", (message) => onUpdate(JSON.parse(message.data)));
}

// A live update's report carries its failing blocks as a base64 bitmap.
function withFailingBlocks(report) {
  if (report.failing_blocks) return report;
  const bytes = atob(report.bitmap || "");
  const blocks = [];
  for (let byte = 0; byte < bytes.length; ++byte) {
    const bits = bytes.charCodeAt(byte);
    if (bits === 0) continue;
    for (let bit = 0; bit < 8; ++bit) if (bits & (1 << bit)) blocks.push(byte * 8 + bit);
  }
  report.failing_blocks = blocks.filter((b) => b < report.blocks);
  return report;
}

function onUpdate(update) {
  if (!page.camera || update.camera !== page.camera.name) return;
  if (update.layout !== page.camera.layout) {
    page.camera.layout = update.layout;
    loadCamera().catch(() => {});
  }
  if (update.last_event !== page.lastEvent) {
    page.lastEvent = update.last_event;
    loadEvents().catch(() => {});
  }
  for (const region of update.regions) {
    page.motion.set(region.id, region.motion);
    const before = page.reports.get(region.id);
    if (region.report) {
      withFailingBlocks(region.report);
      if (!before || before.time_ms !== region.report.time_ms) {
        noteLag(page.lag.blocks, region.report.arrival_ms);
        const shown = page.history.get(region.id) || [];
        shown.push(region.report);
        if (shown.length > REPORTS_KEPT) shown.shift();
        page.history.set(region.id, shown);
      }
      page.reports.set(region.id, region.report);
    }
  }
  renderStates();
  $("caption").textContent = page.camera.input + " · frame " + update.frames + " at " + formatMs(update.time_ms);
  if (update.picture && update.picture.sequence > page.picture.wanted) {
    page.picture.wanted = update.picture.sequence;
    fetchPicture();
  }
  queueDraw();
}

// ---- Start -----------------------------------------------------------------

function wire() {
  $("sign-in-form").addEventListener("submit", signIn);
  $("sign-out").addEventListener("click", signOut);
  $("camera").addEventListener("change", (e) => selectCamera(e.target.value));
  $("edit-region").addEventListener("change", (e) => {
    const region = regionById(Number(e.target.value));
    if (region) loadDraft(region);
  });
  for (const id of ["show-grid", "show-failing"]) $(id).addEventListener("change", queueDraw);
  $("show-heat").addEventListener("change", () => {
    page.heat = null;
    loadHeat();
    queueDraw();
  });
  $("heat-window").addEventListener("change", loadHeat);
  setInterval(loadHeat, 2000);
  $("apply").addEventListener("click", onApply);
  $("revert").addEventListener("click", () => {
    const region = regionById(page.editId);
    if (region) loadDraft(region);
  });
  $("save").addEventListener("click", onSave);
  $("calibrate").addEventListener("click", onCalibrate);
  $("accept-proposal").addEventListener("click", acceptProposal);
  $("discard-proposal").addEventListener("click", discardProposal);
  const overlay = $("overlay");
  overlay.addEventListener("pointerdown", onPointerDown);
  overlay.addEventListener("pointermove", onPointerMove);
  overlay.addEventListener("pointerup", onPointerUp);
  overlay.addEventListener("pointercancel", onPointerUp);
}

async function main() {
  wire();
  try {
    const session = await api("/api/session");
    page.csrf = session.csrf_token || null;
    if (session.auth_required && !session.signed_in) {
      showSignIn();
      return;
    }
    $("sign-out").hidden = !session.auth_required;
    await start();
  } catch (error) {
    say(error.message, true);
  }
}

main();
