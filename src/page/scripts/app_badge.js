(function () {
  'use strict';
  // The page's unread badge: navigator.setAppBadge and navigator.clearAppBadge, for the
  // application's own pages only. Everything used later is taken now, so a page that
  // replaces globals afterwards cannot redirect a call.
  if (location.origin !== '@APP_ORIGIN@') {
    return;
  }
  var invoke = window.__orvel_invoke;
  var NavigatorType = window.Navigator;
  if (typeof invoke !== 'function' || typeof NavigatorType !== 'function') {
    return;
  }
  var reject = Promise.reject.bind(Promise);
  var then = Promise.prototype.then;
  var isInteger = Number.isInteger;
  var TypeErrorType = TypeError;
  var defineProperty = Object.defineProperty;
  var MAX_COUNT = 9007199254740991;

  function send(args) {
    // Resolves with nothing, as the browsers' own badge does.
    return then.call(invoke('plugin:badge|set_app_badge', args), function () {
      return undefined;
    });
  }

  // No count, or an undefined one, shows the mark without a number; 0 clears. Anything but a
  // whole number from 0 up is refused here, before the native side hears of it.
  function setAppBadge(contents) {
    if (contents === undefined) {
      return send({});
    }
    if (typeof contents !== 'number' || !isInteger(contents) || contents < 0 ||
        contents > MAX_COUNT) {
      return reject(new TypeErrorType(
          "Failed to execute 'setAppBadge' on 'Navigator': the count must be a whole number " +
          'from 0 to ' + MAX_COUNT + '.'));
    }
    return send({ count: contents });
  }

  function clearAppBadge() {
    return send({ count: 0 });
  }

  // Operations of the interface, as the browsers' own are: on the prototype, writable,
  // enumerable and configurable, and counted as taking no required argument.
  [setAppBadge, clearAppBadge].forEach(function (operation) {
    defineProperty(NavigatorType.prototype, operation.name, {
      value: operation,
      writable: true,
      enumerable: true,
      configurable: true
    });
  });
  defineProperty(setAppBadge, 'length', { value: 0 });
})();
