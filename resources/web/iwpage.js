// The page script of the web layer, served as /files/iw.js. Pages carry no
// inline script and no inline handlers; this file wires every control by its
// data attributes:
//   data-iw-click    a button or radio group whose click is posted
//   data-iw-confirm  a question asked before a click is sent
//   data-iw-tree     a tree whose item captions (data-iw-item) post clicks;
//                    its box (data-iw-windowed) may hold only some rows; one
//                    marked aria-multiselectable takes Ctrl/Shift-clicks,
//                    Space and Shift+arrows for several items
//   data-iw-view     a disabled tree that still loads the rows it is
//                    scrolled to and the children of items expanded
//   data-iw-toggle   an item's expand/collapse toggle
//   data-iw-tabs     a tab control; its tabs (data-iw-tab) switch pages here
//                    and the choice is posted
//   data-iw-keyup    an edit whose key releases are sent asynchronously
//   data-iw-focus    (on the page) the element to give the focus back to
//   data-iw-form     (on the page) its form's number: the page's address
//   data-iw-download (on the page) a file to save, as an answer's "download"
//   data-iw-utc      a date and time box's moment in UTC, shown here in the
//                    browser's time zone and posted back in UTC
//   data-iw-local    a UTC time shown in the browser's time zone
// Every event is posted in the background (/event) and answered with the
// controls whose rendering changed, applied here in place, so selection,
// scroll positions, expanded items and focus stay; an answer that asks for
// it loads the page whole. The page is locked (an overlay) until this script
// has run and while a click is being answered.
// An answer the page cannot use (none came, or an error page of the server
// or of a proxy) keeps the page locked and says so; the server is tried
// again, a little later each time, and once it answers the page is loaded
// anew (whether the click was done, only the server knows). A style sheet
// that did not load is asked for again in the same way. A page whose script
// did not come says so itself, after a while (the page's own style).
(function () {
  'use strict';
  var ROW = 18;  // height of a tree row, as iw.css sets it
  var form = null;
  var busy = false;
  var answered = 0;
  var leaving = false;  // the page is being loaded anew: stays locked
  var notice = null;    // #iw-notice: what went wrong, while it lasts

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

  // ---------------------------------------------------------------------
  // Posting in the background, one request at a time (each answer brings
  // the serial the next must carry).

  var queue = [];
  var inFlight = false;

  function focusedId() {
    var a = document.activeElement;
    return a && a !== document.body && a.id && form.contains(a) ? a.id : '';
  }

  // `view`: only the tree's own fields travel (a scroll, an expansion, a
  // filter); otherwise every input of the page, as a submit would.
  function request(control, type, param, view) {
    var data;
    if (view) {
      data = new URLSearchParams();
      var tree = document.getElementById(control);
      tree.querySelectorAll('input').forEach(function (i) {
        if (i.name) data.append(i.name, i.value);
      });
      var box = tree.querySelector('.iw-tree-box');
      if (box) appendWindow(data, control, box);
      if (tree.iwSeek) {
        data.append(control + ':seek', tree.iwSeek.text);
        data.append(control + ':from', tree.iwSeek.from);
        tree.iwSeek = null;
      }
    } else {
      data = new URLSearchParams(new FormData(form));
      // A date and time box posts its moment in UTC.
      form.querySelectorAll('input[type=datetime-local][name]').forEach(function (box) {
        if (!box.disabled) data.set(box.name, utcOf(box.value));
      });
      data.delete('__event');
      data.delete('__type');
      data.delete('__param');
      document.querySelectorAll('.iw-tree-box').forEach(function (box) {
        var tree = box.closest('.iw-tree');
        if (tree && tree.id) appendWindow(data, tree.id, box);
      });
    }
    data.set('__token', field('__token').value);
    data.set('__serial', field('__serial').value);
    data.append('__event', control);
    data.append('__type', type);
    data.append('__param', param || '');
    data.append('__focus', focusedId());
    return data;
  }

  // Where a tree's box stands and how many rows it shows (it grows with
  // the window), so that the answer brings the rows it needs.
  function appendWindow(data, id, box) {
    data.append(id + ':top', String(Math.floor(box.scrollTop / ROW)));
    if (box.clientHeight > 0) data.append(id + ':rows', String(Math.ceil(box.clientHeight / ROW)));
  }

  function send(control, type, param, view) {
    if (view) {
      // A later view of the same tree replaces one still waiting.
      queue = queue.filter(function (q) { return !(q.view && q.control === control); });
    } else {
      lock();
    }
    queue.push({ control: control, type: type, param: param, view: view });
    pump();
  }

  function pump() {
    if (inFlight || queue.length === 0) return;
    var next = queue.shift();
    inFlight = true;
    fetch('/event', {
      method: 'POST',
      body: request(next.control, next.type, next.param, next.view),
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' }
    })
      .then(usable, function () { return null; })
      .then(function (answer) {
        if (!answer) {
          trouble();
          return;
        }
        // A view refused (the tree no longer offered) leaves the page as it is.
        if (next.view && answer.error) return;
        applyAnswer(answer);
      })
      .catch(function () {
        leave();
      })
      .finally(function () {
        inFlight = false;
        if (leaving) return;
        if (!queue.some(function (q) { return !q.view; }) && busy) unlock();
        answered += 1;
        document.body.setAttribute('data-iw-answered', String(answered));
        pump();
      });
  }

  function post(control, type, param) {
    if (busy) return;
    send(control, type, param, false);
  }

  function showError(message) {
    queue = [];
    document.title = 'Error';
    document.body.className = 'iw-error';
    document.body.innerHTML = '<div class="iw-error-box"><h1>Error</h1><p id="iw-error-message"></p>' +
      '<p><a href="/">Back to the form</a></p></div>';
    document.getElementById('iw-error-message').textContent = message;
  }

  // Loads the page anew: from `url` (another form's address, a new entry of
  // the history) when given, else from this page's own address.
  function leave(url) {
    queue = [];
    leaving = true;
    lock();
    var here = window.location.pathname + window.location.search;
    if (url && url !== here) window.location.assign(url);
    else window.location.replace(here);
  }

  // ---------------------------------------------------------------------
  // Trouble: an answer or a style sheet that cannot be had.

  // An alert while it says something; nothing for assistive technology to
  // find while it is empty.
  function say(text) {
    if (!notice) return;
    if (text) notice.setAttribute('role', 'alert');
    else notice.removeAttribute('role');
    notice.textContent = text;
  }

  // The answer's JSON, or null when it is none: no answer at all, or an
  // error page (the server's, or a proxy's before a server that is down).
  function usable(r) {
    var type = r.headers.get('Content-Type') || '';
    if (type.indexOf('application/json') !== 0) return null;
    return r.json().catch(function () { return null; });
  }

  // Waits (1, 2, 4, then 8 s) and asks the server for the page's script,
  // the cheapest thing it answers; once it does, loads the page anew.
  var retryDelay = 1000;
  function trouble() {
    queue = [];
    leaving = true;
    lock();
    say('The server cannot be reached at the moment. Trying again\u2026');
    setTimeout(function () {
      fetch('/files/iw.js', { cache: 'no-store', credentials: 'same-origin' })
        .then(function (r) {
          if (r.ok) window.location.replace(window.location.pathname + window.location.search);
          else trouble();
        }, trouble);
    }, retryDelay);
    retryDelay = Math.min(retryDelay * 2, 8000);
  }

  // Once the page has loaded, a style sheet without rules did not come.
  function checkStyleSheets() {
    document.querySelectorAll('link[rel=stylesheet]').forEach(function (link) {
      // A sheet refused (an error answer) is there, but empty.
      if (!link.sheet || link.sheet.cssRules.length === 0) loadStyleSheetAgain(link, 1000, 1);
    });
  }

  function loadStyleSheetAgain(link, delay, attempt) {
    say('The page\u2019s style sheet did not load. Trying again\u2026');
    setTimeout(function () {
      var again = document.createElement('link');
      again.rel = 'stylesheet';
      again.href = link.getAttribute('href').split('?')[0] + '?again=' + attempt;
      again.addEventListener('load', function () {
        link.remove();
        say('');
      });
      again.addEventListener('error', function () {
        again.remove();
        loadStyleSheetAgain(link, Math.min(delay * 2, 8000), attempt + 1);
      });
      link.after(again);
    }, delay);
  }

  function applyAnswer(answer) {
    if (answer.reload) {
      leave(answer.url);
      return;
    }
    if (answer.download) save(answer.download);
    if (answer.error) {
      showError(answer.error);
      return;
    }
    if (answer.serial) field('__serial').value = answer.serial;
    var focus = focusedId();
    var group = focus ? groupOf(document.getElementById(focus)) : null;
    applyUpdates(answer.updates || []);
    (answer.trees || []).forEach(applyTree);
    document.querySelectorAll('[data-iw-tree]').forEach(ensureTabStop);
    localTimes();
    fitMessages();
    markCut();
    if (focus && (!document.activeElement || document.activeElement === document.body)) {
      var changed = (answer.trees || []).map(function (p) { return p.tree; }).concat(
        (answer.updates || []).map(function (u) { return u.id; }));
      focusNearest(focus, group && group.id, changed);
    }
  }

  // ---------------------------------------------------------------------
  // Focus after a command: the control used may have become disabled,
  // hidden or gone. The focus then goes to the nearest usable control of its
  // group (the tab page or region around it): a tree the answer changed
  // there, the nearest before the control first (a command's buttons follow
  // the tree they act on); else the next usable control after it, else the
  // one before; else anything usable on the page. Never the page body.

  var FOCUSABLE = 'button, input:not([type=hidden]), select, textarea, a[href], ' +
    'li[role=treeitem][tabindex="0"], [role=tab][tabindex="0"], [role=region][tabindex="0"]';

  function canFocus(el) {
    return !!el && !el.disabled && !el.closest('[hidden]') && el.getClientRects().length > 0;
  }

  function groupOf(el) {
    return (el && el.closest('[data-iw-page], .iw-region')) || form;
  }

  // `id`: the element that had the focus; `groupId`: its group's id, as it
  // was before the answer; `changed`: ids of the trees and controls the
  // answer changed.
  function focusNearest(id, groupId, changed) {
    var was = document.getElementById(id);
    if (canFocus(was)) {
      was.focus({ preventScroll: true });
      return;
    }
    var group = (groupId && document.getElementById(groupId)) || (was && groupOf(was)) || form;
    var before = function (el) {
      return !!was && (was.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_PRECEDING) !== 0;
    };
    var trees = Array.prototype.slice.call(group.querySelectorAll('.iw-tree')).filter(function (t) {
      return changed.some(function (c) {
        var el = document.getElementById(c);
        return el && (el === t || el.contains(t));
      });
    }).map(function (t) { return t.querySelector('li[role=treeitem][tabindex="0"]'); }).filter(canFocus);
    var all = Array.prototype.slice.call(group.querySelectorAll(FOCUSABLE)).filter(canFocus);
    var pick = trees.filter(before).pop() || trees.filter(function (t) { return !before(t); })[0] ||
      all.filter(function (el) { return !before(el); })[0] || all.filter(before).pop() ||
      Array.prototype.slice.call(form.querySelectorAll(FOCUSABLE)).filter(canFocus)[0];
    if (pick) pick.focus({ preventScroll: true });
  }

  // ---------------------------------------------------------------------
  // Times: the page holds them in UTC, the browser shows them in its own
  // time zone.

  function two(n) {
    return (n < 10 ? '0' : '') + n;
  }

  // A UTC time as the server writes it (a date, or a date and time with or
  // without seconds, milliseconds and "Z") as a moment; null when it is none.
  function moment(utc) {
    var text = /^\d{4}-\d\d-\d\d$/.test(utc) ? utc + 'T00:00' : utc;
    if (!/Z$/.test(text)) text += 'Z';
    var d = new Date(text);
    return isNaN(d.getTime()) ? null : d;
  }

  // The moment in the browser's time zone: "2026-12-24 09:30:00", or the
  // form a date and time box takes ("2026-12-24T09:30:00").
  function localText(d, box) {
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + (box ? 'T' : ' ') +
      two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }

  function utcText(d) {
    return d.toISOString().replace('T', ' ').replace('Z', ' UTC');
  }

  // A date and time box's value, as UTC; "" for none.
  function utcOf(value) {
    if (!value) return '';
    var d = new Date(value);  // no zone given: the browser's own
    return isNaN(d.getTime()) ? '' : d.toISOString();
  }

  function localTimes() {
    document.querySelectorAll('time[data-iw-local]').forEach(function (t) {
      var d = moment(t.getAttribute('datetime') || '');
      if (!d) return;
      t.textContent = localText(d, false);
      t.title = utcText(d);
      t.removeAttribute('data-iw-local');
    });
    document.querySelectorAll('input[data-iw-utc]').forEach(function (box) {
      var utc = box.getAttribute('data-iw-utc');
      box.removeAttribute('data-iw-utc');
      var d = utc ? moment(utc) : null;
      box.value = d ? localText(d, true) : '';
      box.title = d ? utcText(d) : '';
    });
  }

  // A file an action offered: the browser saves it (the answer is an
  // attachment), the page stays.
  function save(url) {
    var a = document.createElement('a');
    a.href = url;
    a.setAttribute('download', '');
    a.hidden = true;
    document.body.appendChild(a);
    a.click();
    a.remove();
  }

  // Each form has an address of its own, which the history keeps: Back and
  // Forward load the forms of the session, and a reload the one shown. The
  // page takes its form's address in place of the one it was loaded from.
  function takeAddress(page) {
    var number = page && page.getAttribute('data-iw-form');
    if (!number) return;
    var address = '/?f=' + number;
    if (window.location.pathname + window.location.search !== address) {
      try {
        window.history.replaceState(window.history.state, '', address);
      } catch (err) {
        // A browser that refuses keeps the address it has.
      }
    }
  }

  // ---------------------------------------------------------------------
  // The layout in the window: the messages' room, cut names, and the rows
  // of trees that grew.

  // The messages under the header band take the room the layout keeps for
  // them, or more when one takes several lines: the controls below move
  // down by that much (--iw-shift), so that nothing is covered.
  function fitMessages() {
    var page = document.getElementById('iw-page');
    var box = document.getElementById('iw-messages');
    if (!page || !box) return;
    page.style.removeProperty('--iw-shift');
    var room = parseFloat(getComputedStyle(page).getPropertyValue('--iw-shift')) || 0;
    var more = box.offsetHeight - (parseFloat(getComputedStyle(box).minHeight) || 0);
    if (more > 0) page.style.setProperty('--iw-shift', (room + more) + 'px');
  }

  // A button's caption or a tree's name cut at the edge of its box gets its
  // whole text as its title, shown on hover; one no longer cut loses it.
  function markCut() {
    function mark(el, cut) {
      if (cut) {
        el.title = el.textContent;
        el.setAttribute('data-iw-cut', '1');
      } else if (el.hasAttribute('data-iw-cut')) {
        el.removeAttribute('title');
        el.removeAttribute('data-iw-cut');
      }
    }
    document.querySelectorAll('#iw-page .iw-button').forEach(function (b) {
      if (!b.title || b.hasAttribute('data-iw-cut')) mark(b, b.scrollWidth > b.clientWidth + 1);
    });
    document.querySelectorAll('#iw-page li.iw-item > a.iw-caption').forEach(function (a) {
      var row = a.parentElement.getBoundingClientRect();
      var rect = a.getBoundingClientRect();
      mark(a, row.width > 0 && rect.right > row.right + 0.5);
    });
  }

  // After the window changed size: trees whose box now shows rows that were
  // not sent ask for them, and what is cut is marked again.
  var resizeTimer = null;
  function onResize() {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(function () {
      document.querySelectorAll('.iw-tree-box[data-iw-windowed]').forEach(function (box) {
        var tree = box.closest('[data-iw-tree],[data-iw-view]');
        if (tree) checkWindow(tree, box);
      });
      fitMessages();
      markCut();
    }, 100);
  }

  // ---------------------------------------------------------------------
  // Answers: controls replaced, trees patched row by row.

  // A tree's colour rules come again with every row that uses them, and
  // never change: each is added once (`once`). A control's rules are added
  // in order, the last one winning.
  var rulesAdded = new Set();
  function addRules(css, once) {
    var style = document.getElementById('iw-style');
    if (!style || !style.sheet || !css) return;
    css.split('}\n').forEach(function (rule) {
      if (rule.trim() === '') return;
      if (once) {
        if (rulesAdded.has(rule)) return;
        rulesAdded.add(rule);
      }
      try {
        style.sheet.insertRule(rule + '}', style.sheet.cssRules.length);
      } catch (err) {
        // A rule the browser does not understand is skipped.
      }
    });
  }

  function applyUpdates(updates) {
    updates.forEach(function (u) {
      var old = document.getElementById(u.id);
      if (!old) return;
      var tpl = document.createElement('template');
      tpl.innerHTML = u.html;
      var fresh = tpl.content.firstElementChild;
      if (!fresh) return;
      addRules(u.css);
      if (old === document.activeElement && old.matches('input')) {
        // Keep the focused edit, its caret and its text; take its state only.
        // A password box is emptied all the same, as every other one is:
        // what was typed never stays behind a refusal.
        old.disabled = fresh.disabled;
        old.readOnly = fresh.readOnly;
        old.className = fresh.className;
        if (old.type === 'password') old.value = fresh.value;
        return;
      }
      // A tree comes as its frame only: its rows, filter and scroll
      // position move over from the old element.
      var moved = [];
      [old].concat(Array.prototype.slice.call(old.querySelectorAll('.iw-tree'))).forEach(function (t) {
        if (!t.classList || !t.classList.contains('iw-tree') || !t.id) return;
        var box = t.querySelector('.iw-tree-box');
        moved.push({ id: t.id, nodes: Array.prototype.slice.call(t.childNodes), top: box ? box.scrollTop : 0 });
      });
      old.replaceWith(fresh);
      moved.forEach(function (m) {
        var t = document.getElementById(m.id);
        if (!t || t.childNodes.length > 0) return;
        m.nodes.forEach(function (n) { t.appendChild(n); });
        var box = t.querySelector('.iw-tree-box');
        if (box) box.scrollTop = m.top;
        var filter = t.querySelector('.iw-tree-filter');
        if (filter) filter.disabled = !t.hasAttribute('data-iw-tree');
      });
    });
  }

  function fromHtml(html) {
    var tpl = document.createElement('template');
    tpl.innerHTML = html;
    return tpl.content.firstElementChild;
  }

  function applyTree(p) {
    var tree = document.getElementById(p.tree);
    var box = tree && tree.querySelector('.iw-tree-box');
    var list = box && box.querySelector(':scope > ul');
    if (!list) return;
    addRules(p.css, true);
    var hidden = tree.querySelector(':scope > input[type=hidden]');
    if (hidden) hidden.value = p.open;
    var focus = document.activeElement && list.contains(document.activeElement) ? document.activeElement.id : '';
    var byId = {};
    list.querySelectorAll('li[data-iw-id]').forEach(function (li) { byId[li.getAttribute('data-iw-id')] = li; });
    var broken = false;
    function build(ul, entries) {
      var rows = [];
      entries.forEach(function (e) {
        var id = String(typeof e === 'number' ? e : e.k);
        var li = byId[id];
        if (typeof e === 'object') {
          if (e.h !== undefined) {
            var fresh = fromHtml(e.h);
            var group = li && li.querySelector(':scope > ul');
            if (group && e.c === undefined) fresh.appendChild(group);
            li = fresh;
          } else if (li && e.a !== undefined) {
            // Moved only: its position, set size and name.
            li.setAttribute('aria-posinset', String(e.a[0]));
            li.setAttribute('aria-setsize', String(e.a[1]));
            li.setAttribute('data-iw-name', e.a[2]);
          }
          if (li && e.c !== undefined) {
            var g = li.querySelector(':scope > ul');
            if (e.c.length === 0) {
              if (g) g.remove();
            } else {
              if (!g) {
                g = document.createElement('ul');
                g.className = 'iw-tree-list';
                g.setAttribute('role', 'group');
                li.appendChild(g);
              }
              build(g, e.c);
            }
          }
        }
        if (li) rows.push(li);
        else broken = true;
      });
      ul.replaceChildren.apply(ul, rows);
    }
    build(list, p.items);
    if (broken) {
      leave();
      return;
    }
    box.setAttribute('data-iw-before', String(p.before));
    box.setAttribute('data-iw-after', String(p.after));
    pad(box);
    if (p.focus !== undefined) {
      // A type-ahead the server answered: the box moves to the root found.
      box.scrollTop = p.top * ROW;
      var found = list.querySelector('li[data-iw-id="' + p.focus + '"]');
      if (found) focusItem(found);
    } else if (focus) {
      var item = document.getElementById(focus);
      if (item) item.focus({ preventScroll: true });
    }
    var pending = tree.iwPending;
    tree.iwPending = null;
    if (pending) pending();
  }

  // The rows a large tree did not send still take their height, so the
  // scroll bar tells the truth.
  function pad(box) {
    var list = box.querySelector(':scope > ul');
    if (!list) return;
    list.style.paddingTop = (Number(box.getAttribute('data-iw-before')) || 0) * ROW + 'px';
    list.style.paddingBottom = (Number(box.getAttribute('data-iw-after')) || 0) * ROW + 'px';
  }

  // Asks for the rows around what a large tree's box shows, when they were
  // not sent yet.
  var scrollTimers = {};
  function onScroll(e) {
    var box = e.target;
    if (!(box instanceof Element) || !box.classList.contains('iw-tree-box')) return;
    if (!box.hasAttribute('data-iw-windowed')) return;
    var tree = box.closest('[data-iw-tree],[data-iw-view]');
    if (!tree) return;
    clearTimeout(scrollTimers[tree.id]);
    scrollTimers[tree.id] = setTimeout(function () { checkWindow(tree, box); }, 60);
  }

  function loadedRows(box) {
    var n = 0;
    box.querySelectorAll('li.iw-item').forEach(function (li) {
      if (li.offsetParent !== null || li.getClientRects().length > 0) n += 1;
    });
    return n;
  }

  function checkWindow(tree, box) {
    var before = Number(box.getAttribute('data-iw-before')) || 0;
    var after = Number(box.getAttribute('data-iw-after')) || 0;
    var top = Math.floor(box.scrollTop / ROW);
    var shown = Math.ceil(box.clientHeight / ROW);
    var end = before + loadedRows(box);
    if ((before > 0 && top < before + 4) || (after > 0 && top + shown > end - 4)) send(tree.id, 'view', '', true);
  }

  // ---------------------------------------------------------------------
  // Trees: expanding, focus, keys.

  function expandedIds(tree) {
    var input = tree.querySelector(':scope > input[type=hidden]');
    var ids = input && input.value ? input.value.split(',') : [];
    return { input: input, ids: ids };
  }

  function setExpanded(li, open) {
    if (!li.classList.contains('iw-parent')) return;
    if (li.classList.contains('iw-expanded') === open) return;
    li.classList.toggle('iw-expanded', open);
    li.classList.toggle('iw-collapsed', !open);
    li.setAttribute('aria-expanded', open ? 'true' : 'false');
    var tree = li.closest('.iw-tree');
    if (!tree) return;
    var state = expandedIds(tree);
    var id = li.getAttribute('data-iw-id');
    state.ids = state.ids.filter(function (x) { return x !== id; });
    if (open) state.ids.push(id);
    if (state.input) state.input.value = state.ids.join(',');
    var box = tree.querySelector('.iw-tree-box');
    if ((tree.hasAttribute('data-iw-tree') || tree.hasAttribute('data-iw-view')) && box &&
        box.hasAttribute('data-iw-windowed')) send(tree.id, 'view', '', true);
  }

  function visibleItems(tree) {
    var out = [];
    tree.querySelectorAll('li[role=treeitem]').forEach(function (li) {
      if (li.getClientRects().length > 0) out.push(li);
    });
    return out;
  }

  function focusItem(li, scroll) {
    var tree = li.closest('.iw-tree');
    if (tree) {
      tree.querySelectorAll('li[role=treeitem][tabindex="0"]').forEach(function (o) {
        if (o !== li) o.setAttribute('tabindex', '-1');
      });
      tree.iwActive = li.id;
    }
    li.setAttribute('tabindex', '0');
    li.focus({ preventScroll: true });
    if (scroll !== false) {
      var caption = li.querySelector(':scope > .iw-caption') || li;
      caption.scrollIntoView({ block: 'nearest' });
    }
  }

  // One tab stop per tree: the item focused last, else the selected one,
  // else the first.
  function ensureTabStop(tree) {
    var stops = tree.querySelectorAll('li[role=treeitem][tabindex="0"]');
    if (stops.length === 1) return;
    stops.forEach(function (s) { s.setAttribute('tabindex', '-1'); });
    var li = (tree.iwActive && document.getElementById(tree.iwActive)) ||
      tree.querySelector('li[aria-selected=true]') || tree.querySelector('li[role=treeitem]');
    if (li && tree.contains(li)) li.setAttribute('tabindex', '0');
  }

  // `how`: 'click' selects the item alone; in a tree that takes several,
  // 'toggle' adds it to the selection or takes it out and 'extend' selects
  // the rows from the anchor to it.
  function clickItem(li, how) {
    var tree = li.closest('[data-iw-tree]');
    var caption = li.querySelector(':scope > a.iw-caption');
    if (!tree || !caption || !caption.hasAttribute('data-iw-item')) return;
    var id = caption.getAttribute('data-iw-item');
    if (!how || !multiSelect(tree)) how = 'click';
    if (how !== 'extend') {
      post(tree.id, how, id);
      return;
    }
    // Each extend selects anew from the anchor, so only the latest one still
    // waiting counts; none is dropped while an answer is awaited (Shift held
    // on an arrow key).
    queue = queue.filter(function (q) { return !(q.type === 'extend' && q.control === tree.id); });
    send(tree.id, 'extend', id, false);
  }

  function multiSelect(tree) {
    return !!tree.querySelector('[role=tree][aria-multiselectable=true]');
  }

  // Scrolls a large tree's box and runs `then` once the rows have come.
  function scrollThen(tree, box, top, then) {
    box.scrollTop = top;
    tree.iwPending = then;
    send(tree.id, 'view', '', true);
  }

  var typed = '';
  var typedAt = 0;

  function onTreeKey(e, li) {
    var tree = li.closest('.iw-tree');
    var box = tree.querySelector('.iw-tree-box');
    var items = visibleItems(tree);
    var at = items.indexOf(li);
    var before = Number(box.getAttribute('data-iw-before')) || 0;
    var after = Number(box.getAttribute('data-iw-after')) || 0;
    var key = e.key;
    if (key === 'ArrowDown' || key === 'ArrowUp') {
      var step = key === 'ArrowDown' ? 1 : -1;
      // Shift held in a tree that takes several: the rows from the anchor to
      // the one moved to are selected.
      var moved = e.shiftKey && multiSelect(tree) ? function (n) { focusItem(n); clickItem(n, 'extend'); } : focusItem;
      var next = items[at + step];
      if (next) moved(next);
      else if ((step > 0 && after > 0) || (step < 0 && before > 0)) {
        var id = li.id;
        scrollThen(tree, box, box.scrollTop + step * ROW * 4, function () {
          var again = document.getElementById(id);
          var list = visibleItems(tree);
          var n = again ? list[list.indexOf(again) + step] : null;
          if (n) moved(n);
        });
      }
    } else if (key === 'ArrowRight') {
      if (li.classList.contains('iw-collapsed')) setExpanded(li, true);
      else if (li.classList.contains('iw-expanded')) {
        var child = li.querySelector(':scope > ul > li[role=treeitem]');
        if (child) focusItem(child);
      }
    } else if (key === 'ArrowLeft') {
      if (li.classList.contains('iw-expanded')) setExpanded(li, false);
      else {
        var parent = li.parentElement && li.parentElement.closest('li[role=treeitem]');
        if (parent) focusItem(parent);
      }
    } else if (key === 'Home') {
      if (before > 0) scrollThen(tree, box, 0, function () { var f = visibleItems(tree)[0]; if (f) focusItem(f); });
      else if (items[0]) focusItem(items[0]);
    } else if (key === 'End') {
      if (after > 0) {
        scrollThen(tree, box, box.scrollHeight, function () {
          var all = visibleItems(tree);
          if (all.length) focusItem(all[all.length - 1]);
        });
      } else if (items.length) focusItem(items[items.length - 1]);
    } else if (key === 'Enter' || key === ' ') {
      // Space adds to or takes from a selection of several; Enter selects
      // the item alone.
      clickItem(li, key === ' ' ? 'toggle' : 'click');
    } else if (key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      // Type-ahead: the next item whose name starts with what was typed.
      var now = Date.now();
      typed = now - typedAt > 700 ? key : typed + key;
      typedAt = now;
      var text = typed.toLowerCase();
      var order = items.slice(at + (typed.length === 1 ? 1 : 0)).concat(items.slice(0, at + (typed.length === 1 ? 1 : 0)));
      var hit = order.find(function (o) {
        var c = o.querySelector(':scope > .iw-caption');
        return c && c.textContent.toLowerCase().indexOf(text) === 0;
      });
      if (hit) {
        focusItem(hit);
      } else if (box.hasAttribute('data-iw-windowed') && tree.hasAttribute('data-iw-tree')) {
        // Not among the rows sent: the server looks through them all.
        clearTimeout(tree.iwSeekTimer);
        tree.iwSeekTimer = setTimeout(function () {
          tree.iwSeek = { text: typed, from: li.getAttribute('data-iw-id') };
          send(tree.id, 'view', '', true);
        }, 250);
      }
    } else {
      return;
    }
    e.preventDefault();
  }

  // ---------------------------------------------------------------------
  // Tabs.

  function chooseTab(tabs, index) {
    var input = tabs.querySelector(':scope > input[type=hidden]');
    if (input) input.value = index;
    tabs.querySelectorAll(':scope > .iw-tabstrip > .iw-tab').forEach(function (t) {
      var active = t.getAttribute('data-iw-tab') === index;
      t.classList.toggle('iw-tab-active', active);
      t.setAttribute('aria-selected', active ? 'true' : 'false');
      t.setAttribute('tabindex', active ? '0' : '-1');
    });
    tabs.querySelectorAll(':scope > [data-iw-page]').forEach(function (p) {
      p.hidden = p.getAttribute('data-iw-page') !== index;
      if (!p.hidden) p.querySelectorAll('.iw-tree-box').forEach(restoreScroll);
    });
    if (tabs.id && input) send(tabs.id, 'change', '', false);
  }

  function onTabKey(e, tab) {
    var strip = tab.parentElement;
    var tabs = Array.prototype.slice.call(strip.querySelectorAll(':scope > [role=tab]'));
    var at = tabs.indexOf(tab);
    var to = -1;
    if (e.key === 'ArrowRight') to = (at + 1) % tabs.length;
    else if (e.key === 'ArrowLeft') to = (at - 1 + tabs.length) % tabs.length;
    else if (e.key === 'Home') to = 0;
    else if (e.key === 'End') to = tabs.length - 1;
    else return;
    e.preventDefault();
    if (busy) return;
    tabs[to].focus();
    chooseTab(strip.closest('[data-iw-tabs]'), tabs[to].getAttribute('data-iw-tab'));
  }

  // ---------------------------------------------------------------------
  // Events.

  function onClick(e) {
    var t = e.target;
    if (!(t instanceof Element)) return;
    var toggle = t.closest('[data-iw-toggle]');
    if (toggle) {
      e.preventDefault();
      var li = toggle.closest('li');
      setExpanded(li, !li.classList.contains('iw-expanded'));
      return;
    }
    var tab = t.closest('[data-iw-tab]');
    if (tab) {
      e.preventDefault();
      if (busy || tab.classList.contains('iw-tab-active')) return;
      chooseTab(tab.closest('[data-iw-tabs]'), tab.getAttribute('data-iw-tab'));
      return;
    }
    var caption = t.closest('a.iw-caption');
    if (caption) {
      e.preventDefault();
      var item = caption.closest('li[role=treeitem]');
      if (item && caption.hasAttribute('data-iw-item') && !busy) {
        focusItem(item, false);
        clickItem(item, e.ctrlKey || e.metaKey ? 'toggle' : e.shiftKey ? 'extend' : 'click');
      }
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

  // A filter typed into a tree's box: its roots narrowed, from the top.
  var filterTimers = {};
  function onInput(e) {
    var t = e.target;
    if (!(t instanceof HTMLInputElement) || !t.classList.contains('iw-tree-filter')) return;
    var tree = t.closest('[data-iw-tree]');
    if (!tree) return;
    clearTimeout(filterTimers[tree.id]);
    filterTimers[tree.id] = setTimeout(function () {
      var box = tree.querySelector('.iw-tree-box');
      if (box) box.scrollTop = 0;
      send(tree.id, 'view', '', true);
    }, 150);
  }

  // Asynchronous key-up: one call in flight at a time; a key released
  // meanwhile sends the latest text when the call returns.
  var keyInFlight = false;
  var keyPending = null;

  function sendKeyUp(edit) {
    if (keyInFlight || inFlight) {
      keyPending = edit;
      if (!keyInFlight) setTimeout(function () { if (keyPending === edit) { keyPending = null; sendKeyUp(edit); } }, 50);
      return;
    }
    keyInFlight = true;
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
      .then(function (answer) {
        if (answer.error) window.alert(answer.error);
        else applyAnswer(answer);
      })
      .catch(function () {})
      .finally(function () {
        keyInFlight = false;
        if (keyPending) {
          var next = keyPending;
          keyPending = null;
          sendKeyUp(next);
        }
      });
  }

  // Enter in an edit presses the page's default button, if it names one that
  // is offered; the click then goes the usual way (confirmation, lock).
  function onKeyDown(e) {
    var t = e.target;
    if (!(t instanceof Element)) return;
    if (t.matches('li[role=treeitem]')) {
      if (!busy || (e.key !== 'Enter' && e.key !== ' ')) onTreeKey(e, t);
      else e.preventDefault();
      return;
    }
    if (t.matches('[role=tab]')) {
      onTabKey(e, t);
      return;
    }
    if (e.key === 'Escape') {
      if (pressNamed('data-iw-cancel')) e.preventDefault();
      return;
    }
    if (e.key !== 'Enter' || !(t instanceof HTMLInputElement)) return;
    if (t.classList.contains('iw-tree-filter')) {
      e.preventDefault();
      return;
    }
    if (t.type !== 'text' && t.type !== 'password' && t.type !== 'datetime-local') return;
    e.preventDefault();
    pressNamed('data-iw-default');
  }

  // Presses the button the page names in that attribute, when it is offered.
  function pressNamed(attribute) {
    var page = document.getElementById('iw-page');
    var name = page && page.getAttribute(attribute);
    var button = name && document.getElementById(name);
    if (!button || !button.matches('button[data-iw-click]') || button.disabled || busy) return false;
    button.click();
    return true;
  }

  function onKeyUp(e) {
    var t = e.target;
    if (t instanceof HTMLInputElement && t.hasAttribute('data-iw-keyup') && !busy) sendKeyUp(t);
  }

  function onFocusIn(e) {
    var t = e.target;
    if (t instanceof Element && t.matches('li[role=treeitem]')) {
      var tree = t.closest('.iw-tree');
      if (tree) tree.iwActive = t.id;
    }
  }

  function restoreScroll(box) {
    var top = Number(box.getAttribute('data-iw-top')) || 0;
    if (top > 0 && box.scrollTop === 0) box.scrollTop = top * ROW;
  }

  function start() {
    form = document.getElementById('iw-form');
    if (!form) return;
    notice = document.getElementById('iw-notice');
    if (document.readyState === 'complete') checkStyleSheets();
    else window.addEventListener('load', checkStyleSheets);
    // Enter in an edit must not send the page without an event.
    form.addEventListener('submit', function (e) { e.preventDefault(); });
    document.addEventListener('click', onClick);
    document.addEventListener('change', onChange);
    document.addEventListener('input', onInput);
    document.addEventListener('keydown', onKeyDown);
    document.addEventListener('keyup', onKeyUp);
    document.addEventListener('focusin', onFocusIn);
    document.addEventListener('scroll', onScroll, true);
    document.querySelectorAll('.iw-tree-box').forEach(function (box) {
      pad(box);
      restoreScroll(box);
    });
    document.querySelectorAll('[data-iw-tree]').forEach(ensureTabStop);
    window.addEventListener('resize', onResize);
    localTimes();
    fitMessages();
    markCut();
    // A box taller than the rows the page came with asks for the rest.
    document.querySelectorAll('.iw-tree-box[data-iw-windowed]').forEach(function (box) {
      var tree = box.closest('[data-iw-tree],[data-iw-view]');
      if (tree) checkWindow(tree, box);
    });
    var page = document.getElementById('iw-page');
    takeAddress(page);
    var download = page && page.getAttribute('data-iw-download');
    if (download) save(download);
    var focus = page && page.getAttribute('data-iw-focus');
    if (focus) {
      var el = document.getElementById(focus);
      if (!el && focus.indexOf('-i') > 0) {
        // An item of a tree rebuilt since: the tree's tab stop instead.
        var tree = document.getElementById(focus.slice(0, focus.lastIndexOf('-i')));
        el = tree && tree.querySelector('li[role=treeitem][tabindex="0"]');
      }
      // A control the new page offers no more: the nearest one that it does.
      if (canFocus(el)) el.focus({ preventScroll: true });
      else focusNearest(focus, null, []);
    } else if (page) {
      // A page opened afresh starts in its first edit the user may change,
      // else on its first control (a tab control's active tab, say): never
      // on the page body.
      var first = page.querySelector('input.iw-edit:not([disabled]):not([readonly])') ||
        Array.prototype.slice.call(page.querySelectorAll(FOCUSABLE)).filter(canFocus)[0];
      if (first) first.focus({ preventScroll: true });
    }
    // A status that came with a whole new page is put into its region
    // again, once the page is there, so that screen readers read it out.
    var status = document.getElementById('iw-status');
    if (status && status.textContent) {
      var said = status.textContent;
      status.textContent = '';
      setTimeout(function () { status.textContent = said; }, 150);
    }
    unlock();
  }

  // A page restored from the browser's memory of it is older than its form
  // on the server: it is loaded anew. Any other must not stay locked.
  window.addEventListener('pageshow', function (e) {
    if (e.persisted) window.location.reload();
    else if (form) unlock();
  });

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
