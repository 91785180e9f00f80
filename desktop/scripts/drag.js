// Presses on elements marked data-lt-drag-region move the window (a double press maximizes);
// "deep" marks a whole subtree, but clickable elements inside keep their presses.
(function () {
  var ATTR = 'data-lt-drag-region';
  var CLICKABLE = ['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY'];
  var ROLES = ['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option'];
  function clickable(el) {
    if (CLICKABLE.indexOf(el.tagName) >= 0 || el.isContentEditable) return true;
    if (el.tabIndex !== undefined && el.tabIndex !== -1) return true;
    var role = el.getAttribute('role');
    return role !== null && ROLES.indexOf(role) >= 0;
  }
  window.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || (e.detail !== 1 && e.detail !== 2)) return;
    var path = e.composedPath();
    for (var i = 0; i < path.length; i++) {
      var el = path[i];
      if (!(el instanceof Element)) return;
      if (!el.hasAttribute(ATTR)) {
        if (clickable(el)) return;
        continue;
      }
      var value = el.getAttribute(ATTR);
      var drag = value === 'deep' || ((value === '' || value === 'true') && el === e.target);
      if (!drag) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      var cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize'
                               : 'plugin:window|start_dragging';
      window.__lt.invoke(cmd).catch(function () {});
      return;
    }
  }, true);
})();
