// Lantern's service worker: it takes over at once and focuses the app when a notification
// it showed is clicked. It caches nothing; the demo is always served fresh.
self.addEventListener('install', () => self.skipWaiting());

self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  event.waitUntil(self.clients.matchAll({ type: 'window' }).then((windows) => {
    if (windows.length > 0) return windows[0].focus();
    return self.clients.openWindow('/');
  }));
});
