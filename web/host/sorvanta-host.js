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

  // A large answer (a whole library list) is read in steps into one small buffer and
  // decoded as it arrives; when it is a JSON array of objects, each stretch of whole
  // items is parsed as soon as it is in. The page then never holds the answer's whole
  // text, and it reuses the little memory it already has instead of touching tens of
  // megabytes of fresh memory: for a library of 50,000 tracks that is about a third less
  // time than taking the text whole and parsing it after.
  var LARGE_ANSWER = 1024 * 1024;
  var READ_STEP = 256 * 1024;
  var ITEM_BREAK = '},{"';

  // The window gzips a large answer and says so in this header of its own.
  var ENCODING_HEADER = 'X-Svt-Encoding';

  function gzipped(res) {
    return res.headers.get(ENCODING_HEADER) === 'gzip';
  }

  // An inflated body is read by a default reader; a plain one wants a byte reader, which
  // some engines lack (it is then taken whole).
  function canReadInSteps(res) {
    return (
      (gzipped(res) || Number(res.headers.get('Content-Length')) >= LARGE_ANSWER) &&
      res.body !== null &&
      typeof res.body.getReader === 'function' &&
      (gzipped(res) || typeof ReadableStreamBYOBReader === 'function') &&
      typeof TextDecoder === 'function'
    );
  }

  // The end of the last whole item in `text`: the "}" of a "},{"" whose quote opens a
  // name. Such a quote stands outside every string (a quote inside one is escaped, and a
  // closing quote is never followed by a name's first character), so the "}" closes an
  // object; when the outer array's items hold objects it may close an inner one, and a
  // piece cut there does not parse.
  function lastItemEnd(text) {
    var at = text.lastIndexOf(ITEM_BREAK);
    while (at >= 0) {
      var c = text.charCodeAt(at + 4);
      if (!(c === 44 || c === 58 || c === 93 || c === 125 || c <= 32)) return at + 1;
      at = at === 0 ? -1 : text.lastIndexOf(ITEM_BREAK, at - 1);
    }
    return -1;
  }

  // Answers { value }, { text } (a body that is not JSON) or { broken } (a body that
  // stops being JSON after some of its items were taken, so that its whole text is gone).
  // `read()` answers the next piece of the body, as a stream reader's read() does.
  function readInSteps(read) {
    var decoder = new TextDecoder();
    var items = []; // the outer array's items parsed so far, a stretch at a time
    var pending = ''; // the text after them
    // Stretches are cut while each one parses; after the first that does not, the rest
    // is parsed in one go at the end. Only an answer that opens as an array of objects
    // is cut at all.
    var cutting = true;
    var opened = false;
    function take(stretch) {
      for (var i = 0; i < stretch.length; i += 1) items.push(stretch[i]);
    }
    function finish() {
      if (!opened || items.length === 0) {
        try {
          return { value: JSON.parse(pending) };
        } catch (e) {
          return { text: pending };
        }
      }
      try {
        take(JSON.parse('[' + pending));
      } catch (e) {
        return { broken: e };
      }
      return { value: items };
    }
    function step() {
      return read().then(function (piece) {
        if (piece.done) {
          pending += decoder.decode();
          return finish();
        }
        var text = decoder.decode(piece.value, { stream: true });
        if (!opened && cutting) {
          var head = pending + text;
          if (head.length >= 3) {
            opened = head.slice(0, 3) === '[{"';
            cutting = opened;
          }
        }
        // The break is looked for in the new text only; one across the two waits.
        var end = cutting && opened ? lastItemEnd(text) : -1;
        if (end >= 0) {
          try {
            var first = items.length === 0;
            take(JSON.parse((first ? '' : '[') + pending + text.slice(0, end) + ']'));
            pending = text.slice(end + 1);
            return step();
          } catch (e) {
            cutting = false;
          }
        }
        pending += text;
        return step();
      });
    }
    return step();
  }

  function answerOf(res) {
    if (res.ok && gzipped(res)) {
      var inflated = res.body.pipeThrough(new DecompressionStream('gzip'));
      if (canReadInSteps(res)) {
        var pieces = inflated.getReader();
        return readInSteps(function () {
          return pieces.read();
        });
      }
      res = new Response(inflated);
    } else if (res.ok && canReadInSteps(res)) {
      var reader = null;
      try {
        reader = res.body.getReader({ mode: 'byob' });
      } catch (e) {
        reader = null; // a body that is not a byte stream: read as text below
      }
      if (reader) {
        // Each piece is read into the buffer the last one came back in.
        var buffer = new ArrayBuffer(READ_STEP);
        return readInSteps(function () {
          return reader.read(new Uint8Array(buffer, 0, READ_STEP)).then(function (piece) {
            if (!piece.done) buffer = piece.value.buffer;
            return piece;
          });
        });
      }
    }
    return res.text().then(function (text) {
      try {
        return { value: JSON.parse(text) };
      } catch (e) {
        return { text: text };
      }
    });
  }

  // A call answers 200 with the JSON value, or 400 with the error text as one JSON string.
  function post(url, args) {
    var body = JSON.stringify(args === undefined ? {} : args);
    return fetch(url, { method: 'POST', body: body, headers: { 'Content-Type': 'application/json' } }).then(
      function (res) {
        return answerOf(res).then(function (answer) {
          // Items already taken leave no whole text to hand on: such an answer is a failure.
          if (answer.broken) throw 'invalid JSON answer: ' + String(answer.broken.message || answer.broken);
          var value = 'value' in answer ? answer.value : answer.text;
          if (res.ok) return value;
          throw typeof value === 'string' ? value : String(answer.text);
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
  // The bridge closes a socket that falls too far behind; it is opened again, and since
  // events sent meanwhile are lost, RESUMED_EVENT then tells the page to read afresh what
  // it mirrors.
  var RESUMED_EVENT = 'svt://events-resumed';
  var socket = null;
  var socketReady = null;
  var socketWasOpen = false;
  function ensureSocket() {
    if (config.transport === 'window') return Promise.resolve();
    if (socketReady) return socketReady;
    socketReady = new Promise(function (resolve, reject) {
      var url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/events';
      socket = new WebSocket(url);
      socket.onopen = function () {
        resolve();
        if (socketWasOpen) dispatch(RESUMED_EVENT, null);
        socketWasOpen = true;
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
      },
      // True when the store keeps entries after the program ends; false when they end with it.
      lasting: function () {
        return shell('credentials_lasting', {}).then(function (lasts) {
          return lasts === true;
        });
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
