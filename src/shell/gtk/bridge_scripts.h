#pragma once

namespace nivro::shell {

// The isolated world that alone can reach the native message handler.
inline constexpr const char* bridge_world = "nivro-bridge";
inline constexpr const char* bridge_handler = "nivro";

// Page world: window.__NIVRO__ with invoke(cmd, args), win(op, args), on(name, handler)
// and platform ("linux"). Calls
// travel as JSON text in DOM events on the top document to the isolated world and back;
// the native side's events come the same way, and the last one of each name is kept for
// a handler that comes later.
inline constexpr const char* bridge_page_script = R"js((() => {
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, '__NIVRO__')) return;
  const doc = document;
  const pending = new Map();
  let next = 1;
  doc.addEventListener('nivro:reply', (e) => {
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const p = m && pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (!m.ok) { p.reject(new Error(String(m.error))); return; }
    let value;
    try { value = JSON.parse(m.value); } catch (_) { p.reject(new Error('unreadable answer')); return; }
    p.resolve(value);
  });
  const send = (message) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    doc.dispatchEvent(new CustomEvent('nivro:call', { detail: JSON.stringify({ id, text: JSON.stringify(message) }) }));
  });
  const handlers = new Map();
  const last = new Map();
  const deliver = (fn, data) => { try { fn(data); } catch (_) { /* the page's own fault */ } };
  doc.addEventListener('nivro:event', (e) => {
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    if (!m || typeof m.name !== 'string') return;
    last.set(m.name, m.data);
    (handlers.get(m.name) || []).forEach((fn) => deliver(fn, m.data));
  });
  const on = (name, fn) => {
    if (typeof fn !== 'function') return;
    if (!handlers.has(name)) handlers.set(name, []);
    handlers.get(name).push(fn);
    if (last.has(name)) deliver(fn, last.get(name));
  };
  Object.defineProperty(window, '__NIVRO__', {
    value: Object.freeze({
      invoke: (cmd, args) => send({ cmd, args: args === undefined ? {} : args }),
      win: (op, args) => send(args === undefined ? { op } : { op, args }),
      on,
      platform: 'linux',
    }),
    writable: false, enumerable: false, configurable: false,
  });
})();)js";

// Isolated world: forwards each call's text to the handler and the answer back.
inline constexpr const char* bridge_world_script = R"js((() => {
  if (window.top !== window) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nivro;
  if (!handler) return;
  const doc = document;
  const answer = (r) => doc.dispatchEvent(new CustomEvent('nivro:reply', { detail: JSON.stringify(r) }));
  doc.addEventListener('nivro:call', (e) => {
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    if (!m || typeof m.text !== 'string') return;
    handler.postMessage(m.text).then(
      (value) => answer({ id: m.id, ok: true, value }),
      (err) => answer({ id: m.id, ok: false, error: err && err.message !== undefined ? err.message : String(err) }));
  });
})();)js";

}  // namespace nivro::shell
