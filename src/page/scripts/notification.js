(function () {
  'use strict';
  // Carries the page's web notifications over the page command channel to the native
  // notification service. The bridge is taken once, so a page cannot redirect it later.
  var invoke = window.__orvel_invoke;
  if (typeof invoke !== 'function') {
    return;
  }
  var permission = 'default';

  function send(command, args) {
    return invoke('plugin:notification|' + command, args);
  }

  var EventTargetBase = window.EventTarget;
  var construct = Reflect.construct;
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;

  // What each instance was posted with, kept out of the page's reach.
  var posted = new WeakMap();

  // Constructible and callable alike. Under `new` the result is an event target that offers
  // what pages written for browsers call on a notification; a plain call posts the same way
  // and returns nothing.
  function Notification(title, options) {
    var opts = options || {};
    // Written into the caller's own object; strict mode makes a frozen object throw here.
    opts.title = title;
    freeze(opts);
    // Not awaited: a refusal shows only as an unhandled rejection in the page.
    send('notify', { options: opts });
    if (!new.target) {
      return undefined;
    }
    var self = construct(EventTargetBase, [], new.target);
    posted.set(self, opts);
    // Handlers may be set as on any notification; no event is ever fired.
    self.onclick = null;
    self.onclose = null;
    self.onerror = null;
    self.onshow = null;
    return self;
  }

  Notification.prototype = Object.create(EventTargetBase.prototype, {
    constructor: { value: Notification, writable: true, enumerable: false, configurable: true }
  });

  // The posted notification stays until the user dismisses it; there is nothing to withdraw.
  defineProperty(Notification.prototype, 'close', {
    value: function close() {},
    writable: true, enumerable: true, configurable: true
  });

  function text(value) {
    return value === undefined || value === null ? '' : String(value);
  }

  var readers = {
    title: function (o) { return text(o.title); },
    body: function (o) { return text(o.body); },
    tag: function (o) { return text(o.tag); },
    icon: function (o) { return text(o.icon); },
    data: function (o) { return o.data === undefined ? null : o.data; }
  };
  Object.keys(readers).forEach(function (name) {
    var read = readers[name];
    // Read-only: a getter and no setter, as on a browser's notification.
    defineProperty(Notification.prototype, name, {
      get: function () {
        var opts = posted.get(this);
        return opts === undefined ? undefined : read(opts);
      },
      enumerable: true, configurable: true
    });
  });

  Object.defineProperty(Notification, 'permission', {
    enumerable: true,
    configurable: false,
    get: function () {
      return permission;
    },
    // A getter alone would let sloppy-mode assignments pass silently; pages are told instead.
    set: function () {
      throw new Error('Readonly property');
    }
  });

  Notification.requestPermission = function () {
    return send('request_permission').then(function (answer) {
      permission =
        answer === 'prompt' || answer === 'prompt-with-rationale' ? 'default' : answer;
      return answer;
    });
  };

  Object.defineProperty(window, 'Notification', {
    value: Notification,
    writable: true,
    enumerable: false,
    configurable: true
  });

  // Nothing waits for this; until it is answered the page sees "default". A refused query
  // leaves it there.
  send('is_permission_granted').then(
    function (granted) {
      if (granted === true) {
        permission = 'granted';
      } else if (granted === false) {
        permission = 'denied';
      } else if (granted === null) {
        permission = 'default';
      }
    },
    function () {}
  );
})();
