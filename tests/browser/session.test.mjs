// A browser's session: kept while a real page is open, carried across a
// link from another site, and started anew with one click after it ended.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { bzTableSql, launchBrowser, powerTableSql, startServer } from './server.mjs';

const timeoutMs = 10000;
const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const sessionLog = path.join(path.dirname(process.env.NORVALY_BIN ? path.resolve(process.env.NORVALY_BIN)
  : path.join(repoRoot, 'build', 'norvaly')), 'norvaly_session.log');
const rows = [{ 标准号: 'GB 1-2000', 标准名称: '第一', 使用部门: '检测部', 文件名称: 'a.pdf' }];
const sql = bzTableSql(rows) + powerTableSql;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function withServer(args, fn) {
  const server = await startServer({ sql, args });
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(timeoutMs);
    await fn(server, page, context);
  } catch (e) {
    if (e instanceof Error) e.message += `\n--- server output ---\n${server.output()}`;
    throw e;
  } finally {
    await context.close();
    await server.stop();
  }
}

async function waitForGrid(page) {
  await page.waitForFunction(() => {
    const t = document.getElementById('BZTABLE');
    return !!t && t.querySelectorAll('tr.jqgrow').length === 1;
  });
}

// The id in a Set-Cookie header.
function cookieId(response) {
  return /velmish=([0-9a-f]+)/.exec(response.headers.get('set-cookie') ?? '')?.[1];
}

async function waitForEnd(id) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (readFileSync(sessionLog, 'utf8').includes(`\tended\t${id}\t`)) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`session ${id} did not end`);
}

test('a page open in a browser keeps its session while bare requests end early', async () => {
  await withServer(['--unconfirmed-timeout', '1', '--sweep-interval', '0.2', '--session-timeout', '600'],
    async (server, page) => {
      await page.goto(server.url);
      await waitForGrid(page);
      const bare = await fetch(server.url);
      const id = cookieId(bare);
      assert.ok(id);
      await waitForEnd(id);
      // Well past the early end, the browser's own session answers.
      await page.fill('#IWEDIT1', 'GB');
      await page.click('#IWBUTTON1');
      await waitForGrid(page);
      assert.equal(await page.evaluate(() => document.body.dataset.iwForm), 'MainForm');
      assert.equal(new URL(page.url()).pathname, '/');
    });
});

test('a link from another site arrives logged in', async () => {
  await withServer([], async (server, page) => {
    await page.goto(server.url);
    await waitForGrid(page);
    await page.fill('#IWEDIT3', 'admin');
    await page.fill('#IWEDIT4', 'admin123');
    await page.click('#IWBUTTON5');
    await page.waitForFunction(() => document.getElementById('IWBSLABEL1').textContent.includes('系统管理员'));
    // The intranet portal, on a site of its own, links to the register.
    await page.route('http://portal.example/**', (route) => route.fulfill({
      contentType: 'text/html',
      body: `<a id="go" href="${server.url}">标准查询</a>`,
    }));
    await page.goto('http://portal.example/');
    await page.click('#go');
    await waitForGrid(page);
    assert.match(await page.textContent('#IWBSLABEL1'), /好,系统管理员$/);
  });
});

test('after the session ended, one click on 重新开始 starts anew', async () => {
  await withServer(['--session-timeout', '1', '--sweep-interval', '0.2'], async (server, page, context) => {
    await page.goto(server.url);
    await waitForGrid(page);
    const id = (await context.cookies()).find((c) => c.name === 'velmish').value;
    await page.waitForFunction(() => performance.getEntriesByName(new URL('/$/confirm', location).href).length > 0);
    await waitForEnd(id);
    await page.click('#IWBUTTON1');
    await page.waitForURL(/\/\$\/expired$/);
    assert.match(await page.textContent('#IW_MESSAGE'), /会话已过期/);
    await page.click('a:has-text("重新开始")');
    await waitForGrid(page);
    assert.equal(await page.evaluate(() => document.body.dataset.iwForm), 'MainForm');
  });
});
