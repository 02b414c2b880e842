(function () {
  // Makes the application's shell fit the window: banners above it keep their size, the
  // shell takes the rest but never less than 20rem, and the document does not overscroll.
  if (window.top !== window || location.origin !== '@APP_ORIGIN@') {
    return;
  }
  var style = document.createElement('style');
  style.textContent = [
    'html { overscroll-behavior: none; }',
    'body:has(.shell) { display: flex; flex-direction: column; height: 100dvh; }',
    'body:has(.shell) > div > :not(.shell) { flex: none; }',
    'body:has(.shell) > div > .shell { flex: 1 1 0; min-height: 20rem; height: auto; }'
  ].join('\n');
  document.documentElement.appendChild(style);
})();
