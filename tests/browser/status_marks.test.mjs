// Status marks in the query page's grid: a standard 废止 or 被代替 gets a
// label after its number, a row class and a tooltip, exact rows and near
// rows alike; the grid's data and script stay as drawn.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { bzTableSql, launchBrowser, powerTableSql, startServer } from './server.mjs';
import { sqlWithStatuses } from './statuses.mjs';

const timeoutMs = 10000;
let browser;

before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const hostile = '<b>GB 2-2020</b> "新" <img src=x onerror="window.__x=1">';
const rows = [
  { 标准号: 'GB 1-2000', 标准名称: '钢', 使用部门: '公用', 文件名称: null },
  { 标准号: 'GB 2-2001', 标准名称: '铁', 使用部门: '公用', 文件名称: 'b.pdf' },
  { 标准号: 'GB 3-2002', 标准名称: '铜', 使用部门: '公用', 文件名称: null },
  { 标准号: 'GB 4-2003', 标准名称: '铝', 使用部门: '公用', 文件名称: null },
  { 标准号: 'JB 5', 标准名称: '锌', 使用部门: '公用', 文件名称: null },
];
const statuses = [['GB 1-2000', '废止', 'GB 9'], ['GB 2-2001', '被代替', hostile], ['GB 3-2002', '现行', 'GB 8'],
  ['GB 4-2003', '即将实施'], ['JB 5', '被代替']];

async function withPage(fn) {
  const server = await startServer({ sql: await sqlWithStatuses(bzTableSql(rows) + powerTableSql, statuses) });
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(timeoutMs);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await page.goto(server.url);
    await marked(page, 3);
    await fn(page);
    assert.deepEqual(errors, []);
    assert.equal(await page.evaluate(() => window.__x), undefined);
  } catch (e) {
    if (e instanceof Error) e.message += `\n--- server output ---\n${server.output()}`;
    throw e;
  } finally {
    await context.close();
    await server.stop();
  }
}

// Waits for the grid, drawn anew, to hold n rows of which `labels` are marked.
async function marked(page, labels, n) {
  await page.waitForFunction(([labels, n]) => {
    const t = document.getElementById('BZTABLE');
    const drawn = !!t && !t.stale && t.p && (n === undefined || t.p.records === n);
    return drawn && t.querySelectorAll('tr.jqgrow .iw-status-mark').length === labels;
  }, [labels, n]);
}

async function search(page, number, labels, n) {
  await page.fill('#IWEDIT1', number);
  await page.evaluate(() => { document.getElementById('BZTABLE').stale = true; });
  await page.click('#IWBUTTON1');
  await marked(page, labels, n);
}

// Each row: its number as data, the label, the tooltip, the row's classes of ours.
function shown(page) {
  return page.$$eval('#BZTABLE tr.jqgrow', (trs) => trs.map((tr) => {
    const cell = tr.querySelector('td[aria-describedby="BZTABLE_标准号"]');
    const label = cell.querySelector('.iw-status-mark');
    return {
      number: window.jQuery('#BZTABLE').jqGrid('getLocalRow', tr.id).标准号,
      label: label ? label.textContent : null,
      tip: label ? [cell.title, label.title] : null,
      classes: [...tr.classList].filter((c) => c.startsWith('iw-status')).sort(),
    };
  }));
}

const withdrawn = { label: '废止', tip: ['已废止', '已废止'], classes: ['iw-status', 'iw-status-withdrawn'] };
const unmarked = { label: null, tip: null, classes: [] };

test('after 查询, 废止 and 被代替 rows are marked with the replacing standard as text; others are not',
  { timeout: 90000 }, async () => {
    await withPage(async (page) => {
      await search(page, 'GB', 2, 4);
      assert.deepEqual(await shown(page), [
        { number: 'GB 1-2000', ...withdrawn },
        { number: 'GB 2-2001', label: '被代替', tip: [`已被 ${hostile} 代替`, `已被 ${hostile} 代替`],
          classes: ['iw-status', 'iw-status-replaced'] },
        { number: 'GB 3-2002', ...unmarked },
        { number: 'GB 4-2003', ...unmarked },
      ]);
      assert.equal(await page.locator('#BZTABLE b, #BZTABLE img').count(), 0);
      // The file link is untouched by the marks.
      assert.equal(await page.locator('#BZTABLE a.iw-file-link').innerText(), 'b.pdf');

      await search(page, 'JB', 1, 1);
      assert.deepEqual(await shown(page), [{ number: 'JB 5', label: '被代替', tip: ['已被代替', '已被代替'],
        classes: ['iw-status', 'iw-status-replaced'] }]);
    });
  });

test('near rows are marked too', { timeout: 90000 }, async () => {
  await withPage(async (page) => {
    await search(page, 'gb12000', 0, 0);
    await page.locator('#BZTABLE_WRP .iw-near-show').click();
    await marked(page, 1, 1);
    const [row] = await shown(page);
    assert.deepEqual(row, { number: 'GB 1-2000', ...withdrawn });
    assert.equal(await page.locator('#BZTABLE tr.jqgrow.iw-near-row.iw-status-withdrawn').count(), 1);
  });
});
