// The page of every computer window but the phone windows and the drag chip. The part of the
// address behind "#" names the view: the tray panel, the main window, the add-a-device window, the
// first-run window or a screen number. Every view is drawn whole from the state last read from the
// native side; every text from the native side or the user is escaped before it goes into markup.

import {invoke, listen, windowOps} from './bridge.js';
import {LANGUAGES, makeText} from './i18n.js';
import {cursorIcon, icon, symbol, wordmark} from './icons.js';
import * as L from './logic.js';

const FRAGMENT = decodeURIComponent(location.hash.slice(1) || '');
const VIEW = L.viewOf(FRAGMENT);
const UA = navigator.userAgent;
const OS = UA.includes('Windows') ? 'windows' : UA.includes('Mac') ? 'macos' : 'linux';
const SUPPORT_ADDRESS = 'suporte@vantiro.io';

let S = null;
let INFO = {accessibility: true, autostart: false, downloads: '', version: ''};
let SOUND = {ligado: false, silenciar: false, volume: 1, tocando: null, mandando: null};
let section = new URLSearchParams(location.search).get('secao') || 'telas';
let draft = null;
let draftBase = null;
let selected = 'me';
let testing = null;
let chooser = false;
let lastPanelHeight = 0;
// Set from the panel's opening until it has read and drawn the state again.
let panelStale = false;
let help = {kind: 'bug', email: storedEmail(), message: '', log: false, sending: false, done: null, error: null, review: null};
let helpBack = 'telas';
let volumeTimer = null;
let volumeDragging = false;
let pair = {step: 'idle'};
let qr = null;
let qrError = null;
let refreshing = null;
// A drawing held back while the user works a control (a press not yet released, a focused field or
// drop-down): drawn once the control is let go.
let pointerHeld = false;
let heldDraw = false;

const {lang, t, th, esc} = makeText(() => S && S.settings && S.settings.language, () => INFO.language);

function storedEmail() {
  try { return localStorage.getItem('vantiro.email') || ''; } catch { return ''; }
}

const root = document.documentElement;
root.classList.add('os-' + OS, VIEW === 'painel' ? 'panel' : VIEW === 'main' ? 'main' : 'sub');
document.body.classList.add(VIEW === 'painel' ? 'panel' : VIEW === 'main' ? 'main' : 'sub');
const app = document.getElementById('app');

// ---- small helpers -------------------------------------------------------------------------------

const thisDevice = () => t('this_pc');
const computers = () => (S.peers || []).filter((p) => p.kind === 'computer');
const phones = () => (S.peers || []).filter((p) => p.kind === 'phone');
const connected = () => (S.peers || []).filter((p) => p.connected);
const peerById = (id) => (S.peers || []).find((p) => p.id === id);

function ago(at) {
  const a = L.agoKey(at, Date.now() / 1000);
  return t(a.key, a.vars);
}

function devIcon(peer, size = 17) {
  const cls = L.deviceClass(peer);
  const name = cls === 'phone' ? 'phone' : cls === 'mac' ? 'laptop' : 'screen';
  const off = peer && !peer.connected ? ' off' : '';
  return `<span class="dev ${cls}${off}">${icon(name, size, 2)}</span>`;
}

function sideLabel(edge) { return th('side_' + edge, {d: thisDevice()}); }

function peerSub(p) {
  if (!p.connected) return t('peer_offline');
  if (p.kind === 'phone') return t('peer_phone');
  const parts = [];
  const pl = S.settings.placement && S.settings.placement[p.id];
  if (pl) parts.push(t('side_' + pl.edge, {d: thisDevice()}));
  parts.push(p.monitors && p.monitors.length && pl ? t('peer_full') : t('peer_phone'));
  return parts.join(' · ');
}

function sw(checked, act, v, title, sub, opts = {}) {
  const dis = opts.disabled ? ' disabled aria-disabled="true"' : '';
  return `<div class="toggle-row${checked ? ' on' : ''}${opts.disabled ? ' disabled' : ''}" role="switch" aria-checked="${checked}" tabindex="0" data-act="${act}" data-v="${v || ''}"${dis}${opts.title ? ` title="${esc(opts.title)}"` : ''}>
<div class="col grow"><div class="strong">${esc(title)}</div>${sub ? `<div class="small muted">${esc(sub)}</div>` : ''}</div><span class="switch"><span class="knob"></span></span></div>`;
}

let toastTimer = null;
function toast(message) {
  let el = document.querySelector('.toast');
  if (!el) {
    el = document.createElement('div');
    el.className = 'toast';
    el.setAttribute('role', 'status');
    el.setAttribute('aria-live', 'polite');
    document.body.appendChild(el);
  }
  el.textContent = message;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.remove(), 3800);
}

async function ask(message, okLabel) {
  const ok = okLabel || t('ok');
  try {
    const answer = await windowOps.message(message, ok, t('cancel'));
    return answer === true || answer === 'Ok' || answer === ok;
  } catch {
    return window.confirm(message);
  }
}

async function setSetting(patch) {
  const next = L.settingsWith(S.settings, patch);
  let ok = true;
  try {
    await invoke('aplicar', {ajustes: next});
  } catch (e) {
    ok = false;
    invoke('registrar', {texto: 'ajuste não salvo: ' + String(e && e.message || e)}).catch(() => {});
    toast(t('save_failed'));
  }
  await refresh();
  return ok;
}

async function sendFile(id) {
  chooser = false;
  render();
  try {
    const name = await invoke('enviar_arquivo', {dispositivo: id});
    if (name) toast(t('sent', {f: name, d: (peerById(id) || {}).name || ''}));
  } catch (e) {
    toast(t('send_failed', {e: String(e && e.message || e)}));
  }
}

// ---- refresh ------------------------------------------------------------------------------------

// Whether a drawing now would take a control from under the user: a press in progress (its click
// would land on a replaced element), or a focused drop-down or field (an open list closes when its
// element is replaced).
function userBusy() {
  if (pointerHeld) return true;
  const el = document.activeElement;
  if (!el || !app.contains(el) || !document.hasFocus()) return false;
  return el.tagName === 'SELECT' || el.tagName === 'TEXTAREA' || (el.tagName === 'INPUT' && el.type !== 'range');
}

// Reads the state again and draws it. The periodic and event refreshes (`quiet`) hold the drawing
// back while the user works a control; a refresh that follows the user's own action draws at once.
async function refresh(quiet = false) {
  try {
    S = await invoke('estado');
    INFO = await invoke('info');
  } catch (e) {
    console.warn('vantiro: estado', e);
    return;
  }
  try {
    const sound = await invoke('som');
    SOUND = volumeDragging || volumeTimer ? {...sound, volume: SOUND.volume} : sound;
  } catch { /* keeps the last sound state */ }
  root.classList.toggle('no-vibrancy', INFO.vibrancy === false);
  if (volumeDragging) return;
  if (VIEW === 'main') followArrangement();
  if (VIEW === 'main' && section === 'ajuda' && app.querySelector('.content')) return;
  if (quiet && userBusy()) { heldDraw = true; return; }
  render();
}

function scheduleRefresh(delay = 150) {
  clearTimeout(refreshing);
  refreshing = setTimeout(() => refresh(true), delay);
}

function drawHeld() {
  if (!heldDraw || userBusy()) return;
  heldDraw = false;
  render();
}

// ---- drawing ------------------------------------------------------------------------------------

// Puts the view's markup in place. Markup equal to what is shown changes nothing, so a refresh that
// found nothing new never replaces an element under the pointer; otherwise the focused control (by
// its id) gets the focus back.
let shownMarkup = null;
function setApp(markup) {
  if (markup === shownMarkup && app.firstElementChild) return;
  const focused = document.activeElement && app.contains(document.activeElement) ? document.activeElement.id : '';
  app.innerHTML = markup;
  shownMarkup = markup;
  if (focused) document.getElementById(focused)?.focus();
}

function render() {
  if (VIEW === 'identificar') { renderIdentify(); return; }
  if (!S) return;
  heldDraw = false;
  root.lang = lang();
  if (VIEW === 'painel') renderPanel();
  else if (VIEW === 'parear') renderPair();
  else if (VIEW === 'boas-vindas') renderWelcome();
  else renderMain();
  if (VIEW !== 'painel') {
    const win = app.querySelector('.window');
    if (win && !app.querySelector('.drag-strip')) {
      const strip = document.createElement('div');
      strip.className = 'drag-strip';
      win.prepend(strip);
    }
    requestAnimationFrame(fitWindow);
  } else {
    requestAnimationFrame(fitPanel);
  }
}

function fitWindow() {
  const el = app.querySelector('.content > .scroll') || app.querySelector('.window');
  if (!el) return;
  const h = L.fitHeight(window.innerHeight, el.scrollHeight - el.clientHeight);
  if (h) invoke('ajustar_janela', {altura: h}).catch(() => {});
}

// The panel's height comes from what it shows: its parts are measured at their own height, never
// at a height the window lends them (a panel left taller than its content would stretch them and
// measure itself as tall again).
function fitPanel() {
  const win = app.querySelector('.window');
  if (!win || panelStale) return;
  win.classList.add('measuring');
  const heights = [...win.children].map((c) => c.getBoundingClientRect().height);
  win.classList.remove('measuring');
  const h = L.panelHeight(heights);
  if (L.needsResize(h, lastPanelHeight)) {
    lastPanelHeight = h;
    invoke('ajustar_painel', {altura: h}).catch(() => {});
  }
}

// ---- panel --------------------------------------------------------------------------------------

// The last item received on the clipboard. In the panel (compact) its button or badge goes beside
// the heading, so that the item's own lines have the card's whole width.
function clipEnd(c, compact) {
  return c.folder ? `<button class="btn sm" data-act="folder" data-v="${esc(c.folder)}">${th('open_folder')}</button>`
      : compact ? `<span class="badge quiet">${th('copied')}</span>` : '';
}
function clipCard(c, compact) {
  const ico = c.kind === 'image' ? 'image' : c.kind === 'files' ? 'file' : 'text';
  const title = c.kind === 'text' ? t('clip_text') : c.kind === 'image' ? t('clip_image') : c.what;
  return `<div class="row"><span class="thumb">${icon(ico, 20)}</span><div class="col grow"><div class="strong ellipsis">${esc(title)}</div><div class="small muted wrap">${th('from_ago', {d: c.from, t: ago(c.at)})}</div></div>${compact ? '' : clipEnd(c, false)}</div>`;
}

function renderPanel() {
  const st = S.settings;
  const conn = connected();
  const parts = [];
  if (st.paused) {
    parts.push(`<div class="row head"><span class="dev round pause-badge">${icon('pause', 16)}</span><div class="col grow"><div class="title">${th('paused_title')}</div><div class="small muted">${th('paused_sub', {d: thisDevice()})}</div></div><button class="btn sm primary" data-act="resume">${th('resume')}</button></div>`);
  } else {
    let sub;
    if (S.controlling) sub = th('controlling', {d: S.controlling});
    else if (S.controlled_by) sub = th('controlled_by', {d: S.controlled_by});
    else if (conn.length === 1) sub = th('ok_sub_one', {d: thisDevice()});
    else if (conn.length > 1) sub = th('ok_sub', {n: conn.length, d: thisDevice()});
    else sub = th('searching_sub');
    const end = S.controlling ? `<button class="btn sm" data-act="takeBack">${th('take_back')}</button>`
        : `<button class="btn round" data-act="pause" title="${th('pause')}" aria-label="${th('pause')}">${icon('pause')}</button>`;
    parts.push(`<div class="row head" data-drag>${symbol(41)}<div class="col grow"><div class="title">${th(conn.length ? 'ok_title' : 'searching_title')}</div><div class="small muted wrap">${sub}</div></div>${end}</div>`);
  }
  if (!INFO.loja && INFO.update) {
    const u = INFO.update;
    if (u.estado === 'pronta') parts.push(`<button class="update-bar" data-act="updateInstall">${icon('upload')}<span class="grow">${th('upd_ready', {v: u.versao})}</span><span class="strong">${th('upd_restart')}</span></button>`);
    else if (u.estado === 'disponivel') parts.push(`<button class="update-bar" data-act="updateInstall">${icon('upload')}<span class="grow">${th('update_available', {v: u.versao})}</span><span class="strong">${th('upd_install')}</span></button>`);
  }
  if ((S.peers || []).length) {
    const rows = S.peers.map((p) => {
      const here = p.id === S.controlling_id || p.id === S.controlled_by_id;
      return `<button class="dev-row row" data-act="open" data-v="main" data-s="dispositivos">${devIcon(p)}<div class="col grow"><div class="strong ellipsis">${esc(p.name)}</div><div class="small muted ellipsis">${esc(peerSub(p))}</div></div>${here ? `<span class="badge">${th('mouse_here')}</span>` : ''}</button>`;
    }).join('');
    parts.push(`<div class="rows">${rows}</div>`);
  } else {
    parts.push(`<div class="card col gap8"><div class="strong">${th('no_devices')}</div><div class="small muted">${th('no_devices_sub')}</div><div><button class="btn sm primary" data-act="open" data-v="parear">${th('add_device')}</button></div></div>`);
  }
  if (S.last_clip) parts.push(`<div class="card col gap8"><div class="row"><div class="small strong muted grow">${th('ready')}</div>${clipEnd(S.last_clip, true)}</div>${clipCard(S.last_clip, true)}</div>`);
  const sh = !!st.super_host;
  const n = (S.desks || []).length;
  const closed = (S.desks_closed || []).length;
  const shLine = sh ? (n === 1 ? th('sh_on_one') : n > 1 ? th('sh_on', {n}) : closed ? th('sh_closed') : th('sh_waiting')) : th('sh_off');
  const kmOn = !!st.input && !sh;
  parts.push(`<div class="col gap8"><button class="hero${sh ? ' on' : ''}" role="switch" aria-checked="${sh}" data-act="toggle" data-v="super_host"><span class="ico">${icon('desks', 20)}</span><span class="col grow"><span class="hero-title">${th('super_host')}</span><span class="small">${shLine}</span></span><span class="switch"><span class="knob"></span></span></button>
<div class="chips"><button class="chip${kmOn ? ' on' : ''}" role="switch" aria-checked="${kmOn}" data-act="toggle" data-v="input"${sh ? ` disabled title="${th('sh_input_off')}"` : ''}><span class="chip-ico">${cursorIcon()}</span><span class="grow chip-label">${th('km')}</span><span class="dot${kmOn ? '' : ' off'}"></span></button><button class="chip${st.clipboard ? ' on' : ''}" role="switch" aria-checked="${!!st.clipboard}" data-act="toggle" data-v="clipboard"><span class="chip-ico">${icon('clip')}</span><span class="grow chip-label">${th('cp')}</span><span class="dot${st.clipboard ? '' : ' off'}"></span></button></div></div>`);
  let menu = `<button class="link-row" data-act="send">${icon('upload')}<span>${th('send_file')}</span></button>`;
  if (chooser) {
    menu += conn.map((p) => `<button class="link-row indent" data-act="sendTo" data-v="${esc(p.id)}"><span class="mini">${devIcon(p, 12)}</span><span class="ellipsis">${esc(p.name)}</span></button>`).join('');
  }
  menu += `<button class="link-row" data-act="open" data-v="main" data-s="telas">${icon('screen')}<span>${th('arrange')}</span></button>`;
  menu += `<button class="link-row" data-act="open" data-v="parear">${icon('plus')}<span>${th('add_device_dots')}</span></button>`;
  menu += `<button class="link-row" data-act="open" data-v="main" data-s="ajuda">${icon('help')}<span>${th('help')}</span></button>`;
  parts.push(`<div class="col menu">${menu}</div>`);
  parts.push(`<div class="row foot"><button class="btn sm ghost" data-act="open" data-v="main" data-s="geral">${icon('sliders')}${th('settings_dots')}</button><span class="grow"></span><button class="btn sm ghost muted" data-act="quit">${th('quit')}</button></div>`);
  setApp(`<div class="window">${parts.join('')}</div>`);
}

function startSend() {
  const conn = connected();
  if (!conn.length) { toast(t('nobody_connected')); return; }
  if (conn.length === 1) { sendFile(conn[0].id); return; }
  chooser = !chooser;
  render();
}

// ---- main window ----------------------------------------------------------------------------------

const SECTIONS = [['telas', 'screen'], ['dispositivos', 'laptop'], ['area', 'clip'], ['teclado', 'keyboard'],
  ['som', 'sound'], ['arquivos', 'file'], ['geral', 'sliders']];

function header(titleKey, leadKey) {
  return `<div class="header" data-drag><h1>${th(titleKey)}</h1>${leadKey ? `<p class="lead muted">${th(leadKey)}</p>` : ''}</div>`;
}

function updateBar() {
  if (INFO.loja || !INFO.update) return '';
  const u = INFO.update;
  const v = {v: u.versao};
  const bar = (text, strong, act, dv = '', ds = '') =>
    `<button class="update-bar" data-act="${act}" data-v="${esc(dv)}"${ds ? ` data-s="${ds}"` : ''}>${icon('upload')}<span class="grow">${text}</span>${strong ? `<span class="strong">${strong}</span>` : ''}</button>`;
  switch (u.estado) {
    case 'disponivel': return bar(th('update_available', v), th('upd_install'), 'updateInstall');
    case 'pronta': return bar(th('upd_ready', v), th('upd_restart'), 'updateInstall');
    case 'instalando': return bar(th('upd_installing', v), '', 'section', 'geral');
    case 'mover': return bar(th('upd_move'), th('upd_move_btn'), 'updateMove');
    case 'manual': return bar(th('update_available', v), th('update_get'), 'link', u.baixar);
    case 'baixando': return INFO.update_auto === false ? bar(th('upd_downloading', {v: u.versao, p: L.percentDone(u)}), '', 'section', 'geral') : '';
    default: return '';
  }
}

function renderMain() {
  const n = connected().length;
  // A label keeps the room of its bold self on one line (see .nav-label), so marking the current
  // section never widens it nor moves the entries below.
  const label = (text) => `<span class="nav-label" data-text="${text}"><span>${text}</span></span>`;
  const nav = SECTIONS.map(([id, ic]) => `<button class="nav-btn${section === id ? ' current' : ''}" data-act="section" data-v="${id}"${section === id ? ' aria-current="page"' : ''}>${icon(ic, 16, 1.8)}${label(th('sec_' + id))}</button>`).join('');
  const langName = (LANGUAGES.find(([c]) => c === lang()) || LANGUAGES[1])[1];
  const sidebar = `<nav class="sidebar plate" data-drag><div class="row">${symbol(34)}${wordmark()}</div><div class="row small muted"><span class="dot${n ? '' : ' off'}"></span>${n === 1 ? th('n_connected_one') : th('n_connected', {n})}</div>
<div class="nav">${nav}</div><span class="grow"></span><div class="col gap6"><button class="nav-btn${section === 'ajuda' ? ' current' : ''}" data-act="section" data-v="ajuda">${icon('help', 16, 1.8)}${label(th('help'))}</button><button class="nav-btn" data-act="section" data-v="geral">${icon('globe', 16, 1.8)}${label(esc(langName))}</button>${updateBar()}<button class="btn sm" data-act="open" data-v="parear">${icon('plus')}${th('add_device')}</button></div></nav>`;
  let body;
  switch (section) {
    case 'dispositivos': body = sectionDevices(); break;
    case 'area': body = sectionClipboard(); break;
    case 'teclado': body = sectionInput(); break;
    case 'som': body = sectionSound(); break;
    case 'arquivos': body = sectionFiles(); break;
    case 'geral': body = sectionGeneral(); break;
    case 'ajuda': body = sectionHelp(); break;
    default: body = sectionScreens();
  }
  setApp(`<div class="window">${sidebar}<main class="content">${body}</main></div>`);
  if (section === 'telas') layoutStage();
}

const plate = (inner) => `<section class="plate section">${inner}</section>`;
const scroll = (inner) => `<div class="scroll">${inner}</div>`;

function sectionDevices() {
  const rows = (S.peers || []).map((p) => {
    let end = '';
    if (p.kind === 'phone') {
      if (p.mirroring) end += `<button class="btn sm" data-act="phoneStop" data-v="${esc(p.id)}">${th('phone_stop')}</button>`;
      else {
        const ch = L.chosenScreen(S.settings, p.id);
        const elsewhere = ch && ch.computer !== S.id;
        end += `<button class="btn sm" data-act="phoneShow" data-v="${esc(p.id)}"${p.connected && !elsewhere ? '' : ' disabled'}>${icon('phone')}${th('phone_show_screen')}</button>`;
      }
    }
    end += `<button class="btn sm" data-act="sendTo" data-v="${esc(p.id)}"${p.connected ? '' : ' disabled'}>${icon('upload')}${th('send')}</button>`;
    end += `<button class="btn sm ghost" data-act="forget" data-v="${esc(p.id)}" title="${th('forget')}" aria-label="${th('forget')} ${esc(p.name)}">${icon('trash')}</button>`;
    return `<div class="dev-row row">${devIcon(p)}<div class="col grow"><div class="strong ellipsis">${esc(p.name)}</div><div class="small muted ellipsis">${esc(peerSub(p))}</div></div>${end}</div>`;
  }).join('');
  const list = rows ? `<div class="rows">${rows}</div>` : `<div class="card"><div class="strong">${th('no_devices')}</div><div class="small muted">${th('no_devices_sub')}</div></div>`;
  return header('sec_dispositivos', 'devices_lead') + scroll(`<div class="card row">${devIcon(null)}<div class="col grow"><div class="strong">${esc(S.name)}</div><div class="small muted">${th('this_device')} · Linux</div></div></div>${list}<div><button class="btn primary" data-act="open" data-v="parear">${icon('plus')}${th('add_device')}</button></div>`);
}

function sectionClipboard() {
  const c = S.last_clip;
  return header('sec_area', 'clip_lead') + scroll(
      plate(sw(!!S.settings.clipboard, 'toggle', 'clipboard', t('cp'), t('clip_switch_sub'))) +
      plate(`<h2>${th('ready')}</h2>${c ? clipCard(c, false) : `<div class="muted">${th('nothing_yet')}</div>`}`) +
      plate(`<h2>${th('what_goes')}</h2><p class="muted">${th('what_goes_body')}</p>`));
}

function sectionInput() {
  const st = S.settings;
  const sh = !!st.super_host;
  let shExtra = '';
  if (sh) {
    const desks = (S.desks || []).map(([d, n]) => `<span class="badge quiet">${th('super_host_desk', {d, n})}</span>`).join(' ');
    // A desk the user closed stays closed: the page says so instead of waiting for it.
    const closed = (S.desks_closed || []).map(([d, n]) => t('super_host_desk', {d, n})).join(', ');
    const none = closed ? th('super_host_closed', {d: closed}) : th('super_host_waiting');
    shExtra = `<div class="small muted">${th('super_host_on_note')}</div><div>${desks || `<span class="small muted">${none}</span>`}</div>`;
  }
  if ((S.super_hosts || []).length) shExtra += `<div class="small muted">${th('super_host_hosted_by', {d: S.super_hosts.join(', ')})}</div>`;
  return header('sec_teclado', 'input_lead') + scroll(
      plate(sw(sh, 'toggle', 'super_host', t('super_host'), t('super_host_sub')) + shExtra) +
      plate(sw(!!st.input && !sh, 'toggle', 'input', t('km'), t('input_switch_sub'), {disabled: sh}) +
            sw(st.translate_shortcuts !== false, 'toggle', 'translate_shortcuts', t('shortcuts'), t('shortcuts_sub_pc'))) +
      plate(`<h2>${th('come_back')}</h2><p class="muted">${th('come_back_body')}</p><div class="row"><span class="badge quiet">Ctrl + Alt + F12</span>${S.controlling ? `<button class="btn sm" data-act="takeBack">${th('take_back')}</button>` : ''}</div>`) +
      plate(`<h2>${th('how_mode')}</h2><p class="muted">${th('how_mode_body')}</p><div><button class="btn sm" data-act="section" data-v="telas">${th('arrange')}</button></div>`));
}

function sectionSound() {
  const pct = Math.round((SOUND.volume ?? 1) * 100);
  // Mac and Linux computers silence their own speakers while they send; Windows ones cannot. The
  // switch is offered only when a paired computer can honour it.
  const canMute = (S.peers || []).some((p) => p.kind === 'computer' && (p.os === 'macos' || p.os === 'linux'));
  const live = !!(SOUND.tocando || SOUND.mandando);
  const status = SOUND.tocando ? th('sound_playing', {d: SOUND.tocando}) : SOUND.mandando ? th('sound_sending', {d: SOUND.mandando})
      : SOUND.ligado ? th('sound_waiting') : th('sound_idle');
  return header('sec_som', 'sound_lead') + scroll(
      plate(sw(!!SOUND.ligado, 'soundToggle', 'ligado', t('sound_listen'), t('sound_listen_sub')) +
            (canMute ? sw(!!SOUND.silenciar, 'soundToggle', 'silenciar', t('sound_mute'), t('sound_mute_sub'), {disabled: !SOUND.ligado}) : '') +
            `<div class="row">${icon('sound')}<span>${th('sound_volume')}</span><input type="range" id="sound-volume" class="grow" min="0" max="100" step="1" value="${pct}" aria-label="${th('sound_volume')}" style="--pct:${pct}%"><span id="sound-volume-n" class="volume-n">${pct}%</span></div>
<div class="row small"><span class="dot${live ? '' : ' off'}"></span><span>${status}</span></div>`) +
      plate(`<h2>${th('sound_how')}</h2><p class="muted">${th('sound_how_body')}</p>`));
}

function sectionFiles() {
  const conn = connected();
  const list = conn.length ? `<div class="rows">${conn.map((p) => `<button class="dev-row row" data-act="sendTo" data-v="${esc(p.id)}">${devIcon(p)}<span class="grow ellipsis">${esc(p.name)}</span>${icon('upload')}</button>`).join('')}</div>`
      : `<div class="muted">${th('nobody_connected')}</div>`;
  return header('sec_arquivos', 'files_lead') + scroll(
      plate(`<h2>${th('received_where')}</h2><div class="row"><span class="thumb">${icon('folder', 20)}</span><span class="grow ellipsis selectable">${esc(INFO.downloads)}</span><button class="btn sm" data-act="folder">${th('open_folder')}</button></div>`) +
      plate(`<h2>${th('send_to')}</h2>${list}`) +
      plate(`<h2>${th('copy_files')}</h2><p class="muted">${th('copy_files_body')}</p>`));
}

function updatePlate() {
  if (INFO.loja) return plate(`<div>${th('upd_store')}</div><div class="small muted">Vantiro ${esc(INFO.version)}</div>`);
  const u = INFO.update || {estado: 'nada'};
  // A build without an update host or key: no switch and no check, only what is true.
  if (u.estado === 'nao_configurada') {
    return plate(`<div class="col" data-update="not-set-up"><div class="strong">${th('upd_not_set_up')}</div><div class="small muted">${th('upd_not_set_up_sub')}</div><div class="small muted">Vantiro ${esc(INFO.version)}</div></div>`);
  }
  const v = {v: u.versao};
  let title, line = '', button = '';
  switch (u.estado) {
    case 'disponivel': title = th('update_available', v); line = th('upd_available_sub'); button = `<button class="btn sm" data-act="updateInstall">${th('upd_install')}</button>`; break;
    case 'baixando': title = th('upd_downloading', {v: u.versao, p: L.percentDone(u)}); break;
    case 'pronta': title = th('upd_ready', v); line = th('upd_ready_sub'); button = `<button class="btn sm" data-act="updateInstall">${th('upd_restart')}</button>`; break;
    case 'instalando': title = th('upd_installing', v); break;
    case 'mover': title = th('upd_move'); line = th('upd_move_sub'); button = `<button class="btn sm" data-act="updateMove">${th('upd_move_btn')}</button>`; break;
    case 'manual': title = th('update_available', v); line = th('upd_manual_sub'); button = `<button class="btn sm" data-act="link" data-v="${esc(u.baixar)}">${th('update_get')}</button>`; break;
    default: title = th('upd_current'); line = 'Vantiro ' + esc(INFO.version); button = `<button class="btn sm" data-act="updateCheck">${th('upd_check')}</button>`;
  }
  const notes = L.releaseNotes(u, lang());
  return plate(sw(INFO.update_auto !== false, 'updateAuto', '', t('upd_auto'), t('upd_auto_sub')) +
      `<div class="row"><div class="col grow"><div class="strong">${title}</div>${line ? `<div class="small muted">${line}</div>` : ''}</div>${button}</div>` +
      // A program folder others can write takes no install: say why the update does not go in.
      (u.pasta_aberta ? `<div class="small wrap selectable" data-update="open-folder">${th('upd_open_folder', {p: u.pasta_aberta})}</div>` : '') +
      (notes ? `<div class="notes small selectable">${esc(notes)}</div>` : ''));
}

function sectionGeneral() {
  const st = S.settings;
  const opts = [`<option value="">${th('follow_system')}</option>`, ...LANGUAGES.map(([c, name]) =>
    `<option value="${c}"${st.language === c ? ' selected' : ''}>${esc(name)}</option>`)].join('');
  return header('sec_geral') + scroll(
      plate(sw(!!INFO.autostart, 'autostart', '', t('autostart_pc'), t('autostart_sub')) + sw(!!st.paused, 'toggle', 'paused', t('pause_all'), t('pause_all_sub'))) +
      plate(`<div class="row"><div class="col grow"><div class="strong">${th('language')}</div><div class="small muted">${th('language_sub')}</div></div><select id="language" class="select" aria-label="${th('language')}">${opts}</select></div>`) +
      updatePlate() +
      plate(`<h2>${th('about')}</h2><div class="selectable small">Vantiro ${esc(INFO.version)} · ${esc(S.name)} · ${esc(String(S.id).slice(0, 8))}</div><div class="row"><button class="btn sm" data-act="folder" data-v="${esc(INFO.log || '')}">${th('open_log')}</button><button class="btn sm" data-act="quit">${th('quit')}</button></div>`));
}

function sectionHelp() {
  const h = help;
  // A build without a support service: the e-mail route only.
  if (!INFO.suporte) {
    return header('help_title', 'help_lead') + `<div class="scroll">${plate(`<div class="col" data-help="mail-only"><div class="strong selectable">${th('help_mail_only', {m: SUPPORT_ADDRESS})}</div><div class="small muted">${th('help_mail_only_sub')}</div></div>`)}</div>
<div class="footer"><span class="grow"></span><button class="btn ghost" data-act="helpCancel">${th('cancel')}</button><button class="btn primary" data-act="link" data-v="mailto:${SUPPORT_ADDRESS}">${th('help_write')}</button></div>`;
  }
  if (h.done) {
    const email = h.email.trim();
    const line = h.done.numero == null ? th('help_done_nonum') : h.done.confirmacao ? th('help_done', {n: h.done.numero, e: email}) : th('help_done_noack', {n: h.done.numero, e: email});
    return header('help_title', 'help_lead') + `<div class="scroll">${plate(`<div class="row" role="status">${icon('check', 20)}<span class="strong">${line}</span></div><div class="muted">${th('help_done_sub')}</div>`)}</div><div class="footer"><span class="grow"></span><button class="btn primary" data-act="helpAgain">${th('help_another')}</button></div>`;
  }
  if (h.review) {
    const dis = h.sending ? ' disabled' : '';
    const alert = h.error ? `<div class="alert" role="alert"><div>${th(h.error)}</div><div><button class="btn sm ghost" data-act="link" data-v="mailto:${SUPPORT_ADDRESS}">${th('help_mail', {m: SUPPORT_ADDRESS})}</button></div></div>` : '';
    return header('help_title', 'help_review') + `<div class="scroll">${alert}${plate(`<pre class="support-body selectable">${esc(h.review.body)}</pre>`)}</div>
<div class="footer"><span class="grow"></span><button class="btn ghost" data-act="helpEdit"${dis}>${th('help_edit')}</button><button class="btn primary" data-act="helpConfirm"${dis}>${h.sending ? th('help_sending') : th('help_confirm')}</button></div>`;
  }
  const dis = h.sending ? ' disabled' : '';
  const alert = h.error ? `<div class="alert" role="alert"><div>${th(h.error)}</div>${h.error !== 'help_err_email' && h.error !== 'help_err_message' ? `<div><button class="btn sm ghost" data-act="link" data-v="mailto:${SUPPORT_ADDRESS}">${th('help_mail', {m: SUPPORT_ADDRESS})}</button></div>` : ''}</div>` : '';
  const kinds = ['bug', 'incident', 'question', 'other'].map((k) => `<option value="${k}"${h.kind === k ? ' selected' : ''}>${th('help_kind_' + k)}</option>`).join('');
  return header('help_title', 'help_lead') + `<div class="scroll">${alert}${plate(`<label class="small strong" for="help-kind">${th('help_kind')}</label><select id="help-kind" class="select"${dis}>${kinds}</select>
<label class="small strong" for="help-email">${th('help_email')}</label><input id="help-email" class="input text" type="email" maxlength="254" placeholder="${th('help_email_ph')}" value="${esc(h.email)}"${dis}>
<label class="small strong" for="help-message">${th('help_message')}</label><textarea id="help-message" class="input text" rows="6" maxlength="8000" placeholder="${th('help_message_ph')}"${dis}>${esc(h.message)}</textarea>`)}
${plate(`<div class="toggle-row check${h.log ? ' on' : ''}" role="checkbox" aria-checked="${h.log}" tabindex="0" data-act="helpLog"${dis}><div class="col grow"><div class="strong">${th('help_log')}</div><div class="small muted">${th('help_log_sub')}</div></div><span class="switch"><span class="knob"></span></span></div>`)}
<div class="small muted">${th('help_always')}</div></div>
<div class="footer"><span class="small muted selectable grow">${th('help_or_mail', {m: SUPPORT_ADDRESS})}</span><button class="btn ghost" data-act="helpCancel"${dis}>${th('cancel')}</button><button class="btn primary" data-act="helpSend"${dis}>${h.sending ? th('help_sending') : th('help_send')}</button></div>`;
}

// The request is shown exactly as it will be sent before anything leaves this computer.
async function sendHelp() {
  const email = help.email.trim();
  const message = help.message.trim();
  if (!L.emailValid(email)) { help.error = 'help_err_email'; render(); document.getElementById('help-email')?.focus(); return; }
  if (!message) { help.error = 'help_err_message'; render(); document.getElementById('help-message')?.focus(); return; }
  const pedido = {tipo: help.kind, email, mensagem: message, idioma: lang(), registro: help.log};
  help.sending = true; help.error = null; render();
  try {
    help.review = {pedido, body: await invoke('suporte_previa', {pedido})};
  } catch (e) {
    help.error = L.helpErrorKey(e && e.message || e);
  }
  help.sending = false;
  render();
}

async function confirmHelp() {
  const {pedido} = help.review;
  help.sending = true; help.error = null; render();
  try {
    const answer = await invoke('enviar_suporte', {pedido});
    try { localStorage.setItem('vantiro.email', pedido.email); } catch { /* storage unavailable */ }
    help.done = answer || {numero: null, confirmacao: false};
    help.message = '';
    help.review = null;
  } catch (e) {
    help.error = L.helpErrorKey(e && e.message || e);
  }
  help.sending = false;
  render();
}

// ---- screens section ---------------------------------------------------------------------------

// The draft starts as the stored arrangement; `draftBase` is the stored arrangement it was taken
// from, so that the user's own changes can be told from changes stored meanwhile.
function resetDraft() {
  draftBase = L.arrangementOf(S.settings);
  draft = L.clone(draftBase);
  if (!selected) selected = 'me';
}

// After each read: the draft follows the stored arrangement (changed here or by another computer),
// keeping only what the user changed.
function followArrangement() {
  if (!draft || !draftBase) { resetDraft(); return; }
  const now = L.arrangementOf(S.settings);
  draft = L.rebaseDraft(draft, draftBase, now);
  draftBase = now;
}

function isDirty() { return L.draftChanged(draft, draftBase); }

function sectionScreens() {
  if (!draft) resetDraft();
  const comps = computers();
  const sel = comps.find((p) => p.id === selected);
  let side;
  if (sel) {
    const has = sel.monitors && sel.monitors.length;
    const pl = draft.placement[sel.id];
    const line = has ? (sel.monitors.length === 1 ? th('n_screens_one') : th('n_screens', {n: sel.monitors.length})) + ' · ' + (pl ? sideLabel(pl.edge) : th('no_place'))
        : sel.connected ? th('not_controllable') : th('peer_offline');
    side = `<div class="row">${devIcon(sel)}<div class="col grow"><div class="strong ellipsis">${esc(sel.name)}</div><div class="small muted">${line}</div></div></div>`;
  } else {
    const mons = S.monitors || [];
    let line = mons.length === 1 ? th('n_screens_one') : th('n_screens', {n: mons.length});
    if (mons.length) line += ` · ${mons[0].w} × ${mons[0].h} · ${th('main_screen')}`;
    side = `<div class="row">${devIcon(null)}<div class="col grow"><div class="strong">${esc(thisDevice())}</div><div class="small muted">${line}</div></div></div>`;
  }
  if (comps.length) {
    const target = sel || comps.find((p) => draft.placement[p.id]) || comps[0];
    side += `<h3>${th('how_passes', {d: target.name})}</h3><div class="col gap6" role="radiogroup">` + ['push', 'touch', 'ctrl'].map((m) =>
      `<div class="choice${draft.mode === m ? ' on' : ''}" role="radio" aria-checked="${draft.mode === m}" tabindex="0" data-act="mode" data-v="${m}"><span class="radio"></span><div class="col"><div class="strong">${th('mode_' + m)}</div><div class="small soft">${th('mode_' + m + '_sub')}</div></div></div>`).join('') + '</div>';
  } else {
    side += `<div class="small muted">${th('no_computers_yet')}</div>`;
  }
  side += `<span class="grow"></span>` + sw(draft.corners, 'corners', '', t('corners'), t('corners_sub'));
  const canTest = comps.some((p) => p.connected && p.monitors && p.monitors.length);
  const dirty = isDirty();
  return header('arrange_title', 'arrange_lead') +
      `<div class="scroll"><div class="row arrange-row"><div id="stage" class="stage grow"></div><aside class="aside plate">${side}</aside></div>${phones().map(phoneStripHtml).join('')}</div>
<div class="footer"><button class="btn" data-act="identify">${th('identify')}</button><button class="btn" data-act="test"${canTest ? '' : ' disabled'}>${th('test')}</button><span class="grow"></span>
<span class="small ${testing ? 'accent' : 'muted'}">${testing ? th('test_hint') : th('applies_all')}</span><button class="btn ghost" data-act="undo"${dirty ? '' : ' disabled'}>${th('undo')}</button><button class="btn primary" data-act="apply"${dirty ? '' : ' disabled'}>${th('apply')}</button></div>`;
}

let stageGeom = null;
let stageDrawn = {el: null, html: ''};

function layoutStage() {
  const stage = document.getElementById('stage');
  if (!stage || !S || !draft) return;
  const w = L.stageWorld(S, draft.placement);
  const r = stage.getBoundingClientRect();
  const alone = w.groups.length === 0;
  const v = L.stageView(w.world, r.width, r.height, alone);
  stageGeom = {...w, ...v};
  const meNumbers = L.monitorNumbers(w.mine, S.monitor_numbers);
  let html = groupHtml({id: 'me', title: thisDevice(), cls: 'pc', mons: w.mine, box: w.me, at: w.me, numbers: meNumbers, draggable: false, ghost: false, computer: S.id});
  w.groups.forEach((g, i) => {
    const numbers = g.reported ? L.monitorNumbers(g.mons, g.peer.monitor_numbers) : L.monitorNumbers(g.mons, null);
    html += groupHtml({id: g.peer.id, index: i, title: g.peer.name, cls: L.deviceClass(g.peer), mons: g.mons, box: g.box, at: g.at, numbers,
      draggable: true, ghost: !g.peer.connected || !g.reported, unplaced: g.unplaced, offline: !g.peer.connected, computer: g.peer.id});
    if (!g.unplaced) html += passBarHtml(w.me, g.at, g.box, g.placement.edge, v);
  });
  html += `<div class="legend"><span class="row gap6"><span class="bar"></span>${th('legend_pass')}</span><span class="row gap6"><span class="box"></span>${th('legend_same')}</span></div>`;
  if (alone) html += `<div class="empty col gap6"><div class="strong">${th('no_computers_title')}</div><div class="small muted">${th('no_computers_sub')}</div><div><button class="btn sm" data-act="open" data-v="parear">${th('add_device')}</button></div></div>`;
  // The same drawing is left in place, so that a refresh never replaces a group being pressed.
  if (stageDrawn.el === stage && stageDrawn.html === html) return;
  stage.innerHTML = html;
  stageDrawn = {el: stage, html};
  for (const name of stage.querySelectorAll('.group .label .ellipsis')) {
    if (name.scrollWidth > name.clientWidth + 1) name.closest('.group').classList.add('narrow');
  }
  stage.querySelectorAll('.group.draggable').forEach(enableDrag);
}

function groupHtml(g) {
  const {scale, ox, oy} = stageGeom;
  const X = ox + g.at.x * scale, Y = oy + g.at.y * scale, W = g.box.w * scale, H = g.box.h * scale;
  const badge = g.id === 'me' ? '' : g.unplaced ? `<span class="badge quiet">${th('drag_me')}</span>` : g.offline ? `<span class="badge quiet">${th('offline_short')}</span>` : '';
  const chosen = {};
  for (const p of phones()) {
    const c = L.chosenScreen(S.settings, p.id);
    if (c) (chosen[c.computer + '|' + c.monitor] ||= []).push(p);
  }
  const tiles = g.mons.map((m, i) => {
    const h = m.h * scale - 4;
    const n = g.numbers[i];
    const marks = h > 34 ? (chosen[g.computer + '|' + n] || []).map((p) => `<span class="mon-phone" title="${esc(p.name)}"></span>`).join('') : '';
    const tag = g.id === 'me' && i === 0 && h > 60 ? `<span class="tag">${esc(thisDevice())}</span>` : '';
    return `<button class="mon ${g.cls}${selected === g.id ? ' sel' : ''}${g.ghost ? ' ghost' : ''}" data-act="select" data-v="${esc(g.id)}" data-computer="${esc(g.computer)}" data-n="${n}" aria-label="${esc(g.title)} ${n}"
 style="left:${(m.x - g.box.x) * scale + 2}px;top:${(m.y - g.box.y) * scale + 2}px;width:${m.w * scale - 4}px;height:${h}px"><span class="num" style="font-size:${Math.max(16, Math.min(42, h * 0.42))}px">${n}</span>${tag}${marks ? `<span class="mon-phones">${marks}</span>` : ''}</button>`;
  }).join('');
  return `<div class="group${g.draggable ? ' draggable' : ''}" data-id="${esc(g.id)}" title="${esc(g.title)}" style="left:${X - 5}px;top:${Y - 27}px;width:${W + 10}px;height:${H + 32}px">
<div class="label"><span class="swatch ${g.cls}"></span><span class="ellipsis">${esc(g.title)}</span></div>${badge ? `<div class="group-badge">${badge}</div>` : ''}<div class="mons" style="left:5px;top:27px;width:${W}px;height:${H}px">${tiles}</div></div>`;
}

function passBarHtml(me, at, box, edge, v) {
  const s = L.passStretch(me, at, box, edge);
  const thick = 8;
  if (edge === 'left' || edge === 'right') {
    return `<div class="pass" style="left:${v.ox + s.x0 * v.scale - thick / 2}px;top:${v.oy + s.y0 * v.scale + 4}px;width:${thick}px;height:${Math.max(10, (s.y1 - s.y0) * v.scale - 8)}px"></div>`;
  }
  return `<div class="pass" style="left:${v.ox + s.x0 * v.scale + 4}px;top:${v.oy + s.y0 * v.scale - thick / 2}px;width:${Math.max(10, (s.x1 - s.x0) * v.scale - 8)}px;height:${thick}px"></div>`;
}

function enableDrag(el) {
  el.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    const sx = e.clientX, sy = e.clientY;
    let moved = false;
    const move = (ev) => {
      const dx = ev.clientX - sx, dy = ev.clientY - sy;
      if (!moved && Math.hypot(dx, dy) < 4) return;
      moved = true;
      el.classList.add('dragging');
      el.style.transform = `translate(${dx}px, ${dy}px)`;
    };
    const up = (ev) => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('pointercancel', up);
      if (!moved) return;
      el.classList.remove('dragging');
      el.style.transform = '';
      suppressClick = true;
      setTimeout(() => { suppressClick = false; }, 0);
      const g = stageGeom.groups.find((x) => x.peer.id === el.dataset.id);
      if (!g) return;
      const dx = (ev.clientX - sx) / stageGeom.scale, dy = (ev.clientY - sy) / stageGeom.scale;
      const box = {x: g.at.x + dx, y: g.at.y + dy, w: g.box.w, h: g.box.h};
      const others = stageGeom.groups.filter((x) => x !== g).map((x) => ({x: x.at.x, y: x.at.y, w: x.box.w, h: x.box.h}));
      const drop = L.dropGroup(stageGeom.me, box, others);
      draft.placement[g.peer.id] = drop.placement;
      selected = g.peer.id;
      render();
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    window.addEventListener('pointercancel', up);
  });
}
let suppressClick = false;

function phoneStripHtml(p) {
  const chosen = L.chosenScreen(S.settings, p.id);
  const targets = L.phoneTargets(S, chosen, thisDevice());
  const opts = [`<option value="">${th('phone_screen_none')}</option>`, ...targets.map((o) => {
    const sel = chosen && chosen.computer === o.computer && chosen.monitor === o.n;
    return `<option value="${esc(o.computer + '|' + o.n)}"${sel ? ' selected' : ''}>${th('phone_screen_opt', {n: o.n, d: o.label})}</option>`;
  })].join('');
  const elsewhere = chosen && chosen.computer !== S.id;
  const other = elsewhere ? (peerById(chosen.computer) || {}).name || '?' : '';
  const status = p.mirroring ? `<span class="small phone-c">${th('phone_showing')}</span>` : elsewhere ? `<span class="small muted">${th('phone_elsewhere', {d: other})}</span>`
      : !p.connected ? `<span class="small muted">${th('offline_short')}</span>` : '';
  const button = p.mirroring ? `<button class="btn sm" data-act="phoneStop" data-v="${esc(p.id)}">${th('phone_stop')}</button>`
      : `<button class="btn sm" data-act="phoneShow" data-v="${esc(p.id)}"${p.connected && !elsewhere ? '' : ' disabled'}>${th('phone_show_now')}</button>`;
  return `<div class="strip phone-strip row"><span class="phone-chip row" data-phone="${esc(p.id)}" title="${th('phone_drag_hint')}">${devIcon(p, 14)}<span class="ellipsis">${esc(p.name)}</span></span><span class="small muted">${th('phone_screen_in')}</span>
<select id="phone-screen-${esc(p.id)}" class="select sm phone-screen" data-phone="${esc(p.id)}" aria-label="${esc(t('phone_screen_in') + ' · ' + p.name)}">${opts}</select>${status}<span class="grow"></span>${button}</div>`;
}

async function setPhoneScreen(phoneId, computer, n) {
  const screens = L.clone(S.settings.phone_screens || {});
  screens[phoneId] = {computer: computer || '', monitor: n == null ? null : Number(n), at: 0};
  const ok = await setSetting({phone_screens: screens});
  const p = peerById(phoneId);
  if (ok && n != null && p) toast(t('phone_screen_set', {d: p.name, n}));
}

function startPhoneDrag(e, chip) {
  e.preventDefault();
  const ghost = chip.cloneNode(true);
  ghost.className = 'phone-ghost row';
  document.body.appendChild(ghost);
  const place = (x, y) => { ghost.style.left = (x - 20) + 'px'; ghost.style.top = (y - 18) + 'px'; };
  const tileAt = (x, y) => {
    ghost.style.display = 'none';
    const el = document.elementFromPoint(x, y);
    ghost.style.display = '';
    return el && el.closest('.mon');
  };
  place(e.clientX, e.clientY);
  const move = (ev) => {
    place(ev.clientX, ev.clientY);
    const tile = tileAt(ev.clientX, ev.clientY);
    document.querySelectorAll('.mon.drop').forEach((m) => m !== tile && m.classList.remove('drop'));
    if (tile) tile.classList.add('drop');
  };
  const up = (ev) => {
    document.removeEventListener('pointermove', move);
    document.removeEventListener('pointerup', up);
    const tile = tileAt(ev.clientX, ev.clientY);
    ghost.remove();
    document.querySelectorAll('.mon.drop').forEach((m) => m.classList.remove('drop'));
    if (tile) setPhoneScreen(chip.dataset.phone, tile.dataset.computer, Number(tile.dataset.n));
  };
  document.addEventListener('pointermove', move);
  document.addEventListener('pointerup', up);
}

// ---- pairing, first run, screen number -----------------------------------------------------------

async function startPairing() {
  pair = {step: 'starting'};
  qr = null;
  render();
  try {
    await invoke('parear_iniciar');
  } catch (e) {
    pair = {step: 'failed', reason: String(e && e.message || e)};
    render();
  }
}

async function onPairStep(step) {
  pair = step || {step: 'idle'};
  if (pair.step === 'searching') {
    qrError = null;
    try {
      qr = await invoke('codigo_qr', {porta: pair.port});
    } catch (e) {
      qr = null;
      qrError = String(e && e.message || e);
    }
  }
  render();
  if (pair.step === 'done') refresh(true);
}

function renderPair() {
  const s = pair.step;
  const early = s === 'idle' || s === 'starting' || s === 'searching';
  let left;
  if (early && qr) left = `<div class="qr">${sanitizeSvg(qr)}</div><div class="small muted center" style="max-width:212px">${th('qr_hint')}</div>`;
  else if (qrError === 'sem_rede') left = `<div class="symbol-tile">${symbol(120, true)}</div><div class="small muted center" style="max-width:212px">${th('qr_no_network')}</div>`;
  else left = `<div class="symbol-tile">${symbol(120, true)}</div>`;
  let right;
  if (s === 'found') {
    const code = String(pair.code || '');
    right = `<div class="strong">${th('pair_compare')}</div><div class="code selectable">${esc(code.slice(0, 3))} ${esc(code.slice(3))}</div><div class="small muted">${th('pair_compare_sub')}</div>
<div class="card row">${icon('screen')}<div class="col grow"><div class="strong">${th('pair_wants', {d: pair.name})}</div><div class="small muted">${th('pair_same_code')}</div></div><button class="btn sm" data-act="pairNo">${th('no')}</button><button class="btn sm primary" data-act="pairYes">${th('yes_connect')}</button></div>`;
  } else if (s === 'waiting') {
    right = `<div class="row"><span class="spinner"></span><span class="strong">${th('pair_waiting', {d: pair.name})}</span></div><div class="small muted">${th('pair_waiting_sub')}</div>`;
  } else if (s === 'done') {
    right = `<div class="row"><span class="step done">${icon('check', 14, 2.4)}</span><span class="strong big">${th('pair_done', {d: pair.name})}</span></div><div class="muted">${th('pair_done_sub')}</div><div class="row"><button class="btn primary" data-act="pairArrange">${th('arrange')}</button><button class="btn ghost" data-act="pairClose">${th('close')}</button></div>`;
  } else if (s === 'failed') {
    const reason = String(pair.reason || '');
    const timeout = reason.includes('a tempo') || reason.includes('timed out');
    right = `<div class="alert"><div class="row">${icon('warn')}<span class="strong">${th('pair_failed')}</span></div><div>${th(timeout ? 'pair_timeout' : 'pair_failed_generic')}</div></div><div class="row"><button class="btn primary" data-act="pairAgain">${th('try_again')}</button><button class="btn ghost" data-act="pairClose">${th('close')}</button></div>`;
  } else {
    right = `<div class="strong">${th('pair_how')}</div><div class="row">${icon('phone')}<span>${th('pair_how_phone')}</span></div><div class="row">${icon('laptop')}<span>${th('pair_how_computer')}</span></div><div class="row"><span class="spinner"></span><span class="small muted">${th('pair_searching')}</span></div>`;
  }
  setApp(`<div class="window"><div class="header" data-drag><h1 class="small-title">${th('add_device')}</h1><p class="muted">${th('pair_lead')}</p></div>
<div class="row pair-body"><div class="col gap8 pair-left">${left}</div><div class="col gap12 grow pair-right">${right}</div></div>
<div class="footer"><span class="small muted grow">${th('pair_network')}</span><button class="btn ghost" data-act="pairClose">${th(s === 'done' || s === 'failed' ? 'close' : 'cancel')}</button></div></div>`);
}

// The QR drawing comes from the native side; only its shapes are kept, never scripts or handlers.
function sanitizeSvg(markup) {
  const doc = new DOMParser().parseFromString(String(markup), 'image/svg+xml');
  const svg = doc.documentElement;
  if (!svg || svg.nodeName !== 'svg') return '';
  const allowed = new Set(['svg', 'path', 'rect', 'g']);
  const walk = (node) => {
    for (const child of [...node.children]) {
      if (!allowed.has(child.nodeName)) { child.remove(); continue; }
      for (const a of [...child.attributes]) if (/^on/i.test(a.name) || /href/i.test(a.name)) child.removeAttribute(a.name);
      walk(child);
    }
  };
  for (const a of [...svg.attributes]) if (/^on/i.test(a.name) || /href/i.test(a.name)) svg.removeAttribute(a.name);
  walk(svg);
  return new XMLSerializer().serializeToString(svg);
}

// The first-run window shows only what this computer really has: its network, read by the
// program, and the start at log-in. Its footer counts the steps granted of those needed: one of one.
function renderWelcome() {
  const net = INFO.network !== false;
  const network = net
    ? `<span class="step done">${icon('check', 14, 2.4)}</span><div class="col grow"><div class="strong">${th('local_network')}</div><div class="small muted">${th('local_network_sub_pc')}</div></div>`
    : `<span class="step warn">${icon('warn', 14, 2.2)}</span><div class="col grow"><div class="strong">${th('local_network')}</div><div class="small muted">${th('local_network_none')}</div></div>`;
  setApp(`<div class="window"><div class="row header" data-drag>${symbol(44)}<div class="col"><h1 class="small-title">${th('welcome_title_pc')}</h1><div class="muted">${th('welcome_sub_pc')}</div></div></div>
<div class="col gap8"><div class="perm row">${network}</div>
<div class="perm row">${icon('power')}${sw(!!INFO.autostart, 'autostart', '', t('autostart_pc'), t('autostart_sub'))}</div></div>
<span class="grow"></span><div class="footer"><span class="small muted grow">${th('n_of_m', {n: 1, m: 1})}</span><button class="btn primary" data-act="welcomeDone">${th('done')}</button></div></div>`);
}

function renderIdentify() {
  app.innerHTML = `<div class="identify"><div class="num">${esc(L.identifyNumber(FRAGMENT))}</div></div>`;
}

// ---- actions -----------------------------------------------------------------------------------

const ACTIONS = {
  section: (el) => goSection(el.dataset.v),
  open: (el) => invoke('abrir', {janela: el.dataset.v, secao: el.dataset.s || null}),
  pause: () => setSetting({paused: true}),
  resume: () => setSetting({paused: false}),
  toggle: (el) => { const k = el.dataset.v; return setSetting({[k]: k === 'translate_shortcuts' ? S.settings[k] === false : !S.settings[k]}); },
  soundToggle: async (el) => { const k = el.dataset.v; await saveSound({[k]: !SOUND[k]}); render(); },
  send: () => startSend(),
  sendTo: (el) => sendFile(el.dataset.v),
  folder: (el) => invoke('abrir_pasta', {caminho: el.dataset.v || null}),
  quit: () => invoke('sair'),
  takeBack: () => invoke('devolver'),
  phoneShow: async (el) => {
    try { await invoke('celular_pedir', {id: el.dataset.v}); toast(t('phone_asked')); } catch { toast(t('phone_ask_failed')); }
  },
  phoneStop: async (el) => { await invoke('celular_fechar', {id: el.dataset.v}); await refresh(); },
  autostart: async () => {
    try { INFO.autostart = await invoke('abrir_ao_ligar', {ligado: !INFO.autostart}); } catch { toast(t('autostart_failed')); }
    render();
  },
  forget: async (el) => {
    const p = peerById(el.dataset.v);
    if (!p) return;
    if (!(await ask(t('forget_confirm', {d: p.name}), t('forget')))) return;
    await invoke('esquecer', {dispositivo: p.id});
    await refresh();
  },
  mode: (el) => { draft.mode = el.dataset.v; render(); },
  corners: () => { draft.corners = !draft.corners; render(); },
  select: (el) => { selected = el.dataset.v; render(); },
  undo: () => { resetDraft(); render(); },
  apply: async () => {
    if (!isDirty()) return;
    const next = L.rebaseDraft(draft, draftBase, L.arrangementOf(S.settings));
    const ok = await setSetting({placement: next.placement, mode: next.mode, corners: next.corners});
    resetDraft();
    if (ok) toast(t('applied'));
    render();
  },
  identify: () => {
    const numbers = L.monitorNumbers(S.monitors, S.monitor_numbers);
    return invoke('identificar', {telas: (S.monitors || []).map((m, i) => ({x: m.x, y: m.y, w: m.w, h: m.h, n: numbers[i]}))});
  },
  test: () => {
    clearTimeout(testing);
    testing = setTimeout(() => { testing = null; render(); toast(t('test_timeout')); }, 30000);
    render();
  },
  pairYes: () => invoke('parear_responder', {sim: true}),
  pairNo: () => invoke('parear_responder', {sim: false}),
  pairClose: async () => { await invoke('parear_cancelar'); pair = {step: 'idle'}; windowOps.hide().catch(() => {}); },
  pairAgain: () => startPairing(),
  pairArrange: async () => { await invoke('abrir', {janela: 'main', secao: 'telas'}); windowOps.hide().catch(() => {}); },
  link: (el) => invoke('abrir_link', {url: el.dataset.v}),
  updateAuto: async () => {
    try { INFO.update_auto = await invoke('atualizacao_automatica', {ligado: INFO.update_auto === false}); } catch { toast(t('save_failed')); }
    render();
  },
  updateCheck: () => { invoke('atualizacao_procurar').catch(() => {}); toast(t('upd_checking')); setTimeout(() => refresh(true), 4000); },
  updateInstall: async () => { try { await invoke('atualizacao_instalar'); } catch { toast(t('upd_failed')); } await refresh(); },
  updateMove: async () => { try { await invoke('mover_para_aplicativos'); } catch { toast(t('upd_move_failed')); } },
  helpLog: () => { help.log = !help.log; render(); },
  helpSend: () => sendHelp(),
  helpConfirm: () => confirmHelp(),
  helpEdit: () => { Object.assign(help, {review: null, error: null}); render(); },
  helpCancel: () => {
    Object.assign(help, {message: '', log: false, done: null, error: null, review: null});
    goSection(helpBack === 'ajuda' ? 'telas' : helpBack);
  },
  helpAgain: () => { Object.assign(help, {message: '', log: false, done: null, error: null, review: null}); render(); },
  welcomeDone: async () => {
    await setSetting({welcomed: true});
    await invoke('abrir', {janela: (S.peers || []).length ? 'main' : 'parear', secao: null});
    windowOps.hide().catch(() => {});
  },
};

function goSection(name) {
  if (!name) return;
  if (name === 'ajuda' && section !== 'ajuda') helpBack = section;
  section = name;
  chooser = false;
  if (name === 'telas') resetDraft();
  render();
}

async function saveSound(patch) {
  SOUND = {...SOUND, ...patch};
  try {
    await invoke('som_ajustar', {ligado: !!SOUND.ligado, silenciar: !!SOUND.silenciar, volume: Number(SOUND.volume ?? 1)});
  } catch (e) {
    invoke('registrar', {texto: 'som não salvo: ' + String(e && e.message || e)}).catch(() => {});
    toast(t('save_failed'));
  }
}

// ---- input ---------------------------------------------------------------------------------------

const INTERACTIVE = 'button, a, input, select, textarea, label, [data-act], .group, .mon, [role=switch], [role=radio]';

document.addEventListener('click', (e) => {
  if (suppressClick) return;
  const el = e.target.closest('[data-act]');
  if (!el || el.disabled || el.hasAttribute('disabled')) return;
  const action = ACTIONS[el.dataset.act];
  if (action) action(el);
});

document.addEventListener('mousedown', (e) => {
  if (e.button !== 0 || e.detail !== 1) return;
  if (!e.target.closest('[data-drag], .drag-strip') || e.target.closest(INTERACTIVE)) return;
  e.preventDefault();
  windowOps.startDragging().catch(() => {});
});

document.addEventListener('dblclick', (e) => {
  if (VIEW !== 'main') return;
  if (!e.target.closest('[data-drag], .drag-strip') || e.target.closest(INTERACTIVE)) return;
  windowOps.toggleMaximize().catch(() => {});
});

// A press holds back the drawings of refreshes until it is released (its click comes after).
document.addEventListener('pointerdown', (e) => { if (e.button === 0) pointerHeld = true; }, true);
for (const name of ['pointerup', 'pointercancel']) {
  window.addEventListener(name, () => {
    if (!pointerHeld) return;
    pointerHeld = false;
    // After the click that ends the press has been handled.
    setTimeout(drawHeld, 0);
  });
}
window.addEventListener('blur', () => { pointerHeld = false; });
// A release the page never saw (outside the window) ends the press at the next movement.
document.addEventListener('pointermove', (e) => {
  if (!pointerHeld || e.buttons !== 0) return;
  pointerHeld = false;
  setTimeout(drawHeld, 0);
});
document.addEventListener('focusout', () => setTimeout(drawHeld, 0));

document.addEventListener('pointerdown', (e) => {
  const chip = e.target.closest('.phone-chip');
  if (chip && e.button === 0) startPhoneDrag(e, chip);
  if (e.target.id === 'sound-volume') volumeDragging = true;
});
document.addEventListener('pointerup', () => {
  if (!volumeDragging) return;
  volumeDragging = false;
  scheduleRefresh(200);
});

document.addEventListener('input', (e) => {
  const el = e.target;
  if (el.id === 'help-email') help.email = el.value;
  else if (el.id === 'help-message') help.message = el.value;
  else if (el.id === 'sound-volume') {
    const pct = Number(el.value);
    el.style.setProperty('--pct', pct + '%');
    const n = document.getElementById('sound-volume-n');
    if (n) n.textContent = pct + '%';
    SOUND.volume = pct / 100;
    clearTimeout(volumeTimer);
    volumeTimer = setTimeout(async () => { await saveSound({}); volumeTimer = null; }, 60);
  }
});

document.addEventListener('change', (e) => {
  const el = e.target;
  if (el.id === 'language') setSetting({language: el.value || null});
  else if (el.id === 'help-kind') { help.kind = el.value; render(); document.getElementById('help-kind')?.focus(); }
  else if (el.classList.contains('phone-screen')) {
    if (!el.value) setPhoneScreen(el.dataset.phone, '', null);
    else { const [computer, n] = el.value.split('|'); setPhoneScreen(el.dataset.phone, computer, Number(n)); }
  }
});

document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape' && VIEW === 'painel') windowOps.hide().catch(() => {});
  if ((e.key === 'Enter' || e.key === ' ') && e.target.matches('[role=switch][data-act], [role=radio][data-act], [role=checkbox][data-act]') && e.target.tagName !== 'BUTTON') {
    e.preventDefault();
    e.target.click();
  }
});

window.addEventListener('error', (e) => {
  invoke('registrar', {texto: `erro na interface (${VIEW}): ${e.message} em ${e.filename}:${e.lineno}`}).catch(() => {});
});
window.addEventListener('unhandledrejection', (e) => {
  const r = e.reason;
  invoke('registrar', {texto: `erro na interface (${VIEW}): ${r && r.message ? r.message : String(r)}`}).catch(() => {});
});

// ---- start ---------------------------------------------------------------------------------------

async function boot() {
  if (VIEW === 'identificar') { renderIdentify(); return; }
  listen('tovra', (ev) => {
    if (!ev) return;
    if (ev.kind === 'controlAway' && testing) {
      clearTimeout(testing);
      testing = null;
      toast(t('test_ok', {d: ev.to}));
    }
    if (ev.kind === 'fileReceived' && VIEW === 'painel') toast(t('file_arrived', {d: ev.from}));
    if (ev.kind !== 'log') scheduleRefresh();
  });
  listen('secao', (name) => {
    if (VIEW !== 'main' || !name) return;
    goSection(name);
  });
  // "abriu" reaches every window with the label of the one shown: only the pairing window shown
  // itself starts a new run, never a hidden one when another window opens.
  listen('abriu', (shown) => {
    chooser = false;
    // Each opening of the panel sizes it again, once it has drawn the state read now: what it drew
    // while hidden may be old.
    if (VIEW === 'painel' && shown === 'painel') {
      lastPanelHeight = 0;
      panelStale = true;
      // Drawn anew at the width it is shown at: a layout made while hidden may keep the heights of
      // another width.
      shownMarkup = null;
      refresh().finally(() => { panelStale = false; requestAnimationFrame(fitPanel); });
    } else {
      refresh(true);
    }
    if (VIEW === 'parear' && shown === 'parear' && ['idle', 'done', 'failed'].includes(pair.step)) startPairing();
  });
  if (VIEW === 'parear') listen('pareamento', onPairStep);
  await refresh();
  if (VIEW === 'parear') startPairing();
  let panelWidth = window.innerWidth;
  window.addEventListener('resize', () => {
    if (VIEW === 'main' && section === 'telas') layoutStage();
    // The panel's height depends on its width: a new width draws it anew and sizes it again.
    if (VIEW === 'painel' && window.innerWidth !== panelWidth && S) {
      panelWidth = window.innerWidth;
      shownMarkup = null;
      render();
    }
  });
  setInterval(() => refresh(true), VIEW === 'boas-vindas' ? 1500 : 4000);
}

boot();
