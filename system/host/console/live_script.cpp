/*
 * live_script.cpp - the script of the console's live status page, served as
 * /console.js (live.cpp): it shows the module's windows as /api/view describes
 * them (the status window, and every modal sheet or dialog as an overlay),
 * sends a person's input back as actions (/api/act), opens the configuration
 * (/api/configure), draws the plots of the last hour from /api/plots, and
 * refreshes twice a second. Every text goes into the page as text, never as
 * markup. Kept in the program: the console loads nothing from elsewhere.
 */
#include "system/host/console/live.h"

namespace tolvane::host {

// Each refresh rebuilds the windows from /api/view, so whatever must outlast it is kept aside:
// render() saves scroll positions, focus and caret first and restores them by data-key
// (window:part:item), and state.typing holds typed text until the server has taken it. That entry
// is deleted only if unchanged, so "ab" typed while "a" is being sent survives. act() chains its
// requests through state.actions; a failed one is caught there, or it would block all later ones.
// Enter awaits state.pending so OK comes after the text. The C++ literal ends at the first )JS" in
// the text.
const char *const kLiveScript =
    R"JS(// console.js - the web console's live status page: it shows the module's
// windows as /api/view describes them (the status window, and every modal
// sheet or dialog as an overlay), sends a person's input back as actions
// (/api/act), opens the configuration (/api/configure), draws the plots of the
// last hour (/api/plots), and refreshes all of it twice a second. Every text
// goes into the page as text, never as markup.
'use strict';

const csrf = document.querySelector('meta[name="csrf"]').content;
const state = { typing: {}, lastView: null, helpSeen: null, refusals: {}, pending: Promise.resolve(),
                actions: Promise.resolve() };

function el(tag, attrs, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'style') Object.assign(e.style, v);
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  if (text !== undefined) e.textContent = text;
  return e;
}

// post - a change; its answer's data, with the status as data.status.
async function post(path, body, quiet) {
  const r = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tolvane-Csrf': csrf },
    body: JSON.stringify(body),
  });
  let data = {};
  try { data = await r.json(); } catch (e) { data = { error: 'no answer' }; }
  data.status = r.status;
  if (r.status >= 400 && !quiet) showError(data.error || ('refused: ' + r.status));
  setTimeout(refresh, 30);
  return data;
}

function showError(text) {
  const box = document.getElementById('error');
  box.textContent = text;
  box.hidden = false;
  setTimeout(() => { box.hidden = true; }, 4000);
}

// act - an action on a window. A modal window's refusal is shown in it until
// its next click is taken; an action that reached a modal window after it
// closed (404) needs no word.
// Actions go one after the other, in the order the person made them: a click
// on OK right after typing must find the typed text in the window (two
// requests at once may be answered in either order).
async function act(windowId, part, op, fields) {
  const modal = windowId !== 'status';
  const body = Object.assign({ window: windowId, part: part, op: op }, fields);
  const sent = state.actions.then(() => post('/api/act', body, modal));
  state.actions = sent.catch(() => {});
  const data = await sent;
  if (modal && (op === 'click' || (data.status >= 400 && data.status !== 404))) {
    if (data.status >= 400 && data.status !== 404) state.refusals[windowId] = data.error || ('refused: ' + data.status);
    else delete state.refusals[windowId];
    if (state.lastView) render(state.lastView);
  }
  return data;
}

function place(e, rect, origin) {
  const ox = origin ? origin[0] : 0, oy = origin ? origin[1] : 0;
  Object.assign(e.style, {
    position: 'absolute', left: (rect[0] - ox) + 'px', top: (rect[1] - oy) + 'px',
    width: Math.max(rect[2] - rect[0], 0) + 'px', height: Math.max(rect[3] - rect[1], 0) + 'px',
  });
}

// drawRow - one list row from the operations its drawing routine recorded.
function drawRow(row, width) {
  const r = el('div', { class: 'row' + (row.selected ? ' selected' : ''),
                        style: { height: row.h + 'px', position: 'relative', width: width + 'px' } });
  for (const op of row.ops) {
    if (op.k === 'fill' || op.k === 'focus') {
      const d = el('div', { class: op.k === 'focus' ? 'focus' : 'fill' });
      place(d, op.r);
      if (op.k === 'fill') d.style.background = op.c;
      r.appendChild(d);
    } else if (op.k === 'line') {
      const d = el('div', { class: 'rule' });
      d.style.position = 'absolute';
      d.style.left = op.r[0] + 'px';
      d.style.top = op.r[1] + 'px';
      d.style.width = Math.max(op.r[2] - op.r[0], 1) + 'px';
      d.style.borderTop = op.w + 'px solid ' + op.c;
      r.appendChild(d);
    } else if (op.k === 'text') {
      const clip = el('div', { class: 'clip' });
      place(clip, op.clip || [0, 0, width, row.h]);
      if (op.opaque) clip.style.background = op.bg;
      const t = el('span', { class: 'text' }, op.t);
      const left = op.x - (op.clip ? op.clip[0] : 0);
      t.style.left = left + 'px';
      t.style.color = op.c;
      if (op.align === 'center') t.style.transform = 'translateX(-50%)';
      if (op.align === 'right') t.style.transform = 'translateX(-100%)';
      clip.appendChild(t);
      r.appendChild(clip);
    }
  }
  return r;
}

// control - one item of a window, by kind; windowId and part say where input goes.
function control(item, windowId, part, mine, origin, name) {
  let e;
  const disabled = !item.enabled || !mine;
  const key = windowId + ':' + part + ':' + item.id;
  switch (item.kind) {
    case 'label':
      // a label taller than a line holds a paragraph: it wraps
      e = el('div', { class: 'label' + (item.rect[3] - item.rect[1] > 24 ? ' wrap' : ''),
                      'data-id': item.id }, item.text);
      if (item.note) e.appendChild(el('span', { class: 'state-note' }, ' (' + item.note + ')'));
      break;
    case 'group':
      e = el('div', { class: 'group' });
      e.appendChild(el('span', { class: 'legend' }, item.text.trim()));
      break;
    case 'button':
      e = el('button', { 'data-id': item.id, 'data-key': key,
                         onclick: () => act(windowId, part, 'click', { id: item.id }) }, item.text);
      e.disabled = disabled;
      break;
    case 'checkbox':
    case 'radio': {
      e = el('label', { class: item.kind });
      const box = el('input', { type: item.kind, 'data-id': item.id, 'data-key': key });
      box.checked = item.checked;
      box.disabled = disabled;
      box.addEventListener('click', (ev) => { ev.preventDefault(); act(windowId, part, 'click', { id: item.id }); });
      e.appendChild(box);
      e.appendChild(document.createTextNode(' ' + item.text));
      break;
    }
    case 'edit': {
      e = el('input', { type: 'text', 'data-id': item.id, 'data-key': key, spellcheck: 'false' });
      if (name) e.setAttribute('aria-label', name);
      const typed = state.typing[key];
      e.value = typed !== undefined ? typed : item.text;
      e.disabled = disabled;
      const send = () => {
        const text = e.value;
        state.pending = act(windowId, part, 'type', { id: item.id, text: text }).then(() => {
          if (state.typing[key] === text) delete state.typing[key];
        });
      };
      let timer = null;
      e.addEventListener('input', () => {
        state.typing[key] = e.value;
        clearTimeout(timer);
        timer = setTimeout(send, 250);
      });
      e.addEventListener('change', () => { clearTimeout(timer); send(); });
      break;
    }
    case 'header':
      e = el('div', { class: 'header' });
      for (const c of item.columns)
        e.appendChild(el('span', { style: { width: c.width + 'px' } }, c.title));
      break;
    case 'list': {
      e = el('div', { class: 'list', 'data-id': item.id, 'data-key': key, role: 'listbox',
                      tabindex: mine ? '0' : '-1' });
      if (name) e.setAttribute('aria-label', name);
      if (mine) e.addEventListener('keydown', (ev) => listKey(ev, item, windowId, part));
      const width = item.rect[2] - item.rect[0];
      item.rows.forEach((row, index) => {
        const r = drawRow(row, width - 2);
        r.setAttribute('data-row', index);
        r.setAttribute('role', 'option');
        r.setAttribute('aria-selected', row.selected ? 'true' : 'false');
        if (row.id) r.appendChild(jobLink(row));
        if (mine) {
          r.addEventListener('click', (ev) =>
            act(windowId, part, 'select', { id: item.id, index: index, toggle: ev.ctrlKey || ev.metaKey }));
          r.addEventListener('dblclick', () => act(windowId, part, 'activate', { id: item.id, index: index }));
        }
        e.appendChild(r);
      });
      break;
    }
    default:
      e = el('div');
  }
  place(e, item.rect, origin);
  e.classList.add('item');
  return e;
}

// jobLink - a connection row's job: a link to its page at the row's right
// end, and a detail line as its tooltip (the recipient domain, the server and
// the step as the module drew them, how long the console has seen it run).
function jobLink(row) {
  const texts = row.ops.filter((o) => o.k === 'text').map((o) => o.t.trim());
  const detail = 'job ' + row.id + (row.domain ? ' to ' + row.domain : '') +
    (row.recipients > 1 ? ' and ' + (row.recipients - 1) + ' more' : '') +
    (texts[0] ? ', server ' + texts[0] : '') + (texts[1] ? ', ' + texts[1] : '') +
    ', for ' + row.seconds + ' s';
  const a = el('a', { class: 'job-link', href: '/queue/job?id=' + encodeURIComponent(row.id),
                      title: detail, target: '_blank' }, row.id);
  return a;
}

// listKey - the keys of a list: the arrows move the selection, Enter opens
// the selected row (as a double click), Delete presses the window's Remove
// button when it has one.
function listKey(ev, item, windowId, part) {
  const at = item.rows.findIndex((r) => r.selected);
  let index = null;
  if (ev.key === 'ArrowDown') index = Math.min(at + 1, item.rows.length - 1);
  else if (ev.key === 'ArrowUp') index = Math.max(at - 1, 0);
  else if (ev.key === 'Home') index = 0;
  else if (ev.key === 'End') index = item.rows.length - 1;
  if (index !== null && index >= 0) {
    ev.preventDefault();
    ev.stopPropagation();
    act(windowId, part, 'select', { id: item.id, index: index });
  } else if (ev.key === 'Enter' && at >= 0) {
    ev.preventDefault();
    ev.stopPropagation();
    act(windowId, part, 'activate', { id: item.id, index: at });
  } else if (ev.key === 'Delete' && at >= 0) {
    const remove = [...ev.currentTarget.parentNode.querySelectorAll('button')]
      .find((b) => /^Remove\b/.test(b.textContent) && !b.disabled);
    if (remove) {
      ev.preventDefault();
      remove.click();
    }
  }
}

// renderItems - the items of a window into container; an edit or list is
// named by the label that stands before it.
function renderItems(container, items, windowId, part, mine, origin) {
  let name = '';
  container.replaceChildren(...items.map((i) => {
    const c = control(i, windowId, part, mine, origin, name);
    if (i.kind === 'label' || i.kind === 'group') name = i.text.trim().replace(/:$/, '');
    return c;
  }));
}

// focused - what has the keyboard focus (its key and caret), to give it back
// after a refresh drew the windows anew.
function focused() {
  const f = document.activeElement;
  if (!f || !f.dataset || !f.dataset.key) return null;
  return { key: f.dataset.key, caret: typeof f.selectionStart === 'number' ? f.selectionStart : null };
}

function refocus(saved) {
  if (!saved) return false;
  const again = [...document.querySelectorAll('[data-key]')].find((e) => e.dataset.key === saved.key);
  if (!again || again.disabled) return false;
  if (document.activeElement !== again) again.focus({ preventScroll: true });
  if (saved.caret !== null && again.setSelectionRange) again.setSelectionRange(saved.caret, saved.caret);
  return true;
}

// focusables - where Tab may go inside a modal window.
function focusables(win) {
  return [...win.querySelectorAll('button, input, [tabindex="0"]')].filter((e) => !e.disabled);
}

// The keys of a modal window of this session: Tab stays inside it, Enter is
// OK and Escape Cancel (the buttons 1 and 2 of the dialog library's sheets
// and dialogs); a field's typing is sent before OK.
document.addEventListener('keydown', async (ev) => {
  const view = state.lastView;
  const m = view && view.windows && (view.windows.modals || []).find((x) => x.top);
  const win = document.querySelector('#overlay .modal.top');
  if (!m || !m.mine || !win) return;
  const part = m.kind === 'sheet' ? 'sheet' : 'page';
  if (ev.key === 'Tab') {
    const all = focusables(win);
    if (all.length === 0) return;
    const at = all.indexOf(document.activeElement);
    const next = ev.shiftKey ? (at <= 0 ? all.length - 1 : at - 1) : (at < 0 || at === all.length - 1 ? 0 : at + 1);
    ev.preventDefault();
    all[next].focus();
  } else if (ev.key === 'Escape') {
    ev.preventDefault();
    act(m.id, part, 'click', { id: 2 });
  } else if (ev.key === 'Enter' && ev.target.tagName !== 'BUTTON') {
    ev.preventDefault();
    if (ev.target.tagName === 'INPUT' && ev.target.type === 'text')
      ev.target.dispatchEvent(new Event('change'));
    await state.pending;
    act(m.id, part, 'click', { id: 1 });
  }
});

// listViews - where each list of the page stands: its scroll, whether it
// showed its newest row, and where its selected row stood in the view.
function listViews() {
  const views = {};
  for (const list of document.querySelectorAll('.list[data-key]')) {
    const selected = list.querySelector('.row.selected');
    views[list.dataset.key] = {
      top: list.scrollTop,
      newest: list.scrollTop + list.clientHeight >= list.scrollHeight - 2,
      selected: selected ? selected.offsetTop - list.scrollTop : null,
    };
  }
  return views;
}

// keepListViews - each list as it stood before the refresh: its selected row
// where it was while there is one; else at its newest row when it showed it
// (a new list too); else where the person scrolled it.
function keepListViews(views) {
  for (const list of document.querySelectorAll('.list[data-key]')) {
    const before = views[list.dataset.key];
    const selected = list.querySelector('.row.selected');
    if (before && before.selected !== null && selected)
      list.scrollTop = selected.offsetTop - before.selected;
    else if (!before || before.newest) list.scrollTop = list.scrollHeight;
    else list.scrollTop = before.top;
  }
}

// selectingText - the person is selecting text in the status window (to copy
// it): the window is not redrawn under the selection.
function selectingText() {
  const s = window.getSelection();
  return !!s && !s.isCollapsed && document.getElementById('status').contains(s.anchorNode);
}

function renderStatus(status) {
  const box = document.getElementById('status');
  document.getElementById('caption').textContent = status.caption;
  const r = status.rect;
  box.style.width = (r[2] - r[0]) + 'px';
  box.style.height = (r[3] - r[1]) + 'px';
  box.style.minWidth = status.min[0] + 'px';
  renderItems(box, status.items, 'status', 'window', true);
}

function renderModal(m, index) {
  const win = el('div', { class: 'modal' + (m.top ? ' top' : ''), 'data-modal': m.kind,
                          'data-caption': m.caption, role: 'dialog', 'aria-modal': 'true',
                          'aria-labelledby': 'modal-title-' + m.id });
  win.style.left = (40 + index * 30) + 'px';
  win.style.top = (30 + index * 30) + 'px';
  win.appendChild(el('div', { class: 'title', id: 'modal-title-' + m.id }, m.caption));
  if (!m.mine) {
    const notice = el('div', { class: 'notice' }, 'This dialog is open in another session. ' +
                      'Take it over here? What was typed there and not yet sent is lost. ');
    notice.appendChild(el('button', { id: 'take-over',
                                      onclick: () => post('/api/configure', { take_over: true }) },
                          'Take it over'));
    win.appendChild(notice);
  }
  if (state.refusals[m.id])
    win.appendChild(el('div', { class: 'refusal', role: 'alert' }, state.refusals[m.id]));
  const body = el('div', { class: 'body' });
  const mine = m.mine && m.top;
  if (m.kind === 'sheet') {
    const tabs = el('div', { class: 'tabs' });
    m.tabs.forEach((t, i) => {
      const b = el('button', { class: 'tab' + (i === m.page ? ' current' : ''), 'data-key': m.id + ':tab:' + i,
                               onclick: () => act(m.id, 'sheet', 'tab', { index: i }) }, t);
      b.disabled = !mine;
      tabs.appendChild(b);
    });
    body.appendChild(tabs);
    const page = el('div', { class: 'page' });
    const pr = m.page_rect;
    page.style.width = (pr[2] - pr[0]) + 'px';
    page.style.height = (pr[3] - pr[1]) + 'px';
    renderItems(page, m.items, m.id, 'page', mine);
    body.appendChild(page);
    const buttons = el('div', { class: 'buttons' });
    renderItems(buttons, m.buttons.map((b) => Object.assign({}, b, { rect: [0, 0, 80, 26] })),
                m.id, 'sheet', mine);
    for (const b of buttons.children) b.style.position = 'static';
    body.appendChild(buttons);
  } else {
    const page = el('div', { class: 'page' });
    const r = m.rect;
    page.style.width = (r[2] - r[0]) + 'px';
    page.style.height = (r[3] - r[1]) + 'px';
    renderItems(page, m.items, m.id, 'page', mine);
    body.appendChild(page);
  }
  win.appendChild(body);
  return win;
}

function renderNotes(view) {
  const help = document.getElementById('help');
  help.replaceChildren();
  for (const h of view.help.slice(0, 1)) {
    help.appendChild(document.createTextNode('Help was asked for: '));
    help.appendChild(el('a', { href: '/help/' + encodeURIComponent(h.topic), target: '_blank',
                               id: 'help-link' }, 'help topic ' + h.topic));
  }
  const notes = document.getElementById('notes');
  notes.replaceChildren(...view.notes.slice(0, 5).map((n) =>
    el('li', {}, n.time + ' ' + (n.caption ? n.caption + ': ' : '') + n.text)));
  const dests = document.getElementById('destinations');
  const rows = (view.destinations && view.destinations.rows) || [];
  dests.hidden = rows.length === 0;
  dests.tBodies[0].replaceChildren(...rows.map((d) => {
    const tr = el('tr', { 'data-domain': d.domain });
    const limit = d.configured === 0 ? '' : d.limit + (d.limit < d.configured ?
                    ' (of ' + d.configured + ')' : '');
    for (const v of [d.domain || '-', d.running, limit, d.refused, d.deferred, d.failed])
      tr.appendChild(el('td', {}, String(v)));
    tr.appendChild(el('td', { class: 'last-error' }, d.last_error || ''));
    return tr;
  }));
  const s = view.state;
  document.getElementById('module-state').textContent =
    s.known ? (s.online ? 'online' : 'offline') + ', ' + (s.paused ? 'paused' : 'running') : '';
}

function render(view) {
  const first = state.lastView === null;
  state.lastView = view;
  const w = view.windows;
  const views = listViews();
  const hadFocus = focused();
  const hadModals = document.querySelectorAll('#overlay .modal').length;
  if (w && w.status && !selectingText()) renderStatus(w.status);
  const overlay = document.getElementById('overlay');
  const modals = (w && w.modals) || [];
  overlay.hidden = modals.length === 0;
  overlay.replaceChildren(...modals.map(renderModal));
  keepListViews(views);
  const win = document.querySelector('#overlay .modal.top');
  const ownModal = modals.some((x) => x.top && x.mine);
  if (!refocus(hadFocus) && win && ownModal && !win.contains(document.activeElement)) {
    const first = focusables(win).find((e) => e.tagName === 'INPUT') || focusables(win)[0];
    if (first) first.focus(); // a modal window takes the focus when it opens
  }
  if (hadModals > 0 && modals.length === 0) state.backToConfigure = true;
  const configure = document.getElementById('configure');
  configure.disabled = !!(w && w.configure && w.configure.open);
  if (state.backToConfigure && !configure.disabled) { // the closed sheet gives the focus back
    state.backToConfigure = false;
    if (!document.activeElement || document.activeElement === document.body) configure.focus();
  }
  renderNotes(view);
  const frame = document.getElementById('frame');
  frame.dataset.renders = Number(frame.dataset.renders || 0) + 1; // how many refreshes were drawn
  if (first) fitToPage();
}

async function refresh() {
  try {
    const r = await fetch('/api/view', { cache: 'no-store' });
    if (r.ok) render(await r.json());
  } catch (e) { /* the next turn tries again */ }
}

function loop() {
  refresh().finally(() => setTimeout(loop, 500));
}

// clock - the local hour and minute of a minute number (minutes since 1970).
function clock(minute) {
  const d = new Date(minute * 60000);
  return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
}

// plot - an SVG chart of series over the minutes of the last hour: ticks on
// both axes, a legend, and each minute's values when the pointer is over it.
function plot(id, title, minutes, series) {
  const W = 600, H = 150, L = 34, R = 8, T = 18, B = 20;
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('viewBox', `0 0 ${W} ${H}`);
  svg.setAttribute('width', W);
  svg.setAttribute('height', H);
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-label', title);
  let max = 1;
  for (const s of series) for (const m of minutes) max = Math.max(max, m[s.key] || 0);
  const n = Math.max(minutes.length - 1, 1);
  const x = (i) => L + (W - L - R) * i / n;
  const y = (v) => H - B - (H - B - T) * v / max;
  const add = (tag, attrs, text, parent) => {
    const e = document.createElementNS('http://www.w3.org/2000/svg', tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    (parent || svg).appendChild(e);
    return e;
  };
  for (const v of [...new Set([0, Math.round(max / 2), max])]) { // the value axis
    add('line', { x1: L, y1: y(v), x2: W - R, y2: y(v), stroke: v ? '#ddd' : '#999' });
    add('text', { x: L - 4, y: y(v) + 3, 'font-size': 10, 'text-anchor': 'end' }, String(v));
  }
  minutes.forEach((m, i) => { // the time axis: a tick every quarter of an hour
    if (m.minute % 15 !== 0 && i !== minutes.length - 1) return;
    add('line', { x1: x(i), y1: H - B, x2: x(i), y2: H - B + 4, stroke: '#999' });
    add('text', { x: x(i), y: H - 6, 'font-size': 10, 'text-anchor': 'middle' },
        i === minutes.length - 1 ? 'now' : clock(m.minute));
  });
  series.forEach((s, k) => {
    const points = minutes.map((m, i) => `${x(i)},${y(m[s.key] || 0)}`).join(' ');
    add('polyline', { points: points, fill: 'none', stroke: s.colour, 'stroke-width': 2,
                      'data-series': s.key });
    add('rect', { x: L + 4 + k * 110, y: 4, width: 10, height: 10, fill: s.colour });
    add('text', { x: L + 18 + k * 110, y: 13, 'font-size': 11 }, s.label);
  });
  minutes.forEach((m, i) => { // each minute's values on hover
    const cell = add('rect', { x: x(i) - (W - L - R) / n / 2, y: T, width: (W - L - R) / n,
                               height: H - B - T, fill: 'transparent', class: 'minute' });
    add('title', {}, clock(m.minute) + ': ' + series.map((s) => s.label + ' ' + (m[s.key] || 0)).join(', '), cell);
  });
  const box = document.getElementById(id);
  box.replaceChildren(el('div', { class: 'plot-title' }, title), svg);
}

async function plots() {
  try {
    const r = await fetch('/api/plots', { cache: 'no-store' });
    if (r.ok) {
      const data = await r.json();
      plot('plot-outcomes', 'Recipients per minute', data.minutes, [
        { key: 'delivered', label: 'delivered', colour: '#2a7' },
        { key: 'deferred', label: 'deferred', colour: '#d90' },
        { key: 'failed', label: 'failed', colour: '#c33' },
      ]);
      plot('plot-queue', 'Jobs in the queue', data.minutes, [
        { key: 'queue', label: 'queue size', colour: '#36c' },
      ]);
    }
  } catch (e) { /* later */ }
  setTimeout(plots, 10000);
}

function selectedHistoryRows() {
  const list = document.querySelector('#status .list[data-id="100"]');
  if (!list) return [];
  return [...list.querySelectorAll('.row.selected')].map((r) => Number(r.dataset.row));
}

document.getElementById('configure').addEventListener('click', () => post('/api/configure', {}));
document.getElementById('copy').addEventListener('click', async () => {
  const data = await act('status', 'window', 'copy', { id: 100, rows: selectedHistoryRows() });
  const out = document.getElementById('copied');
  out.value = data.text || '';
  out.hidden = false;
  if (navigator.clipboard && data.text) navigator.clipboard.writeText(data.text).catch(() => {});
});

let resizeTimer = null;
function fitToPage() {
  const width = Math.floor(document.getElementById('frame').clientWidth);
  const view = state.lastView;
  if (!view || !view.windows || !view.windows.status) return;
  const r = view.windows.status.rect;
  if (Math.abs(width - (r[2] - r[0])) > 4)
    act('status', 'window', 'layout', { width: width, height: r[3] - r[1] });
}
window.addEventListener('resize', () => { clearTimeout(resizeTimer); resizeTimer = setTimeout(fitToPage, 300); });

// The heartbeat runs in a worker, whose timers a hidden tab does not slow down:
// a sheet whose page is closed is cancelled within seconds, not one whose tab
// is only in the background.
if (window.Worker) new Worker('/heartbeat.js');

loop();
plots();
)JS";

// Runs as a worker started by console.js, so it has no access to the page and knows neither its
// csrf value nor its windows; the session has to come with the request itself. The first beat goes
// out two seconds after the start, not at once. A failed request is swallowed and the timer goes
// on, so the beats resume by themselves once the console answers again. Each open page starts its
// own worker, which ends with the page, and that is what stops the beats.
const char *const kHeartbeatScript =
    R"JS(// heartbeat.js - tells the console every two seconds that the page that
// opened it is still open (a configuration sheet is kept only while it is).
'use strict';
setInterval(() => { fetch('/api/heartbeat', { cache: 'no-store' }).catch(() => {}); }, 2000);
)JS";

} // namespace tolvane::host
