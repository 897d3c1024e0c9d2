// The page-side end of the test transport, injected before the page's scripts: `invoke` and
// `listen` over a loopback WebSocket to page_server, which serves the real command dispatcher. The
// test fills in CONFIG ({port, token, window}). Every call is also kept in __vantiroCalls.
(() => {
  const cfg = __CONFIG__;
  const ws = new WebSocket(`ws://127.0.0.1:${cfg.port}/ws?token=${cfg.token}&window=${encodeURIComponent(cfg.window)}`);
  ws.binaryType = 'arraybuffer';
  const opened = new Promise((resolve) => ws.addEventListener('open', resolve));
  const waiting = new Map();
  const handlers = new Map();
  let channel = null;
  let next = 1;
  globalThis.__vantiroCalls = [];
  ws.addEventListener('message', (e) => {
    if (typeof e.data !== 'string') {
      if (channel) channel(new Uint8Array(e.data));
      return;
    }
    const m = JSON.parse(e.data);
    if (m.event !== undefined) {
      for (const h of handlers.get(m.event) || []) h(m.payload);
      return;
    }
    const w = waiting.get(m.id);
    if (!w) return;
    waiting.delete(m.id);
    if ('err' in m) w.reject(new Error(m.err));
    else w.resolve(m.ok);
  });
  // Lets a test hand the page an event as the native side would.
  globalThis.__vantiroEmit = (name, payload) => { for (const h of handlers.get(name) || []) h(payload); };
  globalThis.vantiroTransport = {
    async invoke(cmd, args = {}) {
      globalThis.__vantiroCalls.push({cmd, args: JSON.parse(JSON.stringify(args ?? {}))});
      await opened;
      const id = next++;
      ws.send(JSON.stringify({id, cmd, args}));
      return new Promise((resolve, reject) => waiting.set(id, {resolve, reject}));
    },
    listen(name, handler) {
      if (!handlers.has(name)) handlers.set(name, []);
      handlers.get(name).push(handler);
      return () => {};
    },
    openChannel(onMessage) {
      channel = onMessage;
      return 'canal-de-teste';
    },
  };
})();
