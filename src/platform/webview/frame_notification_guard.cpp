#include "platform/webview/frame_notification_guard.h"

namespace orvel {

// The view refers to a string literal, so it stays valid for the whole run.
std::string_view frame_notification_guard_script() {
  // Redefining an existing property keeps any attribute left out, so `lock` states configurable
  // false and its callers writable false; otherwise the page could put the old value back. The
  // query wrapper still calls the engine's own query, so other permission names and rejections
  // pass through unchanged, and only a notifications status gets an own `state` that shadows the
  // inherited one.
  return R"js((function () {
  'use strict';
  if (window === window.top || typeof window.Notification !== 'function') return;
  var lock = function (target, name, descriptor) {
    descriptor.configurable = false;
    Object.defineProperty(target, name, descriptor);
  };
  var denied = 'denied';
  function Notification() {
    throw new TypeError('Notifications are not allowed in a frame');
  }
  lock(Notification, 'permission', { get: function () { return denied; }, enumerable: true });
  lock(Notification, 'requestPermission', {
    value: function (callback) {
      if (typeof callback === 'function') Promise.resolve(denied).then(callback);
      return Promise.resolve(denied);
    },
    writable: false
  });
  lock(window, 'Notification', { value: Notification, writable: false });
  var permissions = window.Permissions && window.Permissions.prototype;
  if (permissions && typeof permissions.query === 'function') {
    var query = permissions.query;
    lock(permissions, 'query', {
      value: function (descriptor) {
        var answer = query.apply(this, arguments);
        if (!descriptor || descriptor.name !== 'notifications') return answer;
        return answer.then(function (status) {
          Object.defineProperty(status, 'state', { value: denied, enumerable: true });
          return status;
        });
      },
      writable: false
    });
  }
})();
)js";
}

}  // namespace orvel
