// Decodes the phone's H.264 stream with WebCodecs and draws it on the window's canvas, turned by the
// phone's rotation. Runs in a Worker that owns the OffscreenCanvas; the page hands it frames and the
// stream's info, and hears back when a key frame is needed, when a frame went to the decoder and
// when the decoder failed.
import {codecFrom, imageRect, parseFrame, turned} from './phone.js';

let canvas = null;
let ctx = null;
let info = null;
let cssSize = {w: 1, h: 1, dpr: 1};
let decoder = null;
let codec = null;
let needKey = true;
let timestamp = 0;
let pending = null;
let lastDrawn = null;
let configuring = null;
let drawQueued = false;

const post = (m) => self.postMessage(m);
const askKey = () => post({type: 'needKey'});

function resetDecoder() {
  if (decoder) { try { decoder.close(); } catch { /* already closed */ } }
  decoder = null;
  codec = null;
  needKey = true;
}

async function configure(codecString) {
  resetDecoder();
  const config = {codec: codecString, optimizeForLatency: true, hardwareAcceleration: 'prefer-hardware'};
  try {
    const support = await VideoDecoder.isConfigSupported(config);
    if (!support.supported) delete config.hardwareAcceleration;
  } catch {
    delete config.hardwareAcceleration;
  }
  const d = new VideoDecoder({
    output: (picture) => {
      if (pending) pending.close();
      pending = picture;
      if (!drawQueued) { drawQueued = true; requestAnimationFrame(draw); }
    },
    error: (e) => {
      post({type: 'error', message: String(e && e.message || e)});
      if (decoder === d) resetDecoder();
      askKey();
    },
  });
  d.configure(config);
  decoder = d;
  codec = codecString;
}

async function onFrame(bytes) {
  const frame = parseFrame(bytes);
  if (!frame) return;
  if (frame.key) {
    const c = codecFrom(frame.data);
    if (c && c !== codec) {
      const mine = configure(c);
      configuring = mine;
    }
  }
  if (configuring) {
    const mine = configuring;
    await mine;
    if (configuring === mine) configuring = null;
  }
  if (!decoder || decoder.state !== 'configured') { askKey(); return; }
  if (needKey && !frame.key) { askKey(); return; }
  if (!frame.key && decoder.decodeQueueSize > 4) { needKey = true; askKey(); return; }
  needKey = false;
  timestamp += 16667;
  try {
    decoder.decode(new EncodedVideoChunk({type: frame.key ? 'key' : 'delta', timestamp, data: frame.data}));
  } catch (e) {
    post({type: 'error', message: String(e && e.message || e)});
    resetDecoder();
    askKey();
    return;
  }
  post({type: 'fed'});
}

function draw() {
  drawQueued = false;
  const picture = pending || lastDrawn;
  if (!picture || !ctx) return;
  const w = Math.max(1, Math.round(cssSize.w * cssSize.dpr)), h = Math.max(1, Math.round(cssSize.h * cssSize.dpr));
  if (canvas.width !== w) canvas.width = w;
  if (canvas.height !== h) canvas.height = h;
  const r = imageRect(info, cssSize.w, cssSize.h);
  const k = cssSize.dpr;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.fillStyle = '#0B0C0F';
  ctx.fillRect(0, 0, w, h);
  ctx.translate((r.x + r.w / 2) * k, (r.y + r.h / 2) * k);
  ctx.rotate(((info && info.rotation) || 0) * Math.PI / 180);
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  const q = info && turned(info.rotation);
  const dw = (q ? r.h : r.w) * k, dh = (q ? r.w : r.h) * k;
  ctx.drawImage(picture, -dw / 2, -dh / 2, dw, dh);
  if (pending) {
    if (lastDrawn && lastDrawn !== pending) lastDrawn.close();
    lastDrawn = pending;
    pending = null;
  }
  post({type: 'drawn', width: lastDrawn.displayWidth, height: lastDrawn.displayHeight});
}

self.onmessage = (e) => {
  const m = e.data;
  if (m.type === 'canvas') {
    canvas = m.canvas;
    ctx = canvas.getContext('2d', {alpha: false, desynchronized: true});
  } else if (m.type === 'size') {
    cssSize = {w: m.w, h: m.h, dpr: m.dpr};
    if (!drawQueued) { drawQueued = true; requestAnimationFrame(draw); }
  } else if (m.type === 'info') {
    info = m.info;
    if (!drawQueued) { drawQueued = true; requestAnimationFrame(draw); }
  } else if (m.type === 'frame') {
    onFrame(new Uint8Array(m.bytes));
  } else if (m.type === 'reset') {
    resetDecoder();
    if (pending) { pending.close(); pending = null; }
  }
};
