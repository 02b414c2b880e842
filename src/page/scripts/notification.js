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
  var EventType = window.Event;
  var addListener = EventTargetBase.prototype.addEventListener;
  var dispatch = EventTargetBase.prototype.dispatchEvent;
  var apply = Reflect.apply;
  var construct = Reflect.construct;
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;
  var toText = String;

  // What each instance was posted with, kept out of the page's reach.
  var posted = new WeakMap();

  // The instances whose notification may still be clicked or closed, by the number they carry
  // to the native side. A plain record without a prototype: nothing the page changes reaches
  // it. The oldest numbers are let go past the native side's own limit, which keeps no more.
  var live = Object.create(null);
  var LIVE_LIMIT = 256;
  var lastNumber = 0;

  // Each event also runs the instance's on<type> property, as a notification's handler
  // properties do.
  function runHandler(event) {
    var handler = this['on' + event.type];
    if (typeof handler === 'function') {
      apply(handler, this, [event]);
    }
  }

  // Constructible and callable alike. Under `new` the result is an event target that offers
  // what pages written for browsers call on a notification; a plain call posts the same way
  // and returns nothing.
  function Notification(title, options) {
    var opts = options || {};
    // Written into the caller's own object; strict mode makes a frozen object throw here.
    opts.title = title;
    freeze(opts);
    // A notification with the tag of one still shown takes its place.
    var tag = opts.tag === undefined || opts.tag === null ? '' : toText(opts.tag);
    if (!new.target) {
      // Not awaited: a refusal shows only as an unhandled rejection in the page.
      send('notify', { options: opts, tag: tag });
      return undefined;
    }
    var self = construct(EventTargetBase, [], new.target);
    posted.set(self, opts);
    // Handlers may be set as on any notification; a click and the notification's end are
    // told to them and to the listeners.
    self.onclick = null;
    self.onclose = null;
    self.onerror = null;
    self.onshow = null;
    apply(addListener, self, ['click', runHandler]);
    apply(addListener, self, ['close', runHandler]);
    var number = ++lastNumber;
    live[number] = self;
    delete live[number - LIVE_LIMIT];
    send('notify', { options: opts, tag: tag, instance: number });
    return self;
  }

  // The native side tells an instance of its notification's click or end through this; a page
  // cannot replace it, and calling it itself only fires events on its own instances.
  defineProperty(window, '__orvel_notification_event', {
    value: function (number, type) {
      var target = live[number];
      if (target === undefined || (type !== 'click' && type !== 'close')) {
        return;
      }
      if (type === 'close') {
        delete live[number];
      }
      apply(dispatch, target, [new EventType(type)]);
    },
    writable: false, enumerable: false, configurable: false
  });

  // Finds the number of an instance still live, to name it to the native side.
  function numberOf(instance) {
    for (var n = lastNumber; n > 0 && n > lastNumber - LIVE_LIMIT; n--) {
      if (live[n] === instance) {
        return n;
      }
    }
    return 0;
  }

  Notification.prototype = Object.create(EventTargetBase.prototype, {
    constructor: { value: Notification, writable: true, enumerable: false, configurable: true }
  });

  // Withdraws the notification; its close event comes once the desktop reports it gone.
  defineProperty(Notification.prototype, 'close', {
    value: function close() {
      var number = numberOf(this);
      if (number !== 0) {
        // Not awaited, as notify is not.
        send('cancel', { instance: number });
      }
    },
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

  // The older form takes a callback, still called by pages written for it; it hears the
  // answer once, and the promise is returned all the same.
  Notification.requestPermission = function (callback) {
    var answered = send('request_permission').then(function (answer) {
      permission =
        answer === 'prompt' || answer === 'prompt-with-rationale' ? 'default' : answer;
      return answer;
    });
    if (typeof callback === 'function') {
      answered.then(function (answer) {
        apply(callback, undefined, [answer]);
      });
    }
    return answered;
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
