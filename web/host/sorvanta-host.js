// The program's object on the page: window.__SORVANTA__. Its presence tells the page that
// it runs inside the program. Both hosts serve this one file and fill in the configuration
// below: "window" (the desktop program: our custom schemes) or "bridge" (the loopback
// HTTP host: same-origin routes and one WebSocket of events).
(function (config) {
  'use strict';
  if (window.__SORVANTA__) return;

  var DROP_EVENT = 'svt://drag-drop';
  var ipcBase = config.transport === 'window' ? config.ipc : '/ipc/';
  var shellBase = config.transport === 'window' ? config.shell : '/shell/';
  var assetBase = config.transport === 'window' ? config.asset : location.origin + '/asset/';

  // A large answer (a whole library list) is taken whole and then decoded: reading it
  // as text while it arrives costs the browser about twice as long. Both ways decode
  // UTF-8 the same way.
  var LARGE_ANSWER = 1024 * 1024;
  function answerText(res) {
    var length = Number(res.headers.get('Content-Length'));
    if (length >= LARGE_ANSWER && typeof Blob === 'function' && typeof Blob.prototype.text === 'function') {
      return res.blob().then(function (blob) {
        return blob.text();
      });
    }
    return res.text();
  }

  // A call answers 200 with the JSON value, or 400 with the error text as one JSON string.
  function post(url, args) {
    var body = JSON.stringify(args === undefined ? {} : args);
    return fetch(url, { method: 'POST', body: body, headers: { 'Content-Type': 'application/json' } }).then(
      function (res) {
        return answerText(res).then(function (text) {
          var value;
          try {
            value = JSON.parse(text);
          } catch (e) {
            value = text;
          }
          if (res.ok) return value;
          throw typeof value === 'string' ? value : String(text);
        });
      },
      function (err) {
        throw String(err && err.message ? err.message : err);
      }
    );
  }

  var listeners = new Map(); // id -> { event, handler }
  var nextId = 1;

  function dispatch(event, payload) {
    listeners.forEach(function (l) {
      if (l.event !== event) return;
      try {
        l.handler(payload);
      } catch (e) {
        console.error(e);
      }
    });
  }

  // The bridge's event socket, opened with the first subscription; a subscription is in
  // place once the socket is open, so an event sent after listen() resolves is not lost.
  var socket = null;
  var socketReady = null;
  function ensureSocket() {
    if (config.transport === 'window') return Promise.resolve();
    if (socketReady) return socketReady;
    socketReady = new Promise(function (resolve, reject) {
      var url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/events';
      socket = new WebSocket(url);
      socket.onopen = function () {
        resolve();
      };
      socket.onerror = function () {
        reject('event connection failed');
      };
      socket.onmessage = function (m) {
        var msg;
        try {
          msg = JSON.parse(m.data);
        } catch (e) {
          return;
        }
        if (msg && typeof msg.event === 'string') dispatch(msg.event, msg.payload);
      };
      socket.onclose = function () {
        socket = null;
        socketReady = null;
        if (listeners.size > 0) setTimeout(ensureSocket, 500);
      };
    });
    socketReady.catch(function () {
      socketReady = null;
    });
    return socketReady;
  }

  if (config.transport === 'window') {
    // The desktop host calls this with the event's name and its payload as JSON text.
    Object.defineProperty(window, '__SORVANTA_DISPATCH__', {
      value: function (event, payloadJson) {
        var payload;
        try {
          payload = JSON.parse(payloadJson);
        } catch (e) {
          return;
        }
        dispatch(event, payload);
      },
      writable: false,
      configurable: false,
      enumerable: false
    });
  }

  function listen(event, handler) {
    if (typeof event !== 'string' || typeof handler !== 'function') {
      return Promise.reject('listen needs an event name and a handler');
    }
    var id = nextId++;
    listeners.set(id, { event: event, handler: handler });
    return ensureSocket().then(
      function () {
        return id;
      },
      function (err) {
        listeners.delete(id);
        throw err;
      }
    );
  }

  function shell(fn, args) {
    return post(shellBase + fn, args);
  }

  var host = {
    invoke: function (cmd, args) {
      return post(ipcBase + encodeURIComponent(String(cmd)), args);
    },
    listen: listen,
    unlisten: function (id) {
      listeners.delete(id);
    },
    convertFileSrc: function (path) {
      return assetBase + encodeURIComponent(String(path));
    },
    dialog: Object.freeze({
      open: function (options) {
        return shell('dialog_open', options || {});
      },
      save: function (options) {
        return shell('dialog_save', options || {});
      },
      message: function (text, options) {
        var o = options || {};
        return shell('dialog_message', { text: String(text), title: o.title, kind: o.kind }).then(function () {});
      }
    }),
    onDrop: function (handler) {
      if (typeof handler !== 'function') return Promise.reject('onDrop needs a handler');
      return listen(DROP_EVENT, function (payload) {
        handler(payload && Array.isArray(payload.paths) ? payload.paths : []);
      });
    },
    credentials: Object.freeze({
      get: function (entry) {
        return shell('credentials_get', { entry: String(entry) });
      },
      set: function (entry, value) {
        return shell('credentials_set', { entry: String(entry), value: String(value) }).then(function () {});
      },
      delete: function (entry) {
        return shell('credentials_delete', { entry: String(entry) }).then(function () {});
      }
    }),
    openExternal: function (url) {
      return shell('open_external', { url: String(url) }).then(function () {});
    }
  };

  Object.defineProperty(window, '__SORVANTA__', {
    value: Object.freeze(host),
    writable: false,
    configurable: false,
    enumerable: false
  });
})(__SVT_HOST_CONFIG__);
