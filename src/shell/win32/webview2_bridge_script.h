#pragma once

namespace nivro::shell {

// window.__NIVRO__ with invoke(cmd, args), win(op, args), on(name, handler) and platform
// ("windows"), over the web view's own message channel; the last event of each name is
// kept for a handler that comes later. The runtime runs document-created scripts in frames
// too: only the top document of the page's origin gets the bridge.
inline constexpr const wchar_t* webview2_bridge_script =
    LR"js((() => {
  if (window.top !== window || !String(location.href).startsWith('nivro://app/') ||
      Object.prototype.hasOwnProperty.call(window, '__NIVRO__')) return;
  const channel = window.chrome && window.chrome.webview;
  if (!channel) return;
  const pending = new Map();
  let next = 1;
  const handlers = new Map();
  const last = new Map();
  const deliver = (fn, data) => { try { fn(data); } catch (_) { /* the page's own fault */ } };
  channel.addEventListener('message', (e) => {
    const m = e.data;
    if (m && typeof m === 'object' && typeof m.event === 'string') {
      last.set(m.event, m.data);
      (handlers.get(m.event) || []).forEach((fn) => deliver(fn, m.data));
      return;
    }
    const p = m && typeof m === 'object' ? pending.get(m.id) : undefined;
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(new Error(String(m.error)));
  });
  const send = (message) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    channel.postMessage(JSON.stringify(Object.assign({ id }, message)));
  });
  Object.defineProperty(window, '__NIVRO__', {
    value: Object.freeze({
      invoke: (cmd, args) => send({ cmd, args: args === undefined ? {} : args }),
      win: (op, args) => send(args === undefined ? { op } : { op, args }),
      on: (name, fn) => {
        if (typeof fn !== 'function') return;
        if (!handlers.has(name)) handlers.set(name, []);
        handlers.get(name).push(fn);
        if (last.has(name)) deliver(fn, last.get(name));
      },
      platform: 'windows',
    }),
    writable: false, enumerable: false, configurable: false,
  });
})();)js";

}  // namespace nivro::shell
