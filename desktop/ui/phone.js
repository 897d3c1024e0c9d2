// Pure pieces of the phone window: frames, H.264 NAL units and codec strings, the picture's place in
// the canvas and pointer positions on it, wheel notches. No DOM here, so that node:test can run it.

export const FRAME_HEADER = 9;  // flags byte + 8 bytes the page does not read

// {key, data} of a frame from the channel, or none when it is too short to hold a picture.
export function parseFrame(bytes) {
  if (!bytes || bytes.length <= FRAME_HEADER) return null;
  return {key: (bytes[0] & 1) === 1, data: bytes.subarray(FRAME_HEADER)};
}

// The NAL units of an Annex B access unit: each starts after 00 00 01 and ends where the next start
// code begins, trailing zero bytes dropped (so four-byte start codes work too).
export function nals(data) {
  const starts = [];
  for (let i = 0; i + 2 < data.length; i++) {
    if (data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 1) { starts.push(i + 3); i += 2; }
  }
  return starts.map((s, k) => {
    let end = k + 1 < starts.length ? starts[k + 1] - 3 : data.length;
    while (end > s && data[end - 1] === 0) end--;
    return data.subarray(s, end);
  });
}

export function codecFrom(data) {
  const sps = nals(data).find((u) => u.length > 0 && (u[0] & 0x1f) === 7);
  if (!sps || sps.length < 4) return null;
  const hex = (b) => b.toString(16).padStart(2, '0');
  return 'avc1.' + hex(sps[1]) + hex(sps[2]) + hex(sps[3]);
}

export const turned = (rotation) => ((Number(rotation) % 180) + 180) % 180 === 90;

// The picture's rectangle inside a canvas of cw × ch CSS pixels, centred and letterboxed.
export function imageRect(info, cw, ch) {
  if (!info || !info.width || !info.height) return {x: 0, y: 0, w: cw, h: ch};
  const q = turned(info.rotation);
  const sw = q ? info.height : info.width, sh = q ? info.width : info.height;
  const scale = Math.min(cw / sw, ch / sh);
  const w = sw * scale, h = sh * scale;
  return {x: (cw - w) / 2, y: (ch - h) / 2, w, h};
}

// A pointer position (relative to the canvas's top-left) as fractions of the shown picture.
export function point(rect, px, py) {
  const x = (px - rect.x) / rect.w, y = (py - rect.y) / rect.h;
  return {x, y, inside: x >= 0 && x <= 1 && y >= 0 && y <= 1};
}

export const clamp01 = (v) => Math.min(1, Math.max(0, v));

// Wheel deltas in notches by the event's delta mode (0 pixels, 1 lines, 2 pages).
export function notches(delta, mode) {
  return mode === 1 ? delta / 3 : mode === 2 ? delta * 3 : delta / 100;
}

export const KEYS = {Enter: 'enter', Backspace: 'backspace', Tab: 'tab', Escape: 'back', Home: 'home'};

// The phone key for a key press, or none: only without Ctrl or Meta and outside a composition.
export function keyFor(e) {
  if (e.isComposing || e.ctrlKey || e.metaKey) return null;
  return KEYS[e.key] || null;
}
