/*
 * Supplies a script that replaces the media-capture methods on the prototypes, so the frame's
 * existing and later objects inherit the refusal. Names the engine lacks are left undefined, so
 * feature tests still fail there. The promise forms reject, while the callback forms report
 * failure from a timer, after the call has returned.
 */
#include "platform/webview/frame_media_guard.h"

namespace orvel {

std::string_view frame_media_guard_script() {
  // The view points at a literal, so it stays valid for the whole process.
  return R"js((function () {
  'use strict';
  if (window === window.top) return;
  var refusal = function () { return new DOMException('Permission denied', 'NotAllowedError'); };
  var lock = function (target, name, value) {
    if (target && name in target) {
      Object.defineProperty(target, name, { value: value, writable: false, configurable: false });
    }
  };
  var refuse = function () { return Promise.reject(refusal()); };
  if (typeof MediaDevices === 'function') {
    lock(MediaDevices.prototype, 'getUserMedia', refuse);
    lock(MediaDevices.prototype, 'getDisplayMedia', refuse);
  }
  var refuseWithCallback = function (constraints, success, failure) {
    if (typeof failure === 'function') setTimeout(function () { failure(refusal()); }, 0);
  };
  lock(Navigator.prototype, 'getUserMedia', refuseWithCallback);
  lock(Navigator.prototype, 'webkitGetUserMedia', refuseWithCallback);
})();
)js";
}

}  // namespace orvel
