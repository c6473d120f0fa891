// Injected by the shell into the main frame before any page script: the page's channel to the shell.
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.ipc;
  if (!channel || window.__QUILM_IPC__) return;
  const pending = new Map();
  const listeners = [];
  let next = 1;
  const bridge = {
    post(kind, name, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        channel.postMessage(JSON.stringify({ id, kind, name, args: args === undefined ? {} : args }));
      });
    },
    onEvent(handler) {
      listeners.push(handler);
    },
  };
  const answer = (id, ok, text) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (!ok) {
      call.reject(text);
      return;
    }
    try {
      call.resolve(JSON.parse(text));
    } catch (e) {
      call.reject(String(e));
    }
  };
  const event = (name, text) => {
    const payload = JSON.parse(text);
    for (const handler of listeners.slice()) handler(name, payload);
  };
  // One batch from the shell, in order: ['answer', id, ok, text] and ['event', name, payloadText] items; a
  // failing item does not keep the ones after it from the page.
  const deliver = (items) => {
    for (const [kind, ...rest] of items) {
      try {
        if (kind === 'answer') answer(...rest);
        else if (kind === 'event') event(...rest);
      } catch (e) {
        console.error(e);
      }
    }
  };
  Object.defineProperty(window, '__QUILM_IPC__', { value: Object.freeze(bridge) });
  Object.defineProperty(window, '__QUILM_SHELL__', { value: Object.freeze({ deliver }) });
})();
