// The pages' only way to the native side: commands with `invoke`, page events with `listen`, and
// byte channels for the phone's video.
//
// In the program's web view, commands go to the script message handler "vantiro"
// (`webkit.messageHandlers.vantiro.postMessage({cmd, args})` answers with a promise), and the native
// side delivers each page event as a DOM event "vantiro-event" on window whose detail is
// {name, payload}. Shell operations (hide, window dragging, maximise, the message dialog) are
// commands named "plugin:…". A byte channel is a name the page makes; the native side streams its
// messages as the body of "canal/<name>" (each message a 4-byte big-endian length, then the bytes).
// Tests replace all of this by setting `globalThis.vantiroTransport` before the page's scripts run.

const transport = () => globalThis.vantiroTransport;

export function invoke(cmd, args = {}) {
  const t = transport();
  if (t) return t.invoke(cmd, args);
  const handler = globalThis.webkit && globalThis.webkit.messageHandlers && globalThis.webkit.messageHandlers.vantiro;
  if (!handler) return Promise.reject(new Error('sem ligação com o Vantiro'));
  return handler.postMessage({cmd, args});
}

const listeners = new Map();
let hooked = false;

export function listen(name, handler) {
  const t = transport();
  if (t && t.listen) return t.listen(name, handler);
  if (!listeners.has(name)) listeners.set(name, []);
  listeners.get(name).push(handler);
  if (!hooked) {
    hooked = true;
    window.addEventListener('vantiro-event', (e) => {
      const d = e.detail || {};
      for (const h of listeners.get(d.name) || []) h(d.payload);
    });
  }
  return () => {};
}

// A byte channel: returns the value passed as the command's argument; `onMessage` gets each message
// as a Uint8Array.
export function openChannel(onMessage) {
  const t = transport();
  if (t && t.openChannel) return t.openChannel(onMessage);
  const name = Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, '0')).join('');
  streamChannel(name, onMessage);
  return name;
}

async function streamChannel(name, onMessage) {
  let response;
  try {
    response = await fetch('canal/' + name);
  } catch {
    return;
  }
  if (!response.ok || !response.body) return;
  const reader = response.body.getReader();
  let buffer = new Uint8Array(0);
  for (;;) {
    const {done, value} = await reader.read();
    if (done) return;
    const joined = new Uint8Array(buffer.length + value.length);
    joined.set(buffer);
    joined.set(value, buffer.length);
    buffer = joined;
    while (buffer.length >= 4) {
      const n = ((buffer[0] << 24) | (buffer[1] << 16) | (buffer[2] << 8) | buffer[3]) >>> 0;
      if (buffer.length < 4 + n) break;
      onMessage(buffer.slice(4, 4 + n));
      buffer = buffer.slice(4 + n);
    }
  }
}

export const windowOps = {
  hide: () => invoke('plugin:window|hide'),
  startDragging: () => invoke('plugin:window|start_dragging'),
  toggleMaximize: () => invoke('plugin:window|toggle_maximize'),
  message: (text, ok, cancel) => invoke('plugin:dialog|message', {title: 'Vantiro', kind: 'warning', message: text, ok, cancel}),
};
