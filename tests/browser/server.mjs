// Starts a norvaly server on a throw-away working folder, and the browser; the steps page tests share.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// Lets the same tests run against another build, such as build-asan.
const program = process.env.NORVALY_BIN
  ? path.resolve(process.env.NORVALY_BIN)
  : path.join(repoRoot, 'build', 'norvaly');

// A stuck server must fail the test, not hang the suite.
const startLimitMs = 20000;
const stopLimitMs = 20000;

/** Single-quoted SQL literal. */
export function sqlText(value) {
  return value === null || value === undefined ? 'NULL' : `'${String(value).replaceAll("'", "''")}'`;
}

const bzColumns = ['标准号', '标准名称', '使用部门', '文件名称'];

/** SQL that creates table BZ holding the rows ({标准号, 标准名称, 使用部门, 文件名称}) in order. */
export function bzTableSql(rows) {
  const lines = [`CREATE TABLE BZ (${bzColumns.map((c) => `${c} TEXT`).join(', ')});`];
  for (const row of rows)
    lines.push(`INSERT INTO BZ (${bzColumns.join(', ')}) VALUES (${bzColumns.map((c) => sqlText(row[c])).join(', ')});`);
  return lines.join('\n') + '\n';
}

export const powerTableSql =
  'CREATE TABLE power (name TEXT, password TEXT, dispname TEXT, Power TEXT, Filesize INTEGER);\n' +
  "INSERT INTO power VALUES ('admin', 'admin123', '系统管理员', '管理员', 1024);\n";

/** Runs SQL text on the SQLite file at dbPath (made if missing) with the sqlite3 program. */
export function runSql(dbPath, sql) {
  mkdirSync(path.dirname(dbPath), { recursive: true });
  const result = spawnSync('sqlite3', ['-bail', dbPath], { input: sql, encoding: 'utf8' });
  if (result.error) throw result.error;
  if (result.status !== 0) throw new Error(`sqlite3 failed (${result.status}): ${result.stderr}`);
}

/**
 * Starts the server in a fresh working folder. With `sql`, wwwroot/DB/BZ.DB
 * is made from it first; without, the folder has no wwwroot/DB at all.
 * Returns { url, dir, dbPath, output(), stop() }; stop() throws unless the
 * server ends cleanly on SIGTERM. With `dir`, the server runs in that folder
 * (one a former server left) and stop() leaves it for the caller to remove.
 * With `tls`, the server serves HTTPS with a self-signed certificate for
 * localhost and 127.0.0.1 made in the folder (server.crt, server.key); the
 * url is then https://.
 */
export async function startServer({ sql, args = [], dir: given, tls = false } = {}) {
  const dir = given ?? mkdtempSync(path.join(tmpdir(), 'norvaly-browser-'));
  const dbPath = path.join(dir, 'wwwroot', 'DB', 'BZ.DB');
  try {
    if (sql !== undefined) runSql(dbPath, sql);
    if (tls) args = [...makeCertificate(dir), ...args];
  } catch (e) {
    if (!given) rmSync(dir, { recursive: true, force: true });
    throw e;
  }

  const child = spawn(program, ['--port', '0', '--no-console', ...args], {
    cwd: dir,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal }));
  });
  const output = () => `stdout:\n${stdout}\nstderr:\n${stderr}`;

  let port;
  try {
    port = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`server did not start in ${startLimitMs} ms\n${output()}`)),
        startLimitMs);
      child.on('error', (e) => { clearTimeout(timer); reject(e); });
      child.stdout.on('data', (chunk) => {
        stdout += chunk;
        const m = /^HTTPS? server listening on port (\d+)\r?$/m.exec(stdout);
        if (m) { clearTimeout(timer); resolve(Number(m[1])); }
      });
      exited.then(({ code, signal }) => {
        clearTimeout(timer);
        reject(new Error(`server exited before listening (code ${code}, signal ${signal})\n${output()}`));
      });
    });
  } catch (e) {
    child.kill('SIGKILL');
    if (!given) rmSync(dir, { recursive: true, force: true });
    throw e;
  }

  let stopped = null;
  async function stop() {
    stopped ??= (async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      let timer;
      const result = await Promise.race([
        exited,
        new Promise((resolve) => { timer = setTimeout(() => resolve(null), stopLimitMs); }),
      ]);
      clearTimeout(timer);
      if (!given) rmSync(dir, { recursive: true, force: true });
      if (result === null) {
        child.kill('SIGKILL');
        throw new Error(`server did not stop within ${stopLimitMs} ms of SIGTERM\n${output()}`);
      }
      if (result.code !== 0)
        throw new Error(`server ended with code ${result.code}, signal ${result.signal}\n${output()}`);
    })();
    return stopped;
  }

  return { url: `${tls ? 'https' : 'http'}://127.0.0.1:${port}/`, dir, dbPath, output, stop };
}

/** A self-signed certificate and key in dir, as the README makes one; the server's TLS arguments. */
export function makeCertificate(dir) {
  const cert = path.join(dir, 'server.crt');
  const key = path.join(dir, 'server.key');
  const result = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
    '-nodes', '-days', '2', '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
    '-keyout', key, '-out', cert], { encoding: 'utf8' });
  if (result.error) throw result.error;
  if (result.status !== 0) throw new Error(`openssl failed (${result.status}): ${result.stderr}`);
  return ['--tls-cert', cert, '--tls-key', key];
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

/** Does action and waits until the reply to the event it sends has been applied. */
export async function settle(page, action) {
  const before = await page.evaluate(() => {
    if (window.__replies === undefined) {
      window.__replies = 0;
      window.jQuery(document).on('ajaxComplete', () => { window.__replies++; });
    }
    return window.__replies;
  });
  await action();
  await page.waitForFunction((n) => window.__replies > n, before);
}

/**
 * Runs fn(newPage, server) with a server started from the other options (or the given `server`);
 * newPage() opens a page of `browser` in a context of its own. A script error in any page fails the run
 * unless `checkErrors` is false (each page keeps its own in page.errors either way); a failure carries
 * the server's output, and the server must still stop cleanly afterwards.
 */
export async function withPages(browser, options, fn) {
  const { server: given, timeoutMs = 10000, context: contextOptions, checkErrors = true, ...serverOptions } = options;
  const server = given ?? await startServer(serverOptions);
  const contexts = [];
  const errors = [];
  const newPage = async () => {
    const context = await browser.newContext(contextOptions);
    contexts.push(context);
    const page = await context.newPage();
    page.setDefaultTimeout(timeoutMs);
    page.errors = [];
    page.on('pageerror', (e) => { page.errors.push(String(e)); errors.push(String(e)); });
    return page;
  };
  let ok = false;
  try {
    await fn(newPage, server);
    if (checkErrors) assert.deepEqual(errors, []);
    ok = true;
  } catch (e) {
    if (e instanceof Error) e.message += `\n--- server output ---\n${server.output()}`;
    throw e;
  } finally {
    for (const context of contexts) await context.close();
    if (ok) await server.stop();
    else await server.stop().catch(() => {});
  }
}

/** withPages with one page: fn(page, server, context). */
export function withPage(browser, options, fn) {
  return withPages(browser, options, async (newPage, server) => {
    const page = await newPage();
    await fn(page, server, page.context());
  });
}

export async function lockGone(page) {
  await page.locator('#IW_LOCK').waitFor({ state: 'hidden' });
}

/** Waits until the page of that form has loaded and nothing holds it locked. */
export async function onPage(page, form) {
  await page.locator(`body[data-iw-form="${form}"]`).waitFor({ state: 'attached' });
  await page.waitForFunction(() => document.readyState === 'complete');
  await lockGone(page);
}

/** Clicks and waits until the reply to the event it sends has been applied. */
export async function press(page, selector) {
  await settle(page, () => page.click(selector));
  await lockGone(page);
}

/** The message box's text; closes it. */
export async function messageText(page) {
  await page.locator('#IW_MSGBOX').waitFor({ state: 'visible' });
  const text = await page.locator('#IW_MSGBOX_TEXT').textContent();
  await page.click('#IW_MSGBOX button[data-dismiss="modal"]');
  await page.locator('#IW_MSGBOX').waitFor({ state: 'hidden' });
  return text;
}

export async function lastAlert(page) {
  return page.locator('[data-iw-alert] .iw-alert-text').last().textContent();
}

/** Logs `user` ({name, password}) in on the query page already open, and waits for the login form to go. */
export async function logIn(page, user) {
  await page.fill('#IWEDIT3', user.name);
  await page.fill('#IWEDIT4', user.password);
  await page.click('#IWBUTTON5');
  await page.locator('#IWEDIT3_FG').waitFor({ state: 'hidden' });
}

/** Follows the query page's edit link to the edit page. */
export async function toEditPage(page) {
  await page.click('#IWLINK2');
  await onPage(page, 'EditForm');
}

/** Logs `user` ({name, password}) in on the query page and follows the edit link to the edit page. */
export async function openEditPage(page, server, user) {
  await page.goto(server.url);
  await logIn(page, user);
  await toEditPage(page);
}
