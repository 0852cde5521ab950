// console_test.js - the web console in a real browser (Debian's chromium driven
// by playwright-core), clicked through as a person would: Pause and release,
// Poll now, Configure (the poll interval 2 becomes 5), an access-list entry
// added, changed and removed with TOLVANEE.ACL following, Cancel still saving,
// help topic 120, a second session that cannot drive the sheet until it takes
// it over, a closed tab releasing the sheet within seconds, the entry dialog
// refusing what TOLVANEE.ACL cannot hold (the file left byte for byte), a
// `config set` made while the sheet is open kept after OK, a pause from the
// command line shown in the window, and the status rows changing without a
// reload while a delivery waits for its name server.
// Starts `tolvane run --console` on loopback and stops it by its PID; keeps a
// screenshot of each window under TV_SHOTS (default build/browser).
'use strict';

const assert = require('assert');
const dgram = require('dgram');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { sleep, until, tv, shot, launch, startHost, stopHost, finish } =
  require('./browser_support');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tv_browser_'));
const base = path.join(work, 'base');
let run = null;
let browser = null;
let passed = 0;

function step(name) {
  console.log('-- ' + name);
}

function aclFile() {
  const f = path.join(base, 'TOLVANEE.ACL');
  return fs.existsSync(f) ? fs.readFileSync(f, 'latin1') : null;
}

// The page's handles on the module's windows.
const status = (page) => page.locator('#status');
const modal = (page, n) => page.locator('#overlay .modal').nth(n);
const item = (scope, id) => scope.locator(`[data-id="${id}"]`);

async function sheetOk(page) {
  await modal(page, 0).locator('.buttons button', { hasText: 'OK' }).click();
  await until('the sheet to close', async () => await page.locator('#overlay').isHidden());
}

async function sheetCancel(page) {
  await modal(page, 0).locator('.buttons button', { hasText: 'Cancel' }).click();
  await until('the sheet to close', async () => await page.locator('#overlay').isHidden());
}

async function openSheet(page) {
  await page.locator('#configure').click();
  await until('the sheet', async () => (await page.locator('#overlay .modal[data-modal="sheet"]').count()) === 1);
}

async function secondPage(page) {
  await modal(page, 0).locator('.tab', { hasText: 'SSL and access control' }).click();
  await until('page 2', async () => (await item(modal(page, 0), 120).count()) === 1);
}

// typeInto - text typed into an edit field, and the page's change of it
// answered by the console (a loaded machine answers late)
async function typeInto(input, text) {
  const answered = input.page().waitForResponse((r) => r.url().endsWith('/api/act') &&
    (r.request().postData() || '').includes(`"text":${JSON.stringify(text)}`), { timeout: 15000 });
  await input.fill(text);
  await input.press('Tab'); // the change is sent when the field is left
  await answered;
}

async function main() {
  // a name server that never answers: a delivery then waits in plain sight
  const dns = dgram.createSocket('udp4');
  await new Promise((r) => dns.bind(0, '127.0.0.1', r));
  const dnsPort = dns.address().port;

  tv(['init', '--base', base, '--myname', 'client.test']);
  const iniPath = path.join(base, 'TOLVANE.INI');
  let ini = fs.readFileSync(iniPath, 'latin1');
  ini = ini.replace(/\[TolvaneE\]/i, `[TolvaneE]\r\nNAMESERVERS: 127.0.0.1:${dnsPort}\r\nDNS_TIMEOUT: 30\r\nPOLL: 30`);
  fs.writeFileSync(iniPath, ini, 'latin1');
  const host = await startHost(base, work);
  run = host.run;
  const { token, origin } = host;

  browser = await launch();
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 } });
  const page = await context.newPage();
  await page.goto(`${origin}/?token=${token}`);
  assert.strictEqual(new URL(page.url()).search, '', 'the token leaves the address bar');
  await until('the status window', async () => (await item(status(page), 201).count()) === 1);
  await page.evaluate(() => { window.notReloaded = true; });
  await shot(page, 'status-window');

  step('Pause and release');
  const pause = item(status(page), 202);
  const pollNow = item(status(page), 201);
  await pause.click();
  await until('Poll now disabled', async () => await pollNow.isDisabled());
  assert.match(tv(['poll', '--base', base]), /paused/);
  await item(status(page), 202).click();
  await until('Poll now enabled', async () => await item(status(page), 201).isEnabled());
  passed++;

  step('Poll now');
  await item(status(page), 201).click();
  await until('the history line', async () => (await item(status(page), 100).innerText()).includes('Forcing poll.'));
  passed++;

  step('the history keeps its newest line in view, the place the person scrolled to, and a selection');
  const history = item(status(page), 100);
  const forced = async () => ((await history.innerText()).match(/Forcing poll\./g) || []).length;
  const refreshed = async (times) => { // the page drew the view this many times more
    const renders = async () => Number(await page.locator('#frame').getAttribute('data-renders'));
    const from = await renders();
    await until('a refresh', async () => (await renders()) >= from + times);
  };
  const scroll = () => history.evaluate((l) => ({ top: l.scrollTop, height: l.clientHeight, all: l.scrollHeight }));
  for (let n = await forced(); n < 25; n++) {
    await item(status(page), 201).click();
    await until('line ' + (n + 1), async () => (await forced()) > n);
  }
  await refreshed(2);
  let at = await scroll();
  assert.ok(at.all > at.height, 'the history overflows its list');
  assert.ok(at.top + at.height >= at.all - 2, 'at the newest line: ' + JSON.stringify(at));
  await history.evaluate((l) => { l.scrollTop = 0; });
  await refreshed(3);
  assert.strictEqual((await scroll()).top, 0, 'where the person scrolled to');
  await history.evaluate((l) => { l.scrollTop = l.scrollHeight; }); // back at the newest line
  await refreshed(2);
  await history.locator('.row').last().click(); // a selection there: new lines would push it up
  await until('the row selected', async () => (await history.locator('.row.selected').count()) === 1);
  const selectedAt = () => history.evaluate((l) => l.querySelector('.row.selected').offsetTop - l.scrollTop);
  const selectedBefore = await selectedAt();
  for (let n = await forced(), end = n + 3; n < end; n++) {
    await item(status(page), 201).click();
    await until('line ' + (n + 1), async () => (await forced()) > n);
  }
  await refreshed(3);
  assert.strictEqual(await selectedAt(), selectedBefore, 'the selected line holds its place while lines arrive');
  await shot(page, 'status-window-history');
  passed++;

  step('Configure: the poll interval 2 becomes 5');
  await openSheet(page);
  const sheet = modal(page, 0);
  assert.strictEqual(await sheet.locator('.title').innerText(), 'Tolvane SMTP Client (end-to-end version)');
  assert.strictEqual(await item(sheet, 101).inputValue(), '30');
  await shot(page, 'sheet-general');
  await typeInto(item(sheet, 101), '2');
  await sheetOk(page);
  await openSheet(page);
  assert.strictEqual(await item(modal(page, 0), 101).inputValue(), '5');
  passed++;

  step('help topic 120');
  await modal(page, 0).locator('.buttons button', { hasText: 'Help' }).click();
  const link = page.locator('#help-link');
  await until('the help link', async () => (await link.count()) === 1);
  const help = await context.newPage();
  await help.goto(`${origin}/help/120`);
  assert.match(await help.content(), /Poll the queue every/);
  await shot(help, 'help-120');
  await help.close();

  step('a second session sees the sheet but cannot drive it');
  const other = await browser.newContext();
  const otherPage = await other.newPage();
  await otherPage.goto(`${origin}/?token=${token}`);
  await until('the other view', async () => (await otherPage.locator('#overlay .modal .notice').count()) === 1);
  assert.ok(await item(modal(otherPage, 0), 101).isDisabled());
  const forged = await otherPage.evaluate(async () => {
    const csrf = document.querySelector('meta[name="csrf"]').content;
    const id = (await (await fetch('/api/view')).json()).windows.modals[0].id;
    const r = await fetch('/api/act', { method: 'POST', headers: { 'X-Tolvane-Csrf': csrf },
      body: JSON.stringify({ window: id, part: 'sheet', op: 'click', id: 1 }) });
    return r.status;
  });
  assert.strictEqual(forged, 403);
  await other.close();
  passed++;

  step('Cancel still saves');
  const before = fs.statSync(iniPath).mtimeMs;
  await sleep(20);
  await sheetCancel(page);
  await until('TOLVANE.INI rewritten', async () => fs.statSync(iniPath).mtimeMs > before);
  assert.match(fs.readFileSync(iniPath, 'latin1'), /Poll : 5/);
  passed++;

  step('an access-list entry added, changed and removed');
  await openSheet(page);
  await secondPage(page);
  await shot(page, 'sheet-ssl-and-access-control');
  await item(modal(page, 0), 120).click();
  await until('the entry dialog', async () => (await page.locator('#overlay .modal[data-modal="dialog"]').count()) === 1);
  const entry = modal(page, 1);
  assert.strictEqual(await entry.locator('.title').innerText(), 'Edit connection controls for a site');
  await typeInto(item(entry, 101), 'example.org');
  await item(entry, 103).click();
  await until('forbid checked', async () => await item(modal(page, 1), 103).isChecked());
  await shot(page, 'entry-dialog');
  await item(modal(page, 1), 1).click();
  await until('the new row', async () => (await item(modal(page, 0), 101).innerText()).includes('example.org'));
  assert.match(await item(modal(page, 0), 101).innerText(), /Yes/);
  await sheetOk(page);
  await until('TOLVANEE.ACL written', async () => aclFile() === 'example.org,9,\r\n');

  await openSheet(page);
  await secondPage(page);
  await item(modal(page, 0), 101).locator('.row').first().dblclick();
  await until('the entry dialog', async () => (await page.locator('#overlay .modal[data-modal="dialog"]').count()) === 1);
  assert.strictEqual(await item(modal(page, 1), 101).inputValue(), 'example.org');
  await item(modal(page, 1), 132).click();
  await until('always checked', async () => await item(modal(page, 1), 132).isChecked());
  await item(modal(page, 1), 1).click();
  await until('the row says Always', async () => (await item(modal(page, 0), 101).innerText()).includes('Always'));
  await sheetOk(page);
  await until('TOLVANEE.ACL changed', async () => aclFile() === 'example.org,13,\r\n');

  await openSheet(page);
  await secondPage(page);
  await item(modal(page, 0), 101).locator('.row').first().click();
  await item(modal(page, 0), 122).click();
  await until('the row gone', async () => (await item(modal(page, 0), 101).locator('.row').count()) === 0);
  await sheetOk(page);
  await until('TOLVANEE.ACL emptied', async () => aclFile() === '');
  passed++;

  step('the entry dialog refuses what TOLVANEE.ACL cannot hold; OK leaves the file as it was');
  const handWritten = 'b.example,2,keep this, and this too\r\n127.0.0.*,0\r\n';
  fs.writeFileSync(path.join(base, 'TOLVANEE.ACL'), handWritten, 'latin1');
  await openSheet(page);
  await secondPage(page);
  await item(modal(page, 0), 120).click();
  await until('the entry dialog', async () => (await page.locator('#overlay .modal[data-modal="dialog"]').count()) === 1);
  const refusal = page.locator('#overlay .modal[data-modal="dialog"] .refusal');
  for (const [pattern, comment, why] of [['a.example,5', '', /comma/],
                                         ['a.example', 'first, second', /comment cannot hold a comma/],
                                         ['', '', /pattern is empty/],
                                         ['x'.repeat(300) + '.example', '', /308 characters long/]]) {
    for (const [id, text] of [[101, pattern], [102, comment]])
      if (await item(modal(page, 1), id).inputValue() !== text) await typeInto(item(modal(page, 1), id), text);
    await item(modal(page, 1), 1).click();
    await until('the refusal ' + why, async () => (await refusal.count()) === 1 && why.test(await refusal.innerText()));
    assert.strictEqual(await page.locator('#overlay .modal[data-modal="dialog"]').count(), 1, 'the dialog stays open');
  }
  // OK at once after typing, without leaving the field first: the typed text is what OK finds
  await item(modal(page, 1), 101).fill('at-once.example,1');
  await item(modal(page, 1), 1).click();
  await until('the refusal of the text typed just before', async () => (await refusal.count()) === 1 &&
              /comma/.test(await refusal.innerText()) && !/characters long/.test(await refusal.innerText()));
  await shot(page, 'entry-dialog-refusal');
  await item(modal(page, 1), 2).click(); // Cancel
  await until('the entry dialog closed', async () => (await page.locator('#overlay .modal').count()) === 1);
  assert.strictEqual(await item(modal(page, 0), 101).locator('.row').count(), 2);
  await sheetOk(page);
  await sleep(300); // the page's Apply has run when the sheet closed; give a stray write time to show
  assert.strictEqual(aclFile(), handWritten, 'byte for byte');
  passed++;

  step('a config set made while the sheet is open stays after OK');
  await openSheet(page);
  assert.notStrictEqual(await item(modal(page, 0), 116).inputValue(), '7');
  tv(['config', 'set', '--base', base, 'maxthreads', '7']);
  await sheetOk(page);
  assert.match(tv(['config', 'get', '--base', base, 'maxthreads']), /^7\b/m);
  passed++;

  step('a second session takes the sheet over; a closed tab releases it within seconds');
  const owner = await browser.newContext();
  const ownerPage = await owner.newPage();
  await ownerPage.goto(`${origin}/?token=${token}`);
  await until('the other status window', async () => (await item(status(ownerPage), 201).count()) === 1);
  await openSheet(ownerPage);
  await until('the notice', async () => (await page.locator('#overlay .modal .notice').count()) === 1);
  await page.locator('#take-over').click();
  await until('the sheet mine', async () => await item(modal(page, 0), 101).isEnabled());
  await until('the owner sees the notice', async () => (await ownerPage.locator('#take-over').count()) === 1);
  await sheetCancel(page);
  await openSheet(ownerPage);
  await until('Configure taken', async () => await page.locator('#configure').isDisabled());
  const closed = Date.now();
  await owner.close(); // the tab goes without a word
  await until('Configure released', async () => await page.locator('#configure').isEnabled(), 30000);
  const released = (Date.now() - closed) / 1000;
  console.log(`   released ${released.toFixed(1)} s after the tab closed`);
  assert.ok(released < 25, 'released within seconds');
  await openSheet(page);
  await sheetCancel(page);
  passed++;

  step('a pause from the command line is shown in the window');
  tv(['pause', '--base', base]);
  await until('Poll now disabled', async () => await item(status(page), 201).isDisabled());
  await until('the status text says paused', async () => /paused/.test(await item(status(page), 102).innerText()));
  await shot(page, 'status-window-paused');
  tv(['resume', '--base', base]);
  await until('Poll now enabled', async () => await item(status(page), 201).isEnabled());
  assert.doesNotMatch(await item(status(page), 102).innerText(), /paused/);
  passed++;

  step('the sheet by keyboard alone: Tab stays inside, Enter is OK, Escape is Cancel');
  const focusIn = () => page.evaluate(() => {
    const f = document.activeElement;
    return { id: f.id, key: f.dataset ? f.dataset.key || '' : '',
             inside: !!document.querySelector('#overlay').contains(f) };
  });
  await page.evaluate(() => document.activeElement.blur());
  for (let i = 0; i < 20 && (await focusIn()).id !== 'configure'; i++) await page.keyboard.press('Tab');
  assert.strictEqual((await focusIn()).id, 'configure');
  await page.keyboard.press('Enter');
  await until('the sheet', async () => (await page.locator('#overlay .modal[data-modal="sheet"]').count()) === 1);
  await until('the focus in the sheet', async () => (await focusIn()).inside);
  assert.strictEqual(await page.getByRole('dialog', { name: 'Tolvane SMTP Client (end-to-end version)' }).count(), 1);
  assert.strictEqual(await page.getByRole('textbox', { name: 'Identify myself as' }).count(), 1, 'a field named by its label');
  for (let i = 0; i < 40 && !(await focusIn()).key.endsWith(':page:101'); i++) {
    await page.keyboard.press('Tab');
    assert.ok((await focusIn()).inside, 'Tab stays in the sheet');
  }
  assert.ok((await focusIn()).key.endsWith(':page:101'), 'the poll interval reached by Tab');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('7');
  await page.keyboard.press('Enter');
  await until('the sheet to close', async () => await page.locator('#overlay').isHidden());
  assert.match(tv(['config', 'get', '--base', base, 'poll']), /^7\b/m);
  await until('the focus back on Configure', async () => (await focusIn()).id === 'configure');
  await page.keyboard.press('Enter');
  await until('the sheet', async () => (await page.locator('#overlay .modal[data-modal="sheet"]').count()) === 1);
  await until('the focus in the sheet', async () => (await focusIn()).inside);
  await page.keyboard.press('Escape');
  await until('the sheet to close', async () => await page.locator('#overlay').isHidden());
  passed++;

  step('the status rows follow a delivery without a reload');
  tv(['submit', '--base', base, '-f', 'me@client.test', 'you@waiting.test'], 'Subject: t\n\nhello\n');
  await item(status(page), 201).click();
  await until('the connection row', async () => (await item(status(page), 99).innerText()).trim().length > 0, 20000);
  assert.strictEqual(await page.evaluate(() => window.notReloaded), true, 'no reload');
  const jobLink = item(status(page), 99).locator('a.job-link');
  await until('the row\'s job link', async () => (await jobLink.count()) === 1);
  assert.match(await jobLink.innerText(), /^[0-9a-f]{8}$/);
  assert.strictEqual(await jobLink.getAttribute('href'), '/queue/job?id=' + (await jobLink.innerText()));
  assert.match(await jobLink.getAttribute('title'), /^job [0-9a-f]{8} to waiting\.test, .*for \d+ s$/);
  await shot(page, 'status-window-delivering');
  const plot = page.locator('#plot-queue svg polyline');
  await until('the plots', async () => (await plot.count()) === 1);
  const minutes = page.locator('#plot-outcomes svg rect.minute title');
  assert.strictEqual(await minutes.count(), 60, 'a value under the pointer for every minute');
  assert.match(await minutes.last().textContent(), /^\d\d:\d\d: delivered \d+, deferred \d+, failed \d+$/);
  assert.ok((await page.locator('#plot-outcomes svg text').allTextContents()).includes('now'), 'time ticks');
  passed++;

  step('the queue page: filters and search');
  tv(['submit', '--base', base, '-f', 'other@client.test', 'someone@elsewhere.test'], 'Subject: u\n\nhi\n');
  const queue = await context.newPage();
  await queue.goto(`${origin}/queue`);
  assert.match(await queue.locator('#pager').innerText(), /of 2\b/);
  await queue.locator('#filters input[name="domain"]').fill('elsewhere.test');
  await queue.locator('#filters button').click();
  await queue.waitForURL(/domain=elsewhere.test/);
  assert.match(await queue.locator('#pager').innerText(), /of 1\b/);
  assert.match(await queue.content(), /someone@elsewhere.test/);
  await queue.goto(`${origin}/queue?q=${encodeURIComponent('me@client')}`);
  assert.match(await queue.locator('#pager').innerText(), /of 1\b/);
  await shot(queue, 'queue');
  await queue.goto(`${origin}/queue?page=2003`);
  assert.match(await queue.locator('#pager').innerText(), /Jobs 1.2 of 2\b/, 'beyond the end: the last page');
  assert.match(await queue.locator('#outcome').innerText(), /only 1 page; this is the last/);
  const bogus = await queue.goto(`${origin}/queue?state=bogus`);
  assert.strictEqual(bogus.status(), 400);
  assert.match(await queue.locator('#outcome').innerText(), /no state 'bogus'/);
  await queue.close();
  passed++;
  dns.close();
}

async function stop() {
  if (browser) await browser.close().catch(() => {});
  await stopHost(run);
}

finish(main, stop, work, () => passed);
