(function () {
  // The web view's own permission for notifications from service-worker registrations stays
  // denied, so their showNotification goes through window.Notification instead, looked up at
  // call time so that the order of the page scripts does not matter.
  if (location.origin !== '@APP_ORIGIN@' || !window.ServiceWorkerRegistration) {
    return;
  }
  window.ServiceWorkerRegistration.prototype.showNotification = function (title, options) {
    new window.Notification(title, options);
    return Promise.resolve();
  };
})();
