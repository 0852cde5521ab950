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

const char *const kLiveScript =
    R"JS(// console.js - the web console's live status page: it shows the module's
// windows as /api/view describes them (the status window, and every modal
// sheet or dialog as an overlay), sends a person's input back as actions
// (/api/act), opens the configuration (/api/configure), draws the plots of the
// last hour (/api/plots), and refreshes all of it twice a second. Every text
// goes into the page as text, never as markup.
'use strict';

const csrf = document.querySelector('meta[name="csrf"]').content;
const state = { typing: {}, lastView: null, helpSeen: null };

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

async function post(path, body) {
  const r = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tolvane-Csrf': csrf },
    body: JSON.stringify(body),
  });
  let data = {};
  try { data = await r.json(); } catch (e) { data = { error: 'no answer' }; }
  if (r.status >= 400) showError(data.error || ('refused: ' + r.status));
  setTimeout(refresh, 30);
  return data;
}

function showError(text) {
  const box = document.getElementById('error');
  box.textContent = text;
  box.hidden = false;
  setTimeout(() => { box.hidden = true; }, 4000);
}

function act(windowId, part, op, fields) {
  return post('/api/act', Object.assign({ window: windowId, part: part, op: op }, fields));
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
function control(item, windowId, part, mine, origin) {
  let e;
  const disabled = !item.enabled || !mine;
  const key = windowId + ':' + part + ':' + item.id;
  switch (item.kind) {
    case 'label':
      e = el('div', { class: 'label' }, item.text);
      break;
    case 'group':
      e = el('div', { class: 'group' });
      e.appendChild(el('span', { class: 'legend' }, item.text.trim()));
      break;
    case 'button':
      e = el('button', { 'data-id': item.id, onclick: () => act(windowId, part, 'click', { id: item.id }) },
             item.text);
      e.disabled = disabled;
      break;
    case 'checkbox':
    case 'radio': {
      e = el('label', { class: item.kind });
      const box = el('input', { type: item.kind, 'data-id': item.id });
      box.checked = item.checked;
      box.disabled = disabled;
      box.addEventListener('click', (ev) => { ev.preventDefault(); act(windowId, part, 'click', { id: item.id }); });
      e.appendChild(box);
      e.appendChild(document.createTextNode(' ' + item.text));
      break;
    }
    case 'edit': {
      e = el('input', { type: 'text', 'data-id': item.id, spellcheck: 'false' });
      const typed = state.typing[key];
      e.value = typed !== undefined ? typed : item.text;
      e.disabled = disabled;
      const send = () => {
        const text = e.value;
        act(windowId, part, 'type', { id: item.id, text: text }).then(() => {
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
      e = el('div', { class: 'list', 'data-id': item.id });
      const width = item.rect[2] - item.rect[0];
      item.rows.forEach((row, index) => {
        const r = drawRow(row, width - 2);
        r.setAttribute('data-row', index);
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

function renderItems(container, items, windowId, part, mine, origin) {
  const focused = document.activeElement;
  const focusKey = focused && focused.dataset && focused.dataset.id !== undefined &&
    container.contains(focused) ? focused.dataset.id : null;
  const caret = focusKey !== null && focused.selectionStart !== undefined ? focused.selectionStart : null;
  container.replaceChildren(...items.map((i) => control(i, windowId, part, mine, origin)));
  if (focusKey !== null) {
    const again = container.querySelector('[data-id="' + focusKey + '"]');
    if (again) {
      again.focus();
      if (caret !== null && again.setSelectionRange) again.setSelectionRange(caret, caret);
    }
  }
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
                          'data-caption': m.caption });
  win.style.left = (40 + index * 30) + 'px';
  win.style.top = (30 + index * 30) + 'px';
  win.appendChild(el('div', { class: 'title' }, m.caption));
  if (!m.mine)
    win.appendChild(el('div', { class: 'notice' }, 'This dialog is open in another session.'));
  const body = el('div', { class: 'body' });
  const mine = m.mine && m.top;
  if (m.kind === 'sheet') {
    const tabs = el('div', { class: 'tabs' });
    m.tabs.forEach((t, i) => {
      const b = el('button', { class: 'tab' + (i === m.page ? ' current' : ''),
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
  const rows = view.destinations || [];
  dests.hidden = rows.length === 0;
  dests.tBodies[0].replaceChildren(...rows.map((d) => {
    const tr = el('tr', {});
    for (const v of [d.domain, d.running, d.limit + (d.limit < d.configured ?
                       ' (of ' + d.configured + ')' : ''), d.refused])
      tr.appendChild(el('td', {}, String(v)));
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
  if (w && w.status) renderStatus(w.status);
  const overlay = document.getElementById('overlay');
  const modals = (w && w.modals) || [];
  overlay.hidden = modals.length === 0;
  overlay.replaceChildren(...modals.map(renderModal));
  const configure = document.getElementById('configure');
  configure.disabled = !!(w && w.configure && w.configure.open);
  renderNotes(view);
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

// plot - an SVG chart of series over the minutes of the last hour.
function plot(id, title, minutes, series) {
  const W = 600, H = 140, P = 28;
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('viewBox', `0 0 ${W} ${H}`);
  svg.setAttribute('width', W);
  svg.setAttribute('height', H);
  let max = 1;
  for (const s of series) for (const m of minutes) max = Math.max(max, m[s.key] || 0);
  const x = (i) => P + (W - P - 8) * i / Math.max(minutes.length - 1, 1);
  const y = (v) => H - P + 4 - (H - P - 12) * v / max;
  const add = (tag, attrs, text) => {
    const e = document.createElementNS('http://www.w3.org/2000/svg', tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    svg.appendChild(e);
  };
  add('line', { x1: P, y1: y(0), x2: W - 8, y2: y(0), stroke: '#999' });
  add('text', { x: 2, y: y(max) + 4, 'font-size': 10 }, String(max));
  add('text', { x: 2, y: y(0), 'font-size': 10 }, '0');
  add('text', { x: P, y: H - 4, 'font-size': 10 }, '-60 min');
  add('text', { x: W - 40, y: H - 4, 'font-size': 10 }, 'now');
  series.forEach((s, n) => {
    const points = minutes.map((m, i) => `${x(i)},${y(m[s.key] || 0)}`).join(' ');
    add('polyline', { points: points, fill: 'none', stroke: s.colour, 'stroke-width': 2,
                      'data-series': s.key });
    add('text', { x: P + 10 + n * 110, y: 12, 'font-size': 11, fill: s.colour }, s.label);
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

loop();
plots();
)JS";

} // namespace tolvane::host
