// The page script of the web layer, served as /files/iw.js. Pages carry no
// inline script and no inline handlers; this file wires every control by its
// data attributes:
//   data-iw-click    a button or radio group that posts the page
//   data-iw-confirm  a question asked before a click is sent
//   data-iw-tree     a tree whose item captions (data-iw-item) post clicks
//   data-iw-toggle   an item's expand/collapse toggle (browser only)
//   data-iw-tabs     a tab control; its tabs (data-iw-tab) switch pages here
//                    and the chosen page is posted with the next submit
//   data-iw-keyup    an edit whose key releases are sent asynchronously
// The page is locked (an overlay) until this script has run and again while
// a submission is under way.
(function () {
  'use strict';
  var form = null;
  var busy = false;

  function lock() {
    busy = true;
    document.body.classList.add('iw-busy');
  }

  function unlock() {
    busy = false;
    document.body.classList.remove('iw-busy');
    document.body.classList.remove('iw-loading');
  }

  function field(name) {
    return form.elements.namedItem(name);
  }

  function post(control, type, param) {
    if (busy) return;
    field('__event').value = control;
    field('__type').value = type;
    field('__param').value = param || '';
    lock();
    form.submit();
  }

  // Toggles an item and records the tree's expanded items in its hidden
  // input, so the next page shows them the same way.
  function toggleItem(li) {
    if (li.classList.contains('iw-expanded')) {
      li.classList.remove('iw-expanded');
      li.classList.add('iw-collapsed');
    } else {
      li.classList.remove('iw-collapsed');
      li.classList.add('iw-expanded');
    }
    var tree = li.closest('.iw-tree');
    var input = tree && tree.querySelector(':scope > input[type=hidden]');
    if (!input) return;
    var open = [];
    tree.querySelectorAll('li.iw-expanded').forEach(function (item) {
      open.push(item.getAttribute('data-iw-id'));
    });
    input.value = open.join(',');
  }

  function chooseTab(tabs, index) {
    var input = tabs.querySelector(':scope > input[type=hidden]');
    if (input) input.value = index;
    tabs.querySelectorAll(':scope > .iw-tabstrip > .iw-tab').forEach(function (t) {
      t.classList.toggle('iw-tab-active', t.getAttribute('data-iw-tab') === index);
    });
    tabs.querySelectorAll(':scope > [data-iw-page]').forEach(function (p) {
      p.hidden = p.getAttribute('data-iw-page') !== index;
    });
  }

  function onClick(e) {
    var t = e.target;
    if (!(t instanceof Element)) return;
    var toggle = t.closest('[data-iw-toggle]');
    if (toggle) {
      e.preventDefault();
      toggleItem(toggle.closest('li'));
      return;
    }
    var tab = t.closest('[data-iw-tab]');
    if (tab) {
      e.preventDefault();
      chooseTab(tab.closest('[data-iw-tabs]'), tab.getAttribute('data-iw-tab'));
      return;
    }
    var caption = t.closest('a.iw-caption');
    if (caption) {
      e.preventDefault();
      var tree = caption.closest('[data-iw-tree]');
      if (tree && caption.hasAttribute('data-iw-item')) post(tree.id, 'click', caption.getAttribute('data-iw-item'));
      return;
    }
    var button = t.closest('button[data-iw-click]');
    if (button && !button.disabled) {
      e.preventDefault();
      var question = button.getAttribute('data-iw-confirm');
      if (question && !window.confirm(question)) return;
      post(button.id, 'click', '');
    }
  }

  function onChange(e) {
    var t = e.target;
    if (!(t instanceof HTMLInputElement) || t.type !== 'radio') return;
    var group = t.closest('.iw-radio[data-iw-click]');
    if (group) post(group.id, 'click', '');
  }

  // Asynchronous key-up: one call in flight at a time; a key released
  // meanwhile sends the latest text when the call returns.
  var inFlight = false;
  var pending = null;

  function sendKeyUp(edit) {
    if (inFlight) {
      pending = edit;
      return;
    }
    inFlight = true;
    var data = new URLSearchParams();
    data.append('__token', field('__token').value);
    data.append('__serial', field('__serial').value);
    data.append('__event', edit.id);
    data.append('__type', 'keyup');
    data.append(edit.name, edit.value);
    fetch('/async', {
      method: 'POST',
      body: data,
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' }
    })
      .then(function (r) { return r.json(); })
      .then(applyUpdates)
      .catch(function () {})
      .finally(function () {
        inFlight = false;
        if (pending) {
          var next = pending;
          pending = null;
          sendKeyUp(next);
        }
      });
  }

  function addRules(css) {
    var style = document.getElementById('iw-style');
    if (!style || !style.sheet || !css) return;
    css.split('}\n').forEach(function (rule) {
      if (rule.trim() === '') return;
      try {
        style.sheet.insertRule(rule + '}', style.sheet.cssRules.length);
      } catch (err) {
        // A rule the browser does not understand is skipped.
      }
    });
  }

  function applyUpdates(answer) {
    if (answer.reload) {
      window.location.assign('/');
      return;
    }
    if (answer.error) {
      window.alert(answer.error);
      return;
    }
    (answer.updates || []).forEach(function (u) {
      var old = document.getElementById(u.id);
      if (!old) return;
      var tpl = document.createElement('template');
      tpl.innerHTML = u.html;
      var fresh = tpl.content.firstElementChild;
      if (!fresh) return;
      addRules(u.css);
      if (old === document.activeElement) {
        // Keep the focused edit, its caret and its text; take its state only.
        old.disabled = fresh.disabled;
        old.readOnly = fresh.readOnly;
        old.className = fresh.className;
        return;
      }
      old.replaceWith(fresh);
    });
  }

  // Enter in an edit presses the page's default button, if it names one that
  // is offered; the click then goes the usual way (confirmation, lock).
  function onKeyDown(e) {
    var t = e.target;
    if (e.key !== 'Enter' || !(t instanceof HTMLInputElement)) return;
    if (t.type !== 'text' && t.type !== 'password') return;
    e.preventDefault();
    var page = document.getElementById('iw-page');
    var name = page && page.getAttribute('data-iw-default');
    var button = name && document.getElementById(name);
    if (button && button.matches('button[data-iw-click]') && !button.disabled && !busy) button.click();
  }

  function onKeyUp(e) {
    var t = e.target;
    if (t instanceof HTMLInputElement && t.hasAttribute('data-iw-keyup') && !busy) sendKeyUp(t);
  }

  function start() {
    form = document.getElementById('iw-form');
    if (!form) return;
    // Enter in an edit must not send the page without an event.
    form.addEventListener('submit', function (e) { e.preventDefault(); });
    document.addEventListener('click', onClick);
    document.addEventListener('change', onChange);
    document.addEventListener('keydown', onKeyDown);
    document.addEventListener('keyup', onKeyUp);
    unlock();
  }

  // A page restored from the browser's history must not stay locked.
  window.addEventListener('pageshow', function () {
    if (form) unlock();
  });

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
