// Pure page logic shared by the views: which view a fragment names, monitor numbering, the stage's
// geometry, the settings a page sends back, the support form's checks and small text helpers.
// No DOM here, so that node:test can run it.

export const VIEWS = ['painel', 'main', 'parear', 'boas-vindas', 'identificar'];

export function viewOf(fragment) {
  const f = String(fragment || '').replace(/^#/, '') || 'main';
  if (f.split('-')[0] === 'identificar') return 'identificar';
  return VIEWS.includes(f) ? f : 'main';
}

export function identifyNumber(fragment) {
  const f = String(fragment || '').replace(/^#/, '');
  const i = f.indexOf('-');
  const rest = i < 0 ? '' : f.slice(i + 1);
  return rest === '' ? '1' : rest;
}

// The one numbering of monitors used everywhere (stage, phone strips, identification): a display
// number given and not 0 wins; otherwise the place counted from 1 when the monitors are taken left
// to right, then top to bottom.
export function monitorNumbers(monitors, numbers) {
  const mons = monitors || [];
  const order = mons.map((m, i) => i).sort((a, b) => (mons[a].x - mons[b].x) || (mons[a].y - mons[b].y));
  const place = new Array(mons.length);
  order.forEach((i, k) => { place[i] = k + 1; });
  return mons.map((m, i) => {
    const n = numbers && numbers[i];
    return Number.isInteger(n) && n > 0 ? n : place[i];
  });
}

export function bbox(rects) {
  if (!rects.length) return {x: 0, y: 0, w: 0, h: 0};
  let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
  for (const r of rects) {
    x0 = Math.min(x0, r.x); y0 = Math.min(y0, r.y);
    x1 = Math.max(x1, r.x + r.w); y1 = Math.max(y1, r.y + r.h);
  }
  return {x: x0, y: y0, w: x1 - x0, h: y1 - y0};
}

const EDGES = ['right', 'left', 'bottom', 'top'];
export function defaultPlacement(i) {
  return {edge: EDGES[i % 4], offset: 0.5, unplaced: true};
}

export function typicalMonitor(os) {
  return os === 'macos' ? {x: 0, y: 0, w: 1512, h: 982} : {x: 0, y: 0, w: 1920, h: 1080};
}

export function placeGroup(me, size, placement, gap) {
  if (placement && Number.isFinite(placement.x) && Number.isFinite(placement.y)) {
    return {x: me.x + placement.x * me.w, y: me.y + placement.y * me.h};
  }
  const off = placement && Number.isFinite(placement.offset) ? placement.offset : 0.5;
  switch (placement && placement.edge) {
    case 'left': return {x: me.x - size.w - gap, y: me.y + off * (me.h - size.h)};
    case 'right': return {x: me.x + me.w + gap, y: me.y + off * (me.h - size.h)};
    case 'top': return {x: me.x + off * (me.w - size.w), y: me.y - size.h - gap};
    default: return {x: me.x + off * (me.w - size.w), y: me.y + me.h + gap};
  }
}

export function pushOut(box, other) {
  const overlapX = Math.min(box.x + box.w, other.x + other.w) - Math.max(box.x, other.x);
  const overlapY = Math.min(box.y + box.h, other.y + other.h) - Math.max(box.y, other.y);
  if (overlapX <= 0 || overlapY <= 0) return box;
  const out = {...box};
  if (overlapX < overlapY) {
    out.x = box.x + box.w / 2 > other.x + other.w / 2 ? other.x + other.w : other.x - box.w;
  } else {
    out.y = box.y + box.h / 2 > other.y + other.h / 2 ? other.y + other.h : other.y - box.h;
  }
  return out;
}

const clamp01 = (v) => Math.min(1, Math.max(0, v));

export function snap(me, size, pos) {
  const cx = pos.x + size.w / 2, cy = pos.y + size.h / 2;
  const mx = me.x + me.w / 2, my = me.y + me.h / 2;
  const dx = (cx - mx) / (me.w + size.w), dy = (cy - my) / (me.h + size.h);
  if (Math.abs(dx) >= Math.abs(dy)) {
    const span = me.h - size.h;
    return {edge: dx > 0 ? 'right' : 'left', offset: span === 0 ? 0.5 : clamp01((pos.y - me.y) / span)};
  }
  const span = me.w - size.w;
  return {edge: dy > 0 ? 'bottom' : 'top', offset: span === 0 ? 0.5 : clamp01((pos.x - me.x) / span)};
}

// The stretch of this computer's edge through which the mouse passes, in world pixels:
// {x0, y0, x1, y1}, a vertical stretch for left/right and a horizontal one for top/bottom.
export function passStretch(me, at, box, edge) {
  const minLen = Math.min(me.w, me.h) * 0.15;
  if (edge === 'left' || edge === 'right') {
    let y0 = Math.max(me.y, at.y), y1 = Math.min(me.y + me.h, at.y + box.h);
    if (y1 - y0 < minLen) {
      const c = Math.min(me.y + me.h - minLen / 2, Math.max(me.y + minLen / 2, at.y + box.h / 2));
      y0 = c - minLen / 2; y1 = c + minLen / 2;
    }
    const x = edge === 'right' ? me.x + me.w : me.x;
    return {x0: x, x1: x, y0, y1};
  }
  let x0 = Math.max(me.x, at.x), x1 = Math.min(me.x + me.w, at.x + box.w);
  if (x1 - x0 < minLen) {
    const c = Math.min(me.x + me.w - minLen / 2, Math.max(me.x + minLen / 2, at.x + box.w / 2));
    x0 = c - minLen / 2; x1 = c + minLen / 2;
  }
  const y = edge === 'bottom' ? me.y + me.h : me.y;
  return {x0, x1, y0: y, y1: y};
}

// Everything the stage draws, in world pixels: this computer's group and one group per computer.
export function stageWorld(state, draftPlacement) {
  const mine = state.monitors && state.monitors.length ? state.monitors : [{x: 0, y: 0, w: 1920, h: 1080}];
  const me = bbox(mine);
  const gap = Math.max(me.w, me.h) * 0.012;
  const groups = [];
  (state.peers || []).filter((p) => p.kind === 'computer').forEach((peer, i) => {
    const reported = peer.monitors && peer.monitors.length > 0;
    const mons = reported ? peer.monitors : [typicalMonitor(peer.os)];
    const box = bbox(mons);
    const stored = draftPlacement && draftPlacement[peer.id];
    const placement = stored || defaultPlacement(i);
    const at = placeGroup(me, box, placement, gap);
    groups.push({peer, mons, reported, box, placement, unplaced: !stored, at});
  });
  const world = bbox([me, ...groups.map((g) => ({x: g.at.x, y: g.at.y, w: g.box.w, h: g.box.h}))]);
  return {mine, me, gap, groups, world};
}

// Screen scale and offset of the stage for a drawing area of width × height.
export function stageView(world, width, height, alone) {
  const pad = 56;
  const fit = Math.min((width - 2 * pad) / world.w, (height - 2 * pad - 30) / world.h);
  const scale = alone ? fit * 0.45 : fit;
  const ox = (width - world.w * scale) / 2 - world.x * scale;
  const oy = (height - 30 - world.h * scale) / 2 - world.y * scale + (alone ? -50 : 6);
  return {scale, ox, oy};
}

// Where a dragged group lands: pushed off this computer and every other group, then snapped.
export function dropGroup(me, box, others) {
  let b = pushOut(box, me);
  for (const o of others) b = pushOut(b, o);
  b = pushOut(b, me);
  const side = snap(me, {w: b.w, h: b.h}, b);
  return {box: b, placement: {edge: side.edge, offset: side.offset, x: (b.x - me.x) / me.w, y: (b.y - me.y) / me.h}};
}

// The screen arrangement as the settings hold it: {placement, mode, corners}, with the defaults
// filled in.
export function arrangementOf(settings) {
  const st = settings || {};
  return {placement: clone(st.placement || {}), mode: st.mode || 'push', corners: st.corners !== false};
}

// Whether the user changed the draft since it was taken from `base`.
export function draftChanged(draft, base) {
  if (!draft || !base) return false;
  return changedEntries(draft.placement, base.placement).length > 0 || draft.mode !== base.mode || draft.corners !== base.corners;
}

// The user's changes (draft against the arrangement it was taken from) put over the arrangement
// stored now: what the section shows after the stored one changed, and what Apply saves. An entry
// the user did not touch follows the stored arrangement, so nothing the user did not change is
// ever written back.
export function rebaseDraft(draft, base, now) {
  const out = clone(now);
  for (const id of changedEntries(draft.placement, base.placement)) {
    if (draft.placement[id] === undefined) delete out.placement[id];
    else out.placement[id] = clone(draft.placement[id]);
  }
  if (draft.mode !== base.mode) out.mode = draft.mode;
  if (draft.corners !== base.corners) out.corners = draft.corners;
  return out;
}

export function clone(v) { return v === undefined ? undefined : JSON.parse(JSON.stringify(v)); }

export function sameJson(a, b) { return JSON.stringify(a ?? null) === JSON.stringify(b ?? null); }

// The settings sent back with "aplicar": the snapshot the page last read with the user's changes put
// over it. The native side compares it with the snapshot it gave this window and applies only what
// differs, so a change made elsewhere meanwhile is kept.
export function settingsWith(read, patch) {
  return {...clone(read), ...clone(patch)};
}

// The members whose value differs between two settings objects (placement and phone_screens by
// entry): what an "aplicar" changes.
export function changedEntries(before, after) {
  const out = [];
  for (const key of new Set([...Object.keys(before || {}), ...Object.keys(after || {})])) {
    const a = (before || {})[key], b = (after || {})[key];
    if ((key === 'placement' || key === 'phone_screens') && a && b && typeof a === 'object') {
      for (const id of new Set([...Object.keys(a), ...Object.keys(b)])) {
        if (!sameJson(a[id], b[id])) out.push(key + '.' + id);
      }
    } else if (!sameJson(a, b)) {
      out.push(key);
    }
  }
  return out.sort();
}

export function emailValid(email) {
  return /^[^\s@]+@[^\s@]+\.[^\s@.]+$/.test(email);
}

export function helpErrorKey(failure) {
  const code = String(failure ?? '').split(':')[0];
  return {
    invalid_email: 'help_err_email', offline: 'help_err_offline', rate_limited: 'help_err_limit',
    validation_error: 'help_err_invalid',
  }[code] || 'help_err_generic';
}

// {key, vars} of the time since a Unix time in seconds.
export function agoKey(at, nowSeconds) {
  const s = Math.max(0, Math.round(nowSeconds - at));
  if (s < 60) return {key: 'now'};
  const m = Math.round(s / 60);
  if (m < 60) return {key: 'min_ago', vars: {n: m}};
  return {key: 'h_ago', vars: {n: Math.round(m / 60)}};
}

export function percentDone(status) {
  const total = Number(status && status.total);
  if (!total) return 0;
  return Math.min(100, Math.round(100 * Number(status.feito || 0) / total));
}

export function releaseNotes(status, language) {
  const notes = status && status.notas;
  if (!notes || typeof notes !== 'object') return null;
  const two = String(language).slice(0, 2);
  for (const k of [two, 'en', 'pt']) if (typeof notes[k] === 'string') return notes[k];
  return null;
}

export function deviceClass(peer) {
  if (!peer) return 'pc';
  if (peer.kind === 'phone') return 'phone';
  if (peer.os === 'macos') return 'mac';
  if (peer.os === 'windows' || peer.os === 'linux' || peer.kind === 'computer') return 'pc';
  return 'unknown';
}

// Panel height for the children's heights, and whether it is worth asking the window for it.
export function panelHeight(heights) {
  return Math.ceil(heights.reduce((a, b) => a + b, 0) + 8 * (heights.length - 1) + 22);
}
export function needsResize(height, last) { return Math.abs(height - last) > 2; }

// The window height to ask for when content overflows by `missing` px, or none.
export function fitHeight(innerHeight, missing) {
  return missing > 2 ? Math.ceil(innerHeight + missing + 12) : null;
}

// The phone strip's targets: this computer's monitors, then those of every connected computer that
// reported monitors, the chosen one added last when missing.
export function phoneTargets(state, chosen, thisLabel) {
  const out = [];
  monitorNumbers(state.monitors, state.monitor_numbers).forEach((n) => out.push({computer: state.id, n, label: thisLabel}));
  for (const p of state.peers || []) {
    if (p.kind !== 'computer' || !p.connected || !p.monitors || !p.monitors.length) continue;
    monitorNumbers(p.monitors, p.monitor_numbers).forEach((n) => out.push({computer: p.id, n, label: p.name}));
  }
  if (chosen && !out.some((o) => o.computer === chosen.computer && o.n === chosen.monitor)) {
    const peer = (state.peers || []).find((p) => p.id === chosen.computer);
    out.push({computer: chosen.computer, n: chosen.monitor,
      label: chosen.computer === state.id ? thisLabel : peer ? peer.name : '?'});
  }
  return out;
}

export function chosenScreen(settings, phoneId) {
  const e = settings && settings.phone_screens && settings.phone_screens[phoneId];
  return e && e.monitor != null && e.computer ? e : null;
}
