// queue_test.js - the web console's queue administration in a real browser
// (Debian's chromium driven by playwright-core), as an administrator uses it:
// a job held from the queue page is held for `tolvane queue`, its details page
// shows what `tolvane queue show` shows, a release, a bounce whose report
// reaches the sender's SMTP server (aiosmtpd), and a delete of the checked
// jobs, asked for and confirmed; the host's log names the session each time.
// The mail exchangers of the jobs' domain refuse connections (dnsmasq on
// loopback), so the jobs wait, deferred. Starts `tolvane run --console`, the
// name server and the SMTP server on loopback and stops each by its PID.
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
  await until('the first attempts', async () => jobs().every((j) => j.recipients[0].attempts > 0), 20000);

  browser = await launch();
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 } });
  const page = await context.newPage();
  await page.goto(`${host.origin}/queue?token=${host.token}`);
  assert.strictEqual(new URL(page.url()).pathname, '/queue');
  const row = (id) => page.locator(`#job-${id}`);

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
  await until('the report at the sender\'s server', async () => fs.existsSync(capture) &&
              fs.readFileSync(capture, 'utf8').includes('"admin@pyplain.test"'), 20000);
  const report = JSON.parse(fs.readFileSync(capture, 'utf8').trim().split('\n').pop());
  assert.strictEqual(report.mail_from, '<>', 'a report comes from the null sender');
  const text = fs.readFileSync(path.join(work, 'pyplain', 'capture', report.file), 'latin1');
  assert.match(text, /ann@alldown\.test/);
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
