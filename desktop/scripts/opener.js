// Clicks on outward links (target "_blank", or Ctrl/Shift held) go to the system opener
// instead of navigating the view.
(function () {
  var SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = e.composedPath();
    var link = null;
    for (var i = 0; i < path.length; i++) {
      if (path[i] instanceof HTMLAnchorElement && path[i].href) {
        link = path[i];
        break;
      }
    }
    if (!link || !(link.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try {
      url = new URL(link.href);
    } catch (_) {
      return;
    }
    if (SCHEMES.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    window.__lt.invoke('plugin:opener|open_url', { url: link.href }).catch(function () {});
  });
})();
