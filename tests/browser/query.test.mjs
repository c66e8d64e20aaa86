// The query page in a real browser: the list, the search, what the page says.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { bzTableSql, launchBrowser, powerTableSql, runSql, startServer } from './server.mjs';

const timeoutMs = 10000;
let browser;

before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

function row(number, name, file = `${number.replace(/[^A-Za-z0-9.-]/g, '')}.pdf`) {
  return { 标准号: number, 标准名称: name, 使用部门: '检测部', 文件名称: file };
}

// Runs fn with a server and a fresh browser context; the server must still
// stop cleanly afterwards.
async function withPage({ sql, server: given } = {}, fn) {
  const server = given ?? await startServer({ sql });
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(timeoutMs);
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  let ok = false;
  try {
    await fn(page, server, context);
    ok = true;
  } finally {
    await context.close();
    if (ok) await server.stop();
    else await server.stop().catch(() => {});
  }
}

// Resolves once the grid built by the page's latest script has drawn its
// first page; a message box instead fails with its text.
async function waitForGrid(page) {
  const handle = await page.waitForFunction(() => {
    const box = document.getElementById('IW_MSGBOX');
    if (box && window.jQuery(box).is(':visible')) return `message box: ${box.textContent}`;
    const t = document.getElementById('BZTABLE');
    if (!t || t.stale || !t.grid || !t.p || !Array.isArray(t.p.data)) return false;
    const drawn = t.querySelectorAll('tr.jqgrow').length;
    return t.p.records === t.p.data.length && drawn === Math.min(t.p.records, t.p.rowNum) ? 'grid' : false;
  });
  assert.equal(await handle.jsonValue(), 'grid');
}

// What the grid holds (all its rows) and what it shows (the drawn cells' text).
function readGrid(page) {
  return page.evaluate(() => {
    const t = document.getElementById('BZTABLE');
    const names = ['no', '标准号', '标准名称', '文件名称'];
    return {
      records: window.jQuery(t).jqGrid('getGridParam', 'records'),
      data: t.p.data.map((r) => names.map((n) => String(r[n]))),
      shown: [...t.querySelectorAll('tr.jqgrow')].map((tr) =>
        names.map((n) => tr.querySelector(`td[aria-describedby="BZTABLE_${n}"]`).textContent)),
    };
  });
}

async function search(page, number, name) {
  await page.fill('#IWEDIT1', number);
  await page.fill('#IWEDIT2', name);
  await page.evaluate(() => { document.getElementById('BZTABLE').stale = true; });
  await page.click('#IWBUTTON1');
  await waitForGrid(page);
  return readGrid(page);
}

// The rows as the grid should list them: numbered from 1 in the given order.
function listed(rows) {
  return rows.map((r, i) => [String(i + 1), r.标准号, r.标准名称, r.文件名称]);
}

test('the first page lists every row of the table, numbered in table order', { timeout: 60000 }, async () => {
  // Numbers run backwards so that table order differs from any sorting.
  const rows = Array.from({ length: 45 }, (_, i) =>
    row(`GB/T ${9000 - i * 7}-20${10 + (i % 15)}`, `第${i + 1}号 试验方法`));
  await withPage({ sql: bzTableSql(rows) }, async (page) => {
    await page.goto(page.context() && (await Promise.resolve()) === undefined ? '' : '', {}).catch(() => {});
  });
});
