// The phone window: the phone's screen decoded and drawn by a Worker, and, when the phone allows
// control, clicks, drags, the wheel, keys and typed text turned into phone-control messages.
import {invoke, listen, openChannel, windowOps} from './bridge.js';
import {esc, makeText} from './i18n.js';
import {icon} from './icons.js';
import {clamp01, imageRect, keyFor, notches, point} from './phone.js';

const PHONE = (() => { try { return decodeURIComponent(location.hash.slice(1)); } catch { return location.hash.slice(1); } })();
const OS = navigator.userAgent.includes('Windows') ? 'windows' : navigator.userAgent.includes('Mac') ? 'macos' : 'linux';
document.documentElement.classList.add('os-' + OS);

let info = null;
let peerOs = null;
let language = null;
let systemLanguage = null;
let ended = null;
let lastFrameAt = 0;
let pinned = false;
let keyAskedAt = -Infinity;
let touching = false;
let moveQueued = null;
let wheel = {dx: 0, dy: 0, x: 0, y: 0, timer: null};
let gotFrame = false;
let asked = false;
let askFailed = false;

const {t, lang} = makeText(() => language, () => systemLanguage);
const $ = (id) => document.getElementById(id);
const canvas = $('screen');
const typing = $('typing');
const HAS_CODECS = typeof globalThis.VideoDecoder === 'function' && typeof canvas.transferControlToOffscreen === 'function';

const worker = HAS_CODECS ? new Worker('celular-worker.js', {type: 'module'}) : null;
if (worker) {
  const off = canvas.transferControlToOffscreen();
  worker.postMessage({type: 'canvas', canvas: off}, [off]);
  worker.onmessage = (e) => {
    const m = e.data;
    if (m.type === 'needKey') askKeyframe();
    else if (m.type === 'error') log('decodificador da tela do celular: ' + m.message);
    else if (m.type === 'fed') {
      lastFrameAt = performance.now();
      if (!gotFrame) { gotFrame = true; showState(); }
    } else if (m.type === 'drawn') {
      canvas.dataset.drawn = m.width + 'x' + m.height;
    }
  };
}

function log(text) { invoke('registrar', {texto: text}).catch(() => {}); }
function control(message) { return invoke('celular_controle', {id: PHONE, mensagem: message}).catch(() => {}); }

function askKeyframe() {
  const now = performance.now();
  if (now - keyAskedAt < 400) return;
  keyAskedAt = now;
  control({t: 'MirrorKeyframe'});
}

function onFrame(bytes) {
  if (!worker || ended !== null || !bytes || bytes.length < 10) return;
  const copy = bytes.slice();
  worker.postMessage({type: 'frame', bytes: copy.buffer}, [copy.buffer]);
}

function sendSize() {
  if (!worker) return;
  const r = canvas.getBoundingClientRect();
  worker.postMessage({type: 'size', w: r.width, h: r.height, dpr: window.devicePixelRatio || 1});
}

function takeInfo(next) {
  info = next;
  canvas.dataset.rotation = String(next.rotation || 0);
  if (worker) worker.postMessage({type: 'info', info: next});
}

function resetDecoder() {
  gotFrame = false;
  if (worker) worker.postMessage({type: 'reset'});
}

// Bumped by each end of the mirroring, so that an attach answered before an end that arrives
// while the answer is on its way does not undo that end.
let ends = 0;

async function connect() {
  const endsBefore = ends;
  let result = null;
  try {
    result = await invoke('celular_conectar', {id: PHONE, canal: openChannel(onFrame)});
  } catch { result = null; }
  if (result) takeInfo(result);
  if (ends !== endsBefore) { showState(); return; }
  // A stream that ended before the page attached comes with its end ("fim").
  if (result && typeof result.fim === 'string') { ended = result.fim; asked = false; askFailed = false; }
  else if (result) ended = null;
  // No phone to attach to (its window is on its way out): the window offers to ask again instead
  // of waiting forever.
  else if (ended === null) { ended = ''; asked = false; askFailed = false; }
  showState();
}

function paintBar() {
  const control = !!(info && info.control) && ended === null;
  const waiting = !info || ended !== null || !lastFrameAt || performance.now() - lastFrameAt > 3000;
  $('dot').className = 'bar-dot' + (waiting ? ' waiting' : '');
  $('name').textContent = info && info.name ? info.name : t('mirror_title');
  const hint = $('hint');
  if (info && info.control) { hint.textContent = ''; hint.removeAttribute('title'); }
  else if (peerOs === 'ios') { hint.textContent = t('mirror_view_only'); hint.removeAttribute('title'); }
  else { hint.textContent = t('mirror_no_control'); hint.title = t('mirror_no_control_long'); }
  canvas.classList.toggle('control', !!(info && info.control));
  $('keys').classList.toggle('hidden', !control);
  const buttons = [['b-back', 'back', 'mirror_back'], ['b-home', 'home', 'mirror_home'], ['b-recents', 'recents', 'mirror_recents'],
    ['b-pin', 'pin', pinned ? 'mirror_unpin' : 'mirror_pin'], ['b-close', 'x', 'mirror_close']];
  for (const [id, ic, key] of buttons) {
    const b = $(id);
    b.innerHTML = icon(ic === 'back' ? 'back' : ic, 17, 1.8);
    b.title = t(key);
    b.setAttribute('aria-label', t(key));
  }
  $('b-pin').classList.toggle('on', pinned);
  $('b-pin').setAttribute('aria-pressed', String(pinned));
}

function card(title, sub, actions, spinner) {
  const o = $('overlay');
  o.classList.remove('hidden');
  $('o-title').innerHTML = (spinner ? '<span class="spin"></span>' : '') + esc(t(title));
  $('o-sub').textContent = t(sub);
  $('o-actions').innerHTML = actions.map(([act, key, primary]) =>
    `<button class="btn sm${primary ? ' primary' : ''}" data-o="${act}">${esc(t(key))}</button>`).join('');
}

function showState() {
  paintBar();
  if (ended !== null) {
    if (askFailed) card('mirror_ended', 'phone_ask_failed', [['again', 'mirror_again', true], ['close', 'mirror_close']]);
    else if (asked) card('mirror_asked', 'mirror_asked_sub', [['close', 'mirror_close']], true);
    else card('mirror_ended', 'mirror_end_sub', [['again', 'mirror_again', true], ['close', 'mirror_close']]);
  } else if (!HAS_CODECS) card('mirror_unsupported', 'mirror_unsupported_sub', [['close', 'mirror_close']]);
  else if (!gotFrame) card('mirror_waiting', 'mirror_waiting_sub', [], true);
  else $('overlay').classList.add('hidden');
}

async function askAgain() {
  try {
    await invoke('celular_pedir', {id: PHONE});
    asked = true; askFailed = false;
  } catch {
    asked = false; askFailed = true;
  }
  showState();
}

$('o-actions').addEventListener('click', (e) => {
  const b = e.target.closest('[data-o]');
  if (!b) return;
  if (b.dataset.o === 'again') askAgain();
  else invoke('celular_fechar', {id: PHONE}).catch(() => {});
});

// ---- control ---------------------------------------------------------------------------------------

const rect = () => { const r = canvas.getBoundingClientRect(); return {r, img: imageRect(info, r.width, r.height)}; };
const hasControl = () => !!(info && info.control) && ended === null;

canvas.addEventListener('pointerdown', (e) => {
  typing.focus();
  if (!hasControl()) return;
  if (e.button === 2) { control({t: 'MirrorKey', key: 'back'}); return; }
  if (e.button === 1) { e.preventDefault(); control({t: 'MirrorKey', key: 'home'}); return; }
  if (e.button !== 0) return;
  const {r, img} = rect();
  const p = point(img, e.clientX - r.left, e.clientY - r.top);
  if (!p.inside) return;
  touching = true;
  canvas.setPointerCapture(e.pointerId);
  control({t: 'MirrorTouch', action: 'down', x: p.x, y: p.y});
});

canvas.addEventListener('pointermove', (e) => {
  if (!touching) return;
  const {r, img} = rect();
  const p = point(img, e.clientX - r.left, e.clientY - r.top);
  const first = moveQueued === null;
  moveQueued = {x: clamp01(p.x), y: clamp01(p.y)};
  if (first) requestAnimationFrame(() => {
    if (touching && moveQueued) control({t: 'MirrorTouch', action: 'move', ...moveQueued});
    moveQueued = null;
  });
});

function release(e, action) {
  if (!touching) return;
  touching = false;
  moveQueued = null;
  const {r, img} = rect();
  const p = point(img, e.clientX - r.left, e.clientY - r.top);
  control({t: 'MirrorTouch', action, x: clamp01(p.x), y: clamp01(p.y)});
}
canvas.addEventListener('pointerup', (e) => release(e, 'up'));
canvas.addEventListener('lostpointercapture', (e) => release(e, 'up'));
canvas.addEventListener('pointercancel', (e) => release(e, 'cancel'));
canvas.addEventListener('contextmenu', (e) => e.preventDefault());
canvas.addEventListener('auxclick', (e) => e.preventDefault());

canvas.addEventListener('wheel', (e) => {
  e.preventDefault();
  if (!hasControl()) return;
  const {r, img} = rect();
  const p = point(img, e.clientX - r.left, e.clientY - r.top);
  if (!p.inside) return;
  wheel.dx += notches(e.deltaX, e.deltaMode);
  wheel.dy += notches(e.deltaY, e.deltaMode);
  wheel.x = p.x; wheel.y = p.y;
  if (!wheel.timer) wheel.timer = setTimeout(() => {
    const {dx, dy, x, y} = wheel;
    wheel.dx = 0; wheel.dy = 0; wheel.timer = null;
    if (Math.abs(dx) > 0.05 || Math.abs(dy) > 0.05) control({t: 'MirrorScroll', x, y, dx, dy});
  }, 60);
}, {passive: false});

typing.addEventListener('input', () => {
  const text = typing.value;
  typing.value = '';
  if (text && hasControl()) control({t: 'MirrorText', text});
});
typing.addEventListener('keydown', (e) => {
  if (!hasControl()) return;
  const key = keyFor(e);
  if (!key) return;
  e.preventDefault();
  control({t: 'MirrorKey', key});
});
window.addEventListener('focus', () => typing.focus());

$('keys').addEventListener('click', (e) => {
  const b = e.target.closest('[data-key]');
  if (b) control({t: 'MirrorKey', key: b.dataset.key});
});
$('b-pin').addEventListener('click', () => {
  pinned = !pinned;
  invoke('celular_fixar', {sim: pinned}).catch(() => {});
  paintBar();
});
$('b-close').addEventListener('click', () => invoke('celular_fechar', {id: PHONE}).catch(() => {}));
$('bar').addEventListener('mousedown', (e) => {
  if (e.button !== 0 || e.target.closest('button')) return;
  windowOps.startDragging().catch(() => {});
});

window.addEventListener('error', (e) => log(`erro na tela do celular: ${e.message} em ${e.filename}:${e.lineno}`));
window.addEventListener('unhandledrejection', (e) => log(`erro na tela do celular: ${e.reason && e.reason.message ? e.reason.message : String(e.reason)}`));

async function boot() {
  try {
    const s = await invoke('estado');
    language = s && s.settings ? s.settings.language : null;
    const peer = (s.peers || []).find((p) => p.id === PHONE);
    peerOs = peer ? peer.os : null;
  } catch { /* defaults */ }
  try {
    const i = await invoke('info');
    document.documentElement.classList.toggle('no-vibrancy', i && i.vibrancy === false);
    systemLanguage = i && i.language;
  } catch { /* defaults */ }
  document.documentElement.lang = lang();
  paintBar();
  listen('celular-info', (next) => {
    if (!next) return;
    if (ended !== null) {
      takeInfo(next);
      ended = null; asked = false; askFailed = false;
      lastFrameAt = 0;
      resetDecoder();
      connect();
    } else {
      takeInfo(next);
      showState();
      askKeyframe();
    }
  });
  listen('celular-fim', (reason) => {
    ends += 1;
    ended = reason == null ? '' : String(reason);
    asked = false; askFailed = false;
    resetDecoder();
    showState();
  });
  sendSize();
  new ResizeObserver(sendSize).observe(canvas);
  await connect();
  typing.focus();
  setInterval(() => {
    paintBar();
    if (info && ended === null && lastFrameAt && performance.now() - lastFrameAt > 3000) askKeyframe();
  }, 1000);
}

boot();
