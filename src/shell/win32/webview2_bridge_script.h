#pragma once

namespace nivro::shell {

// window.__NIVRO__ with invoke(cmd, args) and win(op), over the web view's own message
// channel. The runtime runs document-created scripts in frames too: only the top
// document of the page's origin gets the bridge.
inline constexpr const wchar_t* webview2_bridge_script =
    LR"js((() => {
  if (window.top !== window || !String(location.href).startsWith('nivro://app/') ||
      Object.prototype.hasOwnProperty.call(window, '__NIVRO__')) return;
  const channel = window.chrome && window.chrome.webview;
  if (!channel) return;
  const pending = new Map();
  let next = 1;
  channel.addEventListener('message', (e) => {
    const m = e.data;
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
      win: (op) => send({ op }),
    }),
    writable: false, enumerable: false, configurable: false,
  });
})();)js";

}  // namespace nivro::shell
