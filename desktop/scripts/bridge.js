// The page side of the command bridge: window.__lt.invoke(cmd, args) posts to
// ipc://localhost/<cmd>; listen(event, handler) registers a callback that the native side runs
// through window.__lt.__run(id, event).
(function () {
  if (window.__lt) return;
  var callbacks = new Map();
  var nextId = 1;
  function transformCallback(fn, once) {
    var id = nextId++;
    callbacks.set(id, function (data) {
      if (once) callbacks.delete(id);
      return fn(data);
    });
    return id;
  }
  function invoke(cmd, args) {
    return fetch('ipc://localhost/' + encodeURIComponent(cmd), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args === undefined ? {} : args),
    }).then(function (response) {
      return response.text().then(function (text) {
        var value = text ? JSON.parse(text) : null;
        if (response.ok) return value;
        throw value;
      });
    });
  }
  function listen(event, handler) {
    var h = transformCallback(handler);
    var args = { event: event, target: { kind: 'Any' }, handler: h };
    return invoke('plugin:event|listen', args).then(
      function (eventId) {
        return function () {
          callbacks.delete(h);
          return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
        };
      },
      function (error) {
        callbacks.delete(h);
        throw error;
      });
  }
  function run(id, data) {
    var cb = callbacks.get(id);
    if (cb) cb(data);
  }
  Object.defineProperty(window, '__lt', {
    value: Object.freeze({ invoke: invoke, listen: listen, transformCallback: transformCallback,
                           __run: run }),
    writable: false,
    configurable: false,
  });
})();
