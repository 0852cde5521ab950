// queue_test.js - the web console's queue administration in a real browser
// (Debian's chromium driven by playwright-core), as an administrator uses it:
// a job held from the queue page is held for `tolvane queue`, its details page
// shows what `tolvane queue show` shows, a release, a bounce whose report
// reaches the sender's SMTP server (aiosmtpd), and a delete of the checked
// jobs, asked for and confirmed; the host's log names the session each time.
// Before those, the queue as a table: sorted by a column both ways (by mouse
// and by keyboard), a domain's count filtering it, the shape by age, a failed
// recipient with its server's answer, and the status page's row for the
// destination that holds the queue, with its last error.
// The mail exchangers of the jobs' domain refuse connections (dnsmasq on
// loopback), so the jobs wait, deferred; the SMTP server refuses one
// recipient for good. Starts `tolvane run --console`, the name server and the
// SMTP server on loopback and stops each by its PID.
'use strict';

const assert = require('assert');
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { sleep, until, freePort, tv, shot, launch, startHost, stopHost, finish } =
  require('./browser_support');

const peers = path.join(__dirname, '..', 'peers', 'e2e', 'peers.sh');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tv_browser_queue_'));
const base = path.join(work, 'base');
const capture = path.join(work, 'pyplain', 'capture', 'messages.jsonl');
const started = [];
let run = null;
let browser = null;
let passed = 0;

function step(name) {
  console.log('-- ' + name);
}

function peer(...args) {
  execFileSync(peers, args, { stdio: ['ignore', 'ignore', 'inherit'], timeout: 60000 });
}

function jobs() {
  return JSON.parse(tv(['queue', '--base', base, '--json']));
}

function job(id) {
  return jobs().find((j) => j.id === id);
}

function hostLog() {
  return fs.readFileSync(path.join(base, 'logs', 'tolvane.log'), 'utf8');
}

// submit - a message of the sender to one recipient; its job's identifier.
function submit(to, subject) {
  const before = new Set(jobs().map((j) => j.id));
  tv(['submit', '--base', base, '-f', 'admin@pyplain.test', to], `Subject: ${subject}\n\nhello\n`);
  return jobs().find((j) => !before.has(j.id)).id;
}

// act - a button of the queue page (within scope) pressed, the outcome shown.
async function act(page, scope, label) {
  await Promise.all([page.waitForNavigation(), scope.locator('button', { hasText: label }).click()]);
  return page.locator('#outcome').innerText();
}

async function main() {
  const dnsPort = await freePort();
  const smtpPort = await freePort();
  peer('start', 'dns', work, String(dnsPort));
  started.push('dns');
  fs.mkdirSync(path.join(work, 'pyplain'), { recursive: true });
  fs.writeFileSync(path.join(work, 'pyplain', 'rules.json'),
                   JSON.stringify({ rcpt: { 'nobody@pyplain.test': '550 5.1.1 no such user here' } }));
  peer('start', 'aiosmtpd', work, 'pyplain', '127.0.0.13', String(smtpPort));
  started.push('pyplain');

  tv(['init', '--base', base, '--myname', 'client.test']);
  const iniPath = path.join(base, 'TOLVANE.INI');
  let ini = fs.readFileSync(iniPath, 'latin1').replace(/^SERVER_PORT:.*$/m, `SERVER_PORT: ${smtpPort}`);
  ini = ini.replace(/\[TolvaneE\]/i, `[TolvaneE]\r\nNAMESERVERS: 127.0.0.1:${dnsPort}\r\nPOLL: 30`);
  fs.writeFileSync(iniPath, ini, 'latin1');
  // the exchangers are on loopback, which the module refuses unless the access list names them
  fs.appendFileSync(path.join(base, 'TOLVANEE.ACL'), '127.0.0.*,0,test servers on loopback\r\n', 'latin1');
  const host = await startHost(base, work);
  run = host.run;

  // every exchanger of alldown.test refuses connections: the jobs are deferred
  const held = submit('ann@alldown.test', 'to be held, released and bounced');
  const others = [submit('bob@alldown.test', 'to be deleted'), submit('cy@alldown.test', 'to be deleted')];
  const before = new Set(jobs().map((j) => j.id));
  tv(['submit', '--base', base, '-f', 'admin@pyplain.test', 'nobody@pyplain.test', 'dan@alldown.test'],
     'Subject: <b>mixed</b> fate\n\nhello\n');
  const mixed = jobs().find((j) => !before.has(j.id)).id;
  await until('the first attempts', async () => jobs().every((j) => j.recipients.every((r) => r.attempts > 0)), 20000);
  // the report about nobody@pyplain.test goes to the sender's server at once:
  // the table's steps begin once it has left the queue, so only the four jobs stand
  await until('the first report delivered', async () => jobs().length === 4 && fs.existsSync(capture) &&
    fs.readFileSync(capture, 'utf8').includes('admin@pyplain.test'), 20000);

  browser = await launch();
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 } });
  const page = await context.newPage();
  await page.goto(`${host.origin}/queue?token=${host.token}`);
  assert.strictEqual(new URL(page.url()).pathname, '/queue');
  const row = (id) => page.locator(`#job-${id}`);
  const cells = (column) => page.locator(`#jobs-table tbody td:nth-child(${column})`).allInnerTexts();

  step('the table sorted by Subject, both ways; by age from the keyboard');
  await Promise.all([page.waitForNavigation(), page.locator('th a[data-sort="subject"]').click()]);
  assert.match(page.url(), /sort=subject/);
  const subjects = ['<b>mixed</b> fate', 'to be deleted', 'to be deleted', 'to be held, released and bounced'];
  assert.deepStrictEqual(await cells(5), subjects, 'a Subject shown as text');
  assert.strictEqual(await page.locator('th[aria-sort="ascending"]').innerText(), 'Subject \u2191');
  await Promise.all([page.waitForNavigation(), page.locator('th a[data-sort="subject"]').click()]);
  assert.match(page.url(), /dir=desc/);
  assert.deepStrictEqual(await cells(5), [...subjects].reverse());
  await page.locator('th a[data-sort="age"]').focus();
  await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
  assert.deepStrictEqual((await cells(2)), [mixed, ...others.slice().reverse(), held], 'the youngest first');
  assert.match((await row(mixed).locator('td').nth(3).innerText()), /nobody@pyplain\.test and 1 more/);
  passed++;

  step('the counts per domain filter the table; the shape by age; a failed recipient');
  const domainLink = page.locator('#domain-counts a', { hasText: 'pyplain.test' });
  await until('the counts with pyplain.test', async () => {
    await page.goto(`${host.origin}/queue`);
    return (await domainLink.count()) === 1;
  }, 20000);
  assert.match(await page.locator('#domain-counts tr', { hasText: 'pyplain.test' }).innerText(), /550 5\.1\.1 no such user here/);
  const shape = await page.locator('#shape tr.total').innerText();
  assert.match(shape, /^TOTAL\s+4\s+4\b/, 'four recipients wait, all younger than five minutes: ' + shape);
  assert.match(await page.locator('#shape').innerText(), /alldown\.test\s+4\b/);
  await Promise.all([page.waitForNavigation(), domainLink.click()]);
  assert.match(page.url(), /domain=pyplain\.test/);
  assert.match(await page.locator('#pager').innerText(), /of 1\b/);
  assert.strictEqual(await row(mixed).count(), 1);
  await page.goto(`${host.origin}/queue?state=failed`);
  assert.match(await page.locator('#pager').innerText(), /of 1\b/);
  assert.strictEqual(await row(mixed).count(), 1, 'the job of the failed recipient');
  await shot(page, 'queue-table', true);
  await page.goto(`${host.origin}/queue`);
  passed++;

  step('the status page: the destination that holds the queue, with its last error');
  const status = await context.newPage();
  await status.goto(`${host.origin}/`);
  const dest = status.locator('#destinations tr[data-domain="alldown.test"]');
  await until('the destination row', async () => (await dest.count()) === 1);
  const destCells = await dest.locator('td').allInnerTexts();
  assert.strictEqual(destCells[4], '4', 'four recipients deferred: ' + destCells.join(' | '));
  assert.ok(destCells[6].length > 0, 'the last error shown');
  await shot(status, 'status-destinations', true);
  await status.close();
  passed++;

  step('hold a job from the queue page');
  assert.match(await act(page, row(held), 'Hold'), new RegExp(`${held}: held`));
  assert.strictEqual(job(held).held, true, 'tolvane queue sees the hold');
  assert.match(tv(['queue', '--base', base]), /held/);
  assert.strictEqual(await row(held).locator('button', { hasText: 'Release' }).count(), 1);
  assert.match(hostLog(), new RegExp(`queue: hold of job ${held} .* asked by the web console, session \\d+ from 127\\.0\\.0\\.1`));
  await shot(page, 'queue-held', true);
  passed++;

  step("the job's details are those of tolvane queue show");
  await Promise.all([page.waitForNavigation(), row(held).locator('a', { hasText: 'details' }).click()]);
  const shown = JSON.parse(tv(['queue', '--base', base, 'show', held, '--json']));
  assert.match(await page.locator('#envelope').innerText(), /admin@pyplain\.test[\s\S]*yes, until it is released/);
  const history = page.locator('#history tr');
  assert.strictEqual(await history.count(), 1 + shown.history.length);
  assert.ok(shown.history.length > 0);
  assert.ok((await history.nth(1).innerText()).includes(shown.history[0].text));
  assert.match(await page.locator('#headers').innerText(), /Subject: to be held, released and bounced/);
  await shot(page, 'queue-job', true);
  passed++;

  step('release it from its page');
  assert.match(await act(page, page.locator('#jobs'), 'Release'), new RegExp(`${held}: released`));
  assert.strictEqual(job(held).held, false);
  passed++;

  step('bounce it: the report reaches the sender');
  page.once('dialog', (d) => d.accept());
  const bounced = await act(page, row(held), 'Bounce');
  assert.match(bounced, /bounced: 1 recipient failed; a non-delivery report goes to admin@pyplain\.test/);
  // the report of this job (the one about nobody@pyplain.test came before)
  const captured = (m) => fs.readFileSync(path.join(work, 'pyplain', 'capture', m.file), 'latin1');
  const report = await until('the report at the sender\'s server', async () => fs.existsSync(capture) &&
    fs.readFileSync(capture, 'utf8').trim().split('\n').map((l) => JSON.parse(l))
      .find((m) => m.rcpt_tos.includes('admin@pyplain.test') && /ann@alldown\.test/.test(captured(m))), 20000);
  assert.strictEqual(report.mail_from, '<>', 'a report comes from the null sender');
  const text = captured(report);
  assert.match(text, /deleted by the administrator/);
  assert.strictEqual(job(held), undefined, 'a bounced job leaves the queue');
  passed++;

  step('delete the checked jobs, asked for first');
  for (const id of others) await row(id).locator('input[name="id"]').check();
  page.once('dialog', (d) => d.dismiss());
  await page.locator('#selection button', { hasText: 'Delete' }).click();
  await sleep(300); // time enough for a form sent all the same to be answered
  assert.ok(job(others[0]) && job(others[1]), 'a dismissed question deletes nothing');
  page.once('dialog', (d) => d.accept());
  assert.match(await act(page, page.locator('#selection'), 'Delete'), /2 of 2 jobs done/);
  assert.deepStrictEqual(jobs().filter((j) => others.includes(j.id)), []);
  for (const id of others) assert.match(hostLog(), new RegExp(`queue: delete of job ${id} .* asked by the web console`));
  await shot(page, 'queue-deleted', true);
  passed++;
}

async function stop() {
  if (browser) await browser.close().catch(() => {});
  await stopHost(run);
  for (const name of started.reverse()) {
    try { peer('stop', work, name); } catch (e) { console.error(`${name} did not stop: ${e.message}`); }
  }
}

finish(main, stop, work, () => passed);
