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
  function post(cmd, body, batch) {
    var headers = { 'Content-Type': 'application/json' };
    if (batch) headers['X-Lt-Batch'] = '1';
    return fetch('ipc://localhost/' + encodeURIComponent(cmd), {
      method: 'POST',
      headers: headers,
      body: body,
    }).then(function (response) {
      return response.text().then(function (text) {
        var value = text ? JSON.parse(text) : null;
        if (response.ok) return value;
        throw value;
      });
    });
  }
  // Calls made in the same turn of the page's script (as "Update all" asks for one install per
  // product) go over together at the end of the turn, in order: each run of calls of one
  // command as one request, marked as a batch when it holds more than one, whose body is the
  // array of their arguments and whose answer is an array of [ok, answer] in the same order.
  // Each call keeps its own answer or error; the page and the launcher handle one request
  // instead of one per call, and the launcher saves the burst's jobs in one write.
  var later = null; // the calls of this turn
  function send(cmd, calls) {
    var batch = calls.length > 1;
    var bodies = calls.map(function (c) { return c.body; });
    var body = batch ? '[' + bodies.join(',') + ']' : bodies[0];
    var sent;
    try {
      sent = post(cmd, body, batch);
    } catch (error) {
      sent = Promise.reject(error); // a name that can't be sent: the calls after it still go
    }
    if (!batch) {
      sent.then(calls[0].resolve, calls[0].reject);
      return;
    }
    sent.then(
      function (answers) {
        calls.forEach(function (c, i) {
          var a = Array.isArray(answers) ? answers[i] : undefined;
          if (!Array.isArray(a)) c.reject('the command ended without an answer');
          else if (a[0] === true) c.resolve(a[1]);
          else c.reject(a[1]);
        });
      },
      function (error) {
        calls.forEach(function (c) { c.reject(error); });
      });
  }
  // The launcher takes at most this many calls in one request: a longer run goes as several.
  var MAX_BATCH = 1024;
  function endTurn() {
    var calls = later;
    later = null;
    for (var i = 0; i < calls.length; ) {
      var j = i + 1;
      while (j < calls.length && j - i < MAX_BATCH && calls[j].cmd === calls[i].cmd) j++;
      send(calls[i].cmd, calls.slice(i, j));
      i = j;
    }
  }
  function invoke(cmd, args) {
    var body = JSON.stringify(args === undefined ? {} : args);
    if (body === undefined) body = '{}';
    if (later === null) {
      later = [];
      queueMicrotask(endTurn);
    }
    return new Promise(function (resolve, reject) {
      later.push({ cmd: cmd, body: body, resolve: resolve, reject: reject });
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
