// The 标准清单 from the query page: the list buttons open it in a new tab,
// printing opens the print dialog, and the list's exports download.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { bzTableSql, launchBrowser, powerTableSql, startServer } from './server.mjs';
import { sqlWithStatuses } from './statuses.mjs';

const timeoutMs = 10000;
let browser;

before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const longName = '长'.repeat(300) + ' 的标准名称';
const rows = [
  { 标准号: 'GB/T 1.1-2020', 标准名称: '标准化工作导则 "第1部分"', 使用部门: '公用', 文件名称: 'a.pdf' },
  { 标准号: 'GB <b>2</b>', 标准名称: '<script>window.__x=1</script>', 使用部门: '检测部', 文件名称: '<img src=x onerror=window.__x=2>.pdf' },
  { 标准号: "GB =cmd|' /C calc'!A0", 标准名称: "=cmd|' /C calc'!A0", 使用部门: '@x', 文件名称: '-1' },
  { 标准号: 'JB/T 4', 标准名称: longName, 使用部门: null, 文件名称: null },
  { 标准号: 'GB 001', 标准名称: "O'Brien & 钢", 使用部门: '化学室', 文件名称: 'b,c.pdf' },
];

async function withQueryPage({ print = false, sql = bzTableSql(rows) + powerTableSql } = {}, fn) {
  const server = await startServer({ sql });
  const context = await browser.newContext({ acceptDownloads: true });
  // Printing would block a headless page: count the calls instead.
  if (print) await context.addInitScript(() => { window.print = () => { window.__printed = (window.__printed || 0) + 1; }; });
  const page = await context.newPage();
  page.setDefaultTimeout(timeoutMs);
  try {
    await page.goto(server.url);
    await waitForGrid(page);
    await fn(page, context);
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
    return t && !t.stale && t.p && Array.isArray(t.p.data) && t.p.records === t.p.data.length;
  });
}

async function search(page, number, name) {
  await page.fill('#IWEDIT1', number);
  await page.fill('#IWEDIT2', name);
  await page.evaluate(() => { document.getElementById('BZTABLE').stale = true; });
  await page.click('#IWBUTTON1');
  await waitForGrid(page);
}

// The grid's rows (number, name, file) and the script that drew it.
function gridState(page) {
  return page.evaluate(() => {
    const t = document.getElementById('BZTABLE');
    return {
      rows: t.p.data.map((r) => [r.标准号, r.标准名称, r.文件名称].map(String)),
      script: document.querySelector('#BZTABLE_WRP script').textContent,
    };
  });
}

function listState(list) {
  return list.evaluate(() => ({
    title: document.title,
    heading: document.querySelector('h1').textContent,
    count: document.getElementById('LIST_COUNT').textContent,
    date: document.getElementById('LIST_DATE').textContent,
    headers: [...document.querySelectorAll('#LIST_TABLE thead th')].map((th) => th.textContent),
    rows: [...document.querySelectorAll('#LIST_TABLE tbody tr')].map((tr) => [...tr.cells].map((td) => td.textContent)),
    injected: window.__x,
    currentOnly: document.getElementById('LIST_CURRENT').checked,
    filterNote: document.getElementById('LIST_FILTER')?.textContent ?? null,
  }));
}

// Clicks a list button; resolves with the new tab once it has loaded, after
// the button's own event has been answered.
async function openList(page, context, button) {
  const [list, event] = await Promise.all([
    context.waitForEvent('page'),
    page.waitForResponse((r) => r.url().endsWith('/$/event')),
    page.click(button),
  ]);
  assert.equal(event.status(), 200);
  await list.waitForLoadState('load');
  return list;
}

test('标准清单预览 opens the list of the search in a new tab, the query page unchanged', { timeout: 60000 }, async () => {
  await withQueryPage({}, async (page, context) => {
    await search(page, 'GB', '');
    const before = await gridState(page);
    assert.equal(before.rows.length, 4);

    const list = await openList(page, context, '#IWBUTTON2');
    assert.match(list.url(), /\/\$\/list\?number=GB&name=$/);
    const shown = await listState(list);
    assert.equal(shown.title, '标准清单');
    assert.equal(shown.heading, '标准清单');
    assert.equal(shown.count, '共 4 条');
    assert.match(shown.date, /^\d{4}-\d{2}-\d{2}$/);
    assert.deepEqual(shown.headers, ['序号', '标准号', '标准名称', '使用部门', '文件名称', '状态']);
    assert.deepEqual(shown.rows.map((r) => r[5]), ['现行', '现行', '现行', '现行']);
    assert.equal(shown.currentOnly, false);
    assert.deepEqual(shown.rows.map((r) => [r[1], r[2], r[4]]), before.rows);
    assert.deepEqual(shown.rows.map((r) => r[0]), ['1', '2', '3', '4']);
    assert.equal(shown.rows[2][3], '@x');
    assert.equal(shown.injected, undefined);
    assert.equal(await list.evaluate(() => window.__printed), undefined);

    // The query page itself: same grid, same script, keywords as typed.
    assert.deepEqual(await gridState(page), before);
    assert.equal(await page.inputValue('#IWEDIT1'), 'GB');

    // Keywords with markup and quotes reach the list as typed.
    await page.fill('#IWEDIT1', '');
    await page.fill('#IWEDIT2', '"第1部分"');
    const quoted = await listState(await openList(page, context, '#IWBUTTON2'));
    assert.equal(quoted.count, '共 1 条');
    assert.equal(quoted.rows[0][1], 'GB/T 1.1-2020');
  });
});

test('打印标准清单 opens the list and its print dialog at once', { timeout: 60000 }, async () => {
  await withQueryPage({ print: true }, async (page, context) => {
    await page.fill('#IWEDIT2', '长');
    const list = await openList(page, context, '#IWBUTTON4');
    assert.match(list.url(), /print=1$/);
    await list.waitForFunction(() => window.__printed === 1);
    const shown = await listState(list);
    assert.equal(shown.count, '共 1 条');
    assert.equal(shown.rows[0][2], longName);
    // The print button asks again; the buttons are not printed.
    await list.click('#LIST_PRINT');
    assert.equal(await list.evaluate(() => window.__printed), 2);
    await list.emulateMedia({ media: 'print' });
    assert.equal(await list.locator('.list-tools').isVisible(), false);
    assert.equal(await page.evaluate(() => window.__printed), undefined);
  });
});

test('只列现行有效 is on for the printout, off for the preview, and the box makes the list anew', { timeout: 90000 }, async () => {
  const sql = await sqlWithStatuses(bzTableSql(rows) + powerTableSql,
    [['GB/T 1.1-2020', '废止'], ['GB 001', '被代替', 'GB 002'], ['JB/T 4', '即将实施']]);
  await withQueryPage({ print: true, sql }, async (page, context) => {
    await page.fill('#IWEDIT1', 'GB');
    const list = await openList(page, context, '#IWBUTTON4');
    await list.waitForFunction(() => window.__printed === 1);
    const printed = await listState(list);
    assert.equal(printed.currentOnly, true);
    assert.match(printed.filterNote, /^仅列现行有效的标准/);
    assert.deepEqual(printed.rows.map((r) => [r[0], r[1], r[5]]),
      [['1', 'GB <b>2</b>', '现行'], ['2', "GB =cmd|' /C calc'!A0", '现行']]);
    for (const id of ['#LIST_XLSX', '#LIST_CSV'])
      assert.match(await list.getAttribute(id, 'href'), /\?number=GB&name=&current=1$/);

    // Unticked: every standard of the search with its status, not printed again.
    await Promise.all([list.waitForURL(/current=0/), list.uncheck('#LIST_CURRENT')]);
    await list.waitForLoadState('load');
    assert.doesNotMatch(list.url(), /print=/);
    const all = await listState(list);
    assert.equal(all.currentOnly, false);
    assert.equal(all.filterNote, null);
    assert.deepEqual(all.rows.map((r) => r[5]), ['废止', '现行', '现行', '被代替']);
    assert.equal(await list.evaluate(() => window.__printed), undefined);
    const [csv] = await Promise.all([list.waitForEvent('download'), list.click('#LIST_CSV')]);
    assert.equal(readFileSync(await csv.path(), 'utf8').split('\r\n').length, 4 + 2);

    // Ticked again, on the preview's list as well.
    await Promise.all([list.waitForURL(/current=1/), list.check('#LIST_CURRENT')]);
    await list.waitForLoadState('load');
    assert.equal((await listState(list)).rows.length, 2);
  });
});

test('the list exports download as Excel and CSV files named after the list and the date', { timeout: 60000 }, async () => {
  await withQueryPage({}, async (page, context) => {
    const list = await openList(page, context, '#IWBUTTON2');
    const [xlsx] = await Promise.all([list.waitForEvent('download'), list.click('#LIST_XLSX')]);
    assert.match(xlsx.suggestedFilename(), /^标准清单-\d{4}-\d{2}-\d{2}\.xlsx$/);
    const book = readFileSync(await xlsx.path());
    assert.equal(book.subarray(0, 4).toString('latin1'), 'PK\x03\x04');

    const [csv] = await Promise.all([list.waitForEvent('download'), list.click('#LIST_CSV')]);
    assert.match(csv.suggestedFilename(), /^标准清单-\d{4}-\d{2}-\d{2}\.csv$/);
    const text = readFileSync(await csv.path(), 'utf8');
    assert.ok(text.startsWith('\uFEFF序号,标准号,标准名称,使用部门,文件名称,状态\r\n'));
    assert.equal(text.split('\r\n').length, rows.length + 2);
    assert.ok(text.includes(`\r\n3,GB =cmd|' /C calc'!A0,'=cmd|' /C calc'!A0,'@x,'-1,现行\r\n`));
  });
});

test("the edit page's 查找 (also IWBUTTON2) opens no list tab", { timeout: 60000 }, async () => {
  await withQueryPage({}, async (page, context) => {
    await page.fill('#IWEDIT3', 'admin');
    await page.fill('#IWEDIT4', 'admin123');
    await page.click('#IWBUTTON5');
    await page.locator('#IWEDIT3').waitFor({ state: 'hidden' });
    await Promise.all([page.waitForNavigation(), page.click('#IWLINK2')]);
    assert.equal(await page.locator('#BZTABLE').count(), 0);
    const [event] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/$/event')),
      page.click('#IWBUTTON2'),
    ]);
    assert.equal(event.status(), 200);
    assert.equal(context.pages().length, 1);
  });
});
