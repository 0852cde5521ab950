// browser_support.js - what the browser tests of the web console share: the
// built programs and Debian's chromium, bounded waits, free loopback ports,
// `tolvane` commands, screenshots, and a `tolvane run --console` started on a
// base directory and stopped by its PID.
'use strict';

const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const path = require('path');

const bin = process.env.TV_BIN_DIR || path.join(__dirname, '..', '..', 'build', 'asan', 'bin');
const tolvane = path.join(bin, 'tolvane');
const shots = process.env.TV_SHOTS || path.join(bin, '..', 'browser');
const chromiumPath = process.env.TV_CHROMIUM || '/usr/bin/chromium';
const { chromium } = require(path.join(__dirname, 'node_modules', 'playwright-core'));

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// until - the first true value of test, tried every 100 ms for at most ms.
async function until(what, test, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(100);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
    s.on('error', reject);
  });
}

// tv - a tolvane command's standard output (it throws when the command fails).
function tv(args, input) {
  return execFileSync(tolvane, args, { input: input || '', encoding: 'utf8', timeout: 30000 });
}

async function shot(page, name, fullPage = false) {
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, name + '.png'), fullPage });
}

function launch() {
  return chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
}

// startHost - `tolvane run --console` on base (its output in work/run.log and
// run.err); resolves with the process, the console's origin and its token.
async function startHost(base, work) {
  const port = await freePort();
  const run = spawn(tolvane, ['run', '--base', base, '--console', `127.0.0.1:${port}`],
                    { stdio: ['ignore', fs.openSync(path.join(work, 'run.log'), 'w'),
                              fs.openSync(path.join(work, 'run.err'), 'w')] });
  const tokenFile = path.join(base, 'console.token');
  await until('the console token', async () => fs.existsSync(tokenFile) &&
              fs.readFileSync(tokenFile, 'utf8').trim().length === 64, 20000);
  return { run, origin: `http://127.0.0.1:${port}`, token: fs.readFileSync(tokenFile, 'utf8').trim() };
}

// stopHost - SIGTERM, at most 30 s for the host to end, then SIGKILL.
async function stopHost(run) {
  if (!run || run.exitCode !== null) return;
  run.kill('SIGTERM');
  const end = Date.now() + 30000;
  while (run.exitCode === null && Date.now() < end) await sleep(100);
  if (run.exitCode === null) run.kill('SIGKILL');
}

// tails - the ends of the host's output files in work, for a failure's report.
function tails(work) {
  let out = '';
  for (const f of ['run.log', 'run.err'])
    if (fs.existsSync(path.join(work, f)))
      out += f + ':\n' + fs.readFileSync(path.join(work, f), 'utf8').slice(-4000) + '\n';
  return out;
}

// finish - run a test's main, stop its processes, and say how many steps
// passed; a failure also prints the tails of the work folder's logs, keeps the
// folder and exits 1.
function finish(main, stop, work, passed) {
  main().then(async () => {
    await stop();
    fs.rmSync(work, { recursive: true, force: true });
    console.log(`${passed()} passed, 0 failed`);
  }, async (e) => {
    console.error(e);
    console.error(tails(work));
    await stop();
    console.log(`${passed()} passed, 1 failed`);
    process.exit(1);
  });
}

module.exports = {
  tolvane, sleep, until, freePort, tv, shot, launch, startHost, stopHost, tails, finish,
};
