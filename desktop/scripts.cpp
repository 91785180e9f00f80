// The scripts the framework adds at the start of every page (top frame only). They are
// injected as user scripts, so the page's content-security policy does not apply to them.

#include <fmt/format.h>

#include "desktop/plugins.h"

namespace lt::desktop {

std::string bridge_script() {
    return R"js((function () {
  if (window.__lt) return;
  var callbacks = new Map();
  var nextId = 1;
  function transformCallback(fn, once) {
    var id = nextId++;
    callbacks.set(id, function (data) {
      if (once) callbacks.delete(id);
      return fn(data);
    });
    return id;
  }
  function invoke(cmd, args) {
    return fetch('ipc://localhost/' + encodeURIComponent(cmd), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args === undefined ? {} : args),
    }).then(function (response) {
      return response.text().then(function (text) {
        var value = text ? JSON.parse(text) : null;
        if (response.ok) return value;
        throw value;
      });
    });
  }
  function listen(event, handler) {
    var h = transformCallback(handler);
    var args = { event: event, target: { kind: 'Any' }, handler: h };
    return invoke('plugin:event|listen', args).then(
      function (eventId) {
        return function () {
          callbacks.delete(h);
          return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
        };
      },
      function (error) {
        callbacks.delete(h);
        throw error;
      });
  }
  function run(id, data) {
    var cb = callbacks.get(id);
    if (cb) cb(data);
  }
  Object.defineProperty(window, '__lt', {
    value: Object.freeze({ invoke: invoke, listen: listen, transformCallback: transformCallback,
                           __run: run }),
    writable: false,
    configurable: false,
  });
})();
)js";
}

std::string drag_script() {
    return fmt::format(R"js((function () {{
  var ATTR = '{}';
  var CLICKABLE = ['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY'];
  var ROLES = ['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option'];
  function clickable(el) {{
    if (CLICKABLE.indexOf(el.tagName) >= 0 || el.isContentEditable) return true;
    if (el.tabIndex !== undefined && el.tabIndex !== -1) return true;
    var role = el.getAttribute('role');
    return role !== null && ROLES.indexOf(role) >= 0;
  }}
  window.addEventListener('mousedown', function (e) {{
    if (e.button !== 0 || (e.detail !== 1 && e.detail !== 2)) return;
    var path = e.composedPath();
    for (var i = 0; i < path.length; i++) {{
      var el = path[i];
      if (!(el instanceof Element)) return;
      if (!el.hasAttribute(ATTR)) {{
        if (clickable(el)) return;
        continue;
      }}
      var value = el.getAttribute(ATTR);
      var drag = value === 'deep' || ((value === '' || value === 'true') && el === e.target);
      if (!drag) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      var cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize'
                               : 'plugin:window|start_dragging';
      window.__lt.invoke(cmd).catch(function () {{}});
      return;
    }}
  }}, true);
}})();
)js",
                       kDragRegionAttribute);
}

std::string Opener::init_script() const {
    return R"js((function () {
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
)js";
}

}  // namespace lt::desktop
