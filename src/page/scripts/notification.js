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

  // Constructible and callable alike. Under `new` the engine hands back the new, empty
  // object; a plain call returns nothing.
  function Notification(title, options) {
    var opts = options || {};
    // Written into the caller's own object; strict mode makes a frozen object throw here.
    opts.title = title;
    Object.freeze(opts);
    // Not awaited: a refusal shows only as an unhandled rejection in the page.
    send('notify', { options: opts });
  }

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
