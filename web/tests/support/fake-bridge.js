// Stands in for the shell's bridge in browser tests. Every command is handed to
// the test process (window.__lorvane_fake), which answers {value} or {error}.
(() => {
  const handlers = new Map();
  window.__LORVANE__ = {
    invoke(cmd, args) {
      return window.__lorvane_fake(cmd, args === undefined ? null : args).then((reply) => {
        if (reply && Object.prototype.hasOwnProperty.call(reply, 'error')) throw reply.error;
        return reply ? reply.value : null;
      });
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return Promise.resolve(() => handlers.get(event).delete(handler));
    },
  };
  window.__lorvane_emit = (event, payload) => {
    for (const h of handlers.get(event) ?? []) h({ event, payload });
  };
})();
